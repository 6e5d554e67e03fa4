#!/usr/bin/env python3
"""Benchmark of many independent fits at once (drelmodel.fit_many).

200 fits at (n, T) = (4, 50), burn-in 200, chain length 1200, 20% of the
values of variables 0 and 1 missing, each fit with its own data and seed:

* one thread (a ThreadPoolExecutor with one worker), the reference;
* two threads (a ThreadPoolExecutor with two workers), goal: speedup >= 1.8;
* a Dask LocalCluster of two worker processes with one thread each, on the
  loopback interface only, dashboard off, through ``client.get_executor()``,
  with the fits grouped into tasks of ``chunksize`` jobs (default 50, two
  tasks per worker; each task costs the in-process scheduler a few ms of
  CPU on the same two cores); goal: speedup >= 1.6 over one thread. One job
  per task (chunksize 1) is timed too. The cluster's start-up (and the
  import of drelmodel in its workers, by a warm-up of two fits) is outside
  the timing; shipping jobs and results over loopback is inside it.

Every timing is the best of k repetitions (k = 3, 1 with --quick; --quick
also runs 40 fits instead of 200); the wall time and the CPU time of the
processes that ran the fits are both reported. On a machine shared with
other jobs the wall time suffers first: the load average at the start and at
the end is printed. All jobs use the reproducible visiting order, so every
mode must return exactly the one-thread results; the script checks that.

The jobs are built with verbose=False, so the fits print nothing, here or
in the Dask workers, and only the table is printed.

Usage: python bench/bench_many.py [--quick] [--json PATH] [--no-dask] [--dask-chunksize K]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import time
from concurrent.futures import ThreadPoolExecutor

# One thread per fit: the parallelism measured here is across fits.
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
for _var in THREAD_VARS:
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from drelmodel import MISSING, OBSERVED, FitJob, fit_many  # noqa: E402

N, T = 4, 50
BURN_IN, CHAIN_LENGTH = 200, 1200
NUM_FITS, NUM_FITS_QUICK = 200, 40
DATA_SEED = 20240517
MISSING_FRACTION = 0.2
GOALS = {"threads_2": 1.8, "dask_2x1": 1.6}   # speedup over one thread, >=



def worker_cpu_seconds():
    """Run in each Dask worker: CPU seconds of its process so far."""
    import time as _time
    return _time.process_time()


def autogroup_scheduling():
    """True if the Linux scheduler shares CPU time between sessions."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def make_jobs(count):
    """`count` jobs, each with its own data (T draws of a 4-variate normal,
    correlation 0.6^|i-j|, means 0..3, 20% of variables 0 and 1 missing) and
    its own seed."""
    idx = np.arange(N)
    cov = 0.6 ** np.abs(idx[:, None] - idx[None, :])
    mean = np.arange(N, dtype=float)
    n_miss = int(round(MISSING_FRACTION * T))
    jobs = []
    for k in range(count):
        rng = np.random.default_rng([DATA_SEED, k])
        obs = np.ascontiguousarray(rng.multivariate_normal(mean, cov, size=T).T)
        cm = np.full((N, T), OBSERVED, dtype=np.int32)
        for v in range(2):
            cm[v, rng.choice(T, size=n_miss, replace=False)] = MISSING
        obs[cm == MISSING] = 0.0
        jobs.append(FitJob(obs=obs, cm=cm, leftCensorThresholds=np.full(N, -1e10),
                           rightCensorThresholds=np.full(N, 1e10), num_vars=N, burn_in=BURN_IN,
                           chain_length=CHAIN_LENGTH, random_seed=1000 + k, reproducible=True,
                           verbose=False))
    return jobs


def best_of(k, run, cpu_clock):
    """Best wall time of k runs, with the CPU seconds of that run and its results."""
    best = None
    for _ in range(k):
        gc.collect()
        gc.disable()
        try:
            cpu0 = cpu_clock()
            start = time.perf_counter()
            results = run()
            wall = time.perf_counter() - start
            cpu = cpu_clock() - cpu0
        finally:
            gc.enable()
        if best is None or wall < best[0]:
            best = (wall, cpu, results)
    return best


def check(results, reference, label):
    failures = [r for r in results if isinstance(r, BaseException)]
    if failures:
        raise SystemExit(f"{label}: {len(failures)} fits failed, first: {failures[0]!r}")
    for r, ref in zip(results, reference or ()):
        if not (np.array_equal(r.mu, ref.mu) and np.array_equal(r.cov, ref.cov)):
            raise SystemExit(f"{label}: results differ from the one-thread run")


def run_threads(jobs, workers, reps):
    def run():
        with ThreadPoolExecutor(max_workers=workers) as pool:
            return fit_many(jobs, pool)
    return best_of(reps, run, time.process_time)


def run_dask(jobs, reps, chunksizes):
    """Timings through a fresh LocalCluster, one per chunk size: {chunksize:
    (wall, worker CPU, results)}, and the start-up time (excluded)."""
    from distributed import Client, LocalCluster

    start = time.perf_counter()
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None)
    timings = {}
    try:
        with Client(cluster) as client:
            executor = client.get_executor()
            warm = fit_many(jobs[:2], executor)        # imports drelmodel in both workers
            check(warm, None, "dask warm-up")
            startup = time.perf_counter() - start

            def cpu_clock():
                return sum(client.run(worker_cpu_seconds).values())

            for chunksize in chunksizes:
                timings[chunksize] = best_of(
                    reps, lambda: fit_many(jobs, executor, chunksize=chunksize), cpu_clock)
    finally:
        cluster.close()
    return timings, startup


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="40 fits, one repetition")
    parser.add_argument("--json", metavar="PATH", help="also write every figure to PATH")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask cluster")
    parser.add_argument("--dask-chunksize", type=int, default=None, metavar="K",
                        help="jobs per Dask task for the goal row (default: fits // 4, "
                             "two tasks per worker); chunksize 1 is always timed too")
    args = parser.parse_args()

    count = NUM_FITS_QUICK if args.quick else NUM_FITS
    reps = 1 if args.quick else 3
    jobs = make_jobs(count)
    load_start = os.getloadavg()

    rows = []
    wall1, cpu1, ref = run_threads(jobs, 1, reps)
    check(ref, None, "1 thread")
    rows.append(dict(mode="threads_1", executor="ThreadPoolExecutor(1)", wall_s=wall1, cpu_s=cpu1))
    wall2, cpu2, res2 = run_threads(jobs, 2, reps)
    check(res2, ref, "2 threads")
    rows.append(dict(mode="threads_2", executor="ThreadPoolExecutor(2)", wall_s=wall2, cpu_s=cpu2))

    dask_note = None
    if not args.no_dask:
        try:
            import distributed  # noqa: F401
        except ImportError:
            dask_note = "skipped: distributed is not installed (pip install 'dask[distributed]')"
        else:
            chunksize = args.dask_chunksize or max(1, count // (2 * 2))
            timings, startup = run_dask(jobs, reps, sorted({1, chunksize}))
            for size, (wall_d, cpu_d, res_d) in timings.items():
                check(res_d, ref, f"dask, chunksize {size}")
                rows.append(dict(mode="dask_2x1" if size == chunksize else f"dask_2x1_chunk{size}",
                                 executor=f"Dask 2 processes x 1 thread, chunksize {size}",
                                 chunksize=size, wall_s=wall_d, cpu_s=cpu_d, startup_s=startup))
    load_end = os.getloadavg()

    for row in rows:
        row["fits_per_s"] = count / row["wall_s"]
        row["ms_per_fit_cpu"] = 1e3 * row["cpu_s"] / count
        row["cores_used"] = row["cpu_s"] / row["wall_s"]
        row["speedup"] = wall1 / row["wall_s"]
        goal = GOALS.get(row["mode"])
        row["goal"] = goal
        row["met"] = None if goal is None else row["speedup"] >= goal

    print(f"drelmodel fit_many: {count} fits at (n, T) = ({N}, {T}), burn-in {BURN_IN}, "
          f"chain length {CHAIN_LENGTH}, {int(MISSING_FRACTION * 100)}% of variables 0 and 1 missing")
    print(f"cores: {os.cpu_count()}, best of {reps}; load average at start {load_start[0]:.2f}, "
          f"at end {load_end[0]:.2f}; "
          + ", ".join(f"{v}={os.environ.get(v)}" for v in THREAD_VARS))
    print()
    header = (f"{'executor':<46} {'wall s':>8} {'fits/s':>8} {'CPU ms/fit':>11} {'cores used':>11} "
              f"{'speedup':>8} {'goal':>9}")
    print(header)
    print("-" * len(header))
    for row in rows:
        goal = "" if row["goal"] is None else f">={row['goal']:.1f} " + ("ok" if row["met"] else "NO")
        print(f"{row['executor']:<46} {row['wall_s']:8.3f} {row['fits_per_s']:8.1f} "
              f"{row['ms_per_fit_cpu']:11.2f} {row['cores_used']:11.2f} {row['speedup']:8.2f} {goal:>9}")
    print()
    print("speedup: one-thread wall time over the row's wall time. CPU ms/fit: CPU time of the")
    print("processes that ran the fits (this one for threads, the two workers for Dask) per fit;")
    print("cores used: that CPU time over the wall time (at most 1 per thread or worker).")
    startups = [row["startup_s"] for row in rows if "startup_s" in row]
    if startups:
        print(f"Dask: cluster start-up and warm-up, not in the timing: {startups[0]:.2f} s; the")
        print("scheduler runs in this process and shares the two cores with the workers, at a few")
        print("ms of CPU per task, so the goal row groups the fits into a few tasks per worker.")
    if dask_note:
        print(f"Dask: {dask_note}")
    if load_start[0] > 0.5 * (os.cpu_count() or 1) or load_end[0] > 0.5 * (os.cpu_count() or 1):
        print("note: the machine was loaded by other jobs; wall times and speedups are pessimistic")
        if autogroup_scheduling():
            print("      (the kernel shares the CPU between sessions, not threads: under load a second")
            print("      thread or worker of this run competes for the same share, so 'cores used' and")
            print("      the speedups stay well below what an idle machine gives)")

    if args.json:
        report = dict(num_fits=count, n=N, T=T, burn_in=BURN_IN, chain_length=CHAIN_LENGTH,
                      repetitions=reps, cores=os.cpu_count(), load_start=load_start,
                      load_end=load_end, autogroup_scheduling=autogroup_scheduling(),
                      python=platform.python_version(),
                      thread_vars={v: os.environ.get(v) for v in THREAD_VARS},
                      dask=dask_note or ("off" if args.no_dask else "ran"), rows=rows)
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
        print(f"figures written to {args.json}")


if __name__ == "__main__":
    main()
