#!/usr/bin/env python3
"""Benchmark of many labelled Models at once (drelmodel.ModelSet).

500 groups of 3 variables and 90 periods, 20% of the first variable
missing, each group with its own data; the template Model has 2 chains of
3000 sweeps (burn-in 1000) with the Bartlett covariance draw. In one run:

* a loop of single Model fits, one per group, each with the seed the set
  derives for the group (Model.fit runs its 2 chains on 2 threads): what a
  user writes without the set;
* ModelSet.fit on a thread pool of one thread, the reference of the speedups;
* ModelSet.fit on a thread pool of two threads; goal: at least 1.8 times as
  fast as one thread;
* ModelSet.fit on a Dask LocalCluster of two worker processes with one
  thread each (loopback only, dashboard off) through ``client.get_executor()``;
  the cluster's start-up and a warm-up fit (the import of drelmodel in the
  workers) are outside the timing, shipping the template and the groups'
  frames out and the fitted Models back is inside it.

Beside them, the engine alone: the same chains (same data, flags and chain
seeds) run by ``PyDREL.sample`` one after another, timed call by call in CPU
time, once in each round (the best round counts): the time of the sweeps. The share of a mode's time outside the sweeps
is 1 - sweeps CPU / the mode's CPU (the CPU of this process for threads, of
the two workers for Dask); goal: under 25% for the set. The share of its
wall time, 1 - sweeps CPU / (workers x wall), is printed beside it.

Every timing is the best of k repetitions (k = 3, 1 with --quick; --quick
also fits 100 groups), taken in rounds over the modes. Every mode must
give the loop's members bit for bit; the script checks that. Peak memory of
each mode: the mode run once more in a fresh interpreter, the kernel's
high-water mark of its resident size (VmHWM, reset through
/proc/self/clear_refs once the data are built) over its resident size at
the reset, the set still alive; for Dask, each worker's likewise. Beside it
the bytes of one set's kept samples.

Usage: python bench/bench_modelset.py [--quick] [--json PATH] [--no-dask]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_many import THREAD_VARS, autogroup_scheduling, worker_cpu_seconds  # noqa: E402  (sets THREAD_VARS)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from drelmodel import MISSING, OBSERVED, Model, ModelSet, PyDREL  # noqa: E402

GROUPS, GROUPS_QUICK = 500, 100
NAMES = ("a", "b", "c")
PERIODS = 90
SETTINGS = dict(burn_in=1000, chain_length=3000, chains=2, wishart="bartlett", seed=20261217)
DATA_SEED = 20240517
MISSING_FRACTION = 0.2
GOALS = {"outside_share": 0.25, "threads_2": 1.8}


def make_data(count):
    """A long table: `count` groups of PERIODS draws of a 3-variate normal
    (correlation 0.6^|i-j|, means 0, 1, 2), 20% of variable a missing."""
    idx = np.arange(len(NAMES))
    cov = 0.6 ** np.abs(idx[:, None] - idx[None, :])
    frames = []
    for g in range(count):
        rng = np.random.default_rng([DATA_SEED, g])
        values = rng.multivariate_normal(idx.astype(float), cov, size=PERIODS)
        values[rng.choice(PERIODS, size=int(MISSING_FRACTION * PERIODS), replace=False), 0] = np.nan
        frame = pd.DataFrame(values, columns=list(NAMES))
        frame.insert(0, "group", g)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


def timed(run, cpu_clock):
    """(wall seconds, CPU seconds, result) of one run, the collector off."""
    gc.collect()
    gc.disable()
    try:
        cpu0, wall0 = cpu_clock(), time.perf_counter()
        result = run()
        return time.perf_counter() - wall0, cpu_clock() - cpu0, result
    finally:
        gc.enable()


def loop_of_models(data, template_set):
    """One Model per group, fitted in turn: the loop a user writes."""
    return {g: Model(**dict(SETTINGS, seed=template_set.group_seed(g))).fit(rows.drop(columns="group"))
            for g, rows in data.groupby("group", sort=False)}


def set_on(pool_size):
    def run(data):
        with ThreadPoolExecutor(pool_size) as pool:
            return ModelSet(Model(**SETTINGS), by="group").fit(data, executor=pool)
    return run


def engine_sweeps_cpu(data, members):
    """CPU seconds of the members' chains run by PyDREL.sample alone, on the
    same data (no transforms or thresholds: the model scale is the data's)
    with the members' chain seeds."""
    total = 0.0
    n = len(NAMES)
    left, right = np.full(n, -np.inf), np.full(n, np.inf)
    for g, rows in data.groupby("group", sort=False):
        obs = np.ascontiguousarray(rows[list(NAMES)].to_numpy().T)
        cm = np.where(np.isnan(obs), MISSING, OBSERVED).astype(np.int32)
        for seed in members[g].chain_seeds:
            engine = PyDREL(n, SETTINGS["burn_in"], SETTINGS["chain_length"], seed, reproducible=True,
                            wishart=SETTINGS["wishart"], verbose=False)
            start = time.process_time()
            mu, _ = engine.sample(obs, cm, left, right)
            total += time.process_time() - start
            if not np.array_equal(mu, members[g].engines[members[g].chain_seeds.index(seed)].get_samples()[0]):
                raise SystemExit(f"group {g}: the engine alone differs from the member")
    return total


def same_members(a, b, label):
    if list(a) != list(b):
        raise SystemExit(f"{label}: other groups than the loop's")
    for key in a:
        for x, y in zip(a[key].engines, b[key].engines):
            (mu_x, cov_x), (mu_y, cov_y) = x.get_samples(), y.get_samples()
            if not (np.array_equal(mu_x, mu_y) and np.array_equal(cov_x, cov_y)):
                raise SystemExit(f"{label}: group {key} differs from the loop's Model")


def kept_bytes(members):
    return sum(m.nbytes + np.asarray(c).nbytes for model in members.values()
               for m, c in (engine.get_samples() for engine in model.engines))


def reset_peak():
    """Resets the kernel's high-water mark of this process's resident size;
    returns the resident size then, in MiB. Module-level: Dask workers run it."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_mib("VmRSS")


def status_mib(field):
    """A size of /proc/self/status (VmRSS, VmHWM) in MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(field)


def peak_mib():
    """Run in each Dask worker too: VmHWM in MiB."""
    return status_mib("VmHWM")


def memory_of(mode, count):
    """{"peak": MiB, "workers": [MiB] for Dask}: the mode run once in a fresh
    interpreter (see memory_child)."""
    out = subprocess.run([sys.executable, __file__, "--memory-of", mode, "--groups", str(count)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def memory_child(mode, count):
    """In a fresh interpreter: the high-water mark of the resident size while
    `mode` fits `count` groups, over the size before the fit (the data
    built, the cluster started and warmed up), and, for Dask, each worker's
    likewise; printed as JSON. Keeps the set until the mark is read."""
    data = make_data(count)
    if mode != "dask_2x1":
        run = {"loop": lambda d: loop_of_models(d, ModelSet(Model(**SETTINGS), by="group")),
               "threads_1": set_on(1), "threads_2": set_on(2)}[mode]
        base = reset_peak()
        members = run(data)
        print(json.dumps({"peak": peak_mib() - base, "groups": len(members)}))
        return
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        executor = client.get_executor()
        ModelSet(Model(**SETTINGS), by="group").fit(data[data.group < 2], executor=executor)
        bases, base = client.run(reset_peak), reset_peak()
        members = ModelSet(Model(**SETTINGS), by="group").fit(data, executor=executor)
        peak, workers = peak_mib() - base, [p - bases[w] for w, p in client.run(peak_mib).items()]
    print(json.dumps({"peak": peak, "workers": workers, "groups": len(members)}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100 groups, one repetition")
    parser.add_argument("--json", metavar="PATH", help="also write every figure to PATH")
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask cluster")
    parser.add_argument("--memory-of", metavar="MODE", help=argparse.SUPPRESS)
    parser.add_argument("--groups", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_of:
        return memory_child(args.memory_of, args.groups)

    count = GROUPS_QUICK if args.quick else GROUPS
    reps = 1 if args.quick else 3
    data = make_data(count)
    template_set = ModelSet(Model(**SETTINGS), by="group")
    load_start = os.getloadavg()
    modes = {"loop": ("loop of single Model fits", lambda d: loop_of_models(d, template_set), 1),
             "threads_1": ("ModelSet.fit, 1 thread", set_on(1), 1),
             "threads_2": ("ModelSet.fit, 2 threads", set_on(2), 2)}
    best, reference, sweeps = {}, None, float("inf")
    for rep in range(reps):
        for mode, (_, run, _) in modes.items():
            wall, cpu, members = timed(lambda: run(data), time.process_time)
            if reference is None:
                reference = members
            same_members(members if mode == "loop" else dict(members.items()), reference, mode)
            del members
            if mode not in best or wall < best[mode][0]:
                best[mode] = (wall, cpu)
        sweeps = min(sweeps, engine_sweeps_cpu(data, reference))
    held = kept_bytes(reference)

    dask_note = None
    if not args.no_dask:
        try:
            from distributed import Client, LocalCluster
        except ImportError:
            dask_note = "skipped: distributed is not installed (pip install 'dask[distributed]')"
        else:
            start = time.perf_counter()
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address=None) as cluster, Client(cluster) as client:
                executor = client.get_executor()
                ModelSet(Model(**SETTINGS), by="group").fit(data[data.group < 2], executor=executor)
                startup = time.perf_counter() - start

                def cpu_clock():
                    return sum(client.run(worker_cpu_seconds).values())

                for rep in range(reps):
                    wall, cpu, members = timed(lambda: ModelSet(Model(**SETTINGS), by="group").fit(
                        data, executor=executor), cpu_clock)
                    same_members(dict(members.items()), reference, "dask")
                    del members
                    if "dask_2x1" not in best or wall < best["dask_2x1"][0]:
                        best["dask_2x1"] = (wall, cpu)
            modes["dask_2x1"] = ("ModelSet.fit, Dask 2 processes x 1 thread", None, 2)
            dask_note = f"cluster start-up and warm-up, not in the timing: {startup:.2f} s"
    peaks = {mode: memory_of(mode, count) for mode in modes}
    load_end = os.getloadavg()

    rows = []
    for mode, (label, _, workers) in modes.items():
        wall, cpu = best[mode]
        rows.append(dict(mode=mode, executor=label, wall_s=wall, cpu_s=cpu, models_per_s=count / wall,
                         peak_mib=peaks[mode]["peak"], cores_used=cpu / wall,
                         speedup=best["threads_1"][0] / wall, outside_cpu=1 - sweeps / cpu,
                         outside_wall=1 - sweeps / (workers * wall)))
    goals = {"outside_share": (rows[1]["outside_cpu"], GOALS["outside_share"], rows[1]["outside_cpu"] < 0.25),
             "threads_2": (best["threads_1"][0] / best["threads_2"][0], GOALS["threads_2"],
                           best["threads_1"][0] / best["threads_2"][0] >= GOALS["threads_2"])}

    print(f"drelmodel ModelSet: {count} groups of {len(NAMES)} variables and {PERIODS} periods, "
          f"{int(MISSING_FRACTION * 100)}% of one variable missing; {SETTINGS['chains']} chains of "
          f"{SETTINGS['chain_length']} sweeps, burn-in {SETTINGS['burn_in']}, {SETTINGS['wishart']} draw")
    print(f"cores: {os.cpu_count()}, best of {reps}; load average at start {load_start[0]:.2f}, "
          f"at end {load_end[0]:.2f}; " + ", ".join(f"{v}={os.environ.get(v)}" for v in THREAD_VARS))
    print()
    header = (f"{'mode':<44} {'wall s':>8} {'models/s':>9} {'CPU s':>8} {'cores':>6} {'speedup':>8} "
              f"{'outside (CPU)':>14} {'outside (wall)':>15} {'peak MiB':>9}")
    print(header)
    print("-" * len(header))
    for row in rows:
        print(f"{row['executor']:<44} {row['wall_s']:8.2f} {row['models_per_s']:9.1f} {row['cpu_s']:8.2f} "
              f"{row['cores_used']:6.2f} {row['speedup']:8.2f} {row['outside_cpu']:14.1%} "
              f"{row['outside_wall']:15.1%} {row['peak_mib']:9.0f}")
    print()
    print(f"the engine's sweeps alone (PyDREL.sample, same chains): {sweeps:.2f} s CPU")
    print("cores: CPU / wall (this process for threads, the workers for Dask); outside (CPU): 1 - sweeps CPU")
    print("/ the mode's CPU; outside (wall): 1 - sweeps CPU / (workers x wall); peak: the mode run once")
    print("in a fresh process, its high-water mark over its size before the fit")
    workers = peaks.get("dask_2x1", {}).get("workers")
    print(f"one set's kept samples {held / 2**20:.1f} MiB"
          + (f"; Dask workers' peaks {', '.join(f'{p:.0f}' for p in workers)} MiB" if workers else ""))
    for name, (value, goal, met) in goals.items():
        relation = "<" if name == "outside_share" else ">="
        print(f"goal {name}: {value:.3f} {relation} {goal} {'met' if met else 'MISSED'}")
    if dask_note:
        print(f"Dask: {dask_note}")
    if load_start[0] > 0.5 * (os.cpu_count() or 1) or load_end[0] > 0.5 * (os.cpu_count() or 1):
        print("note: the machine was loaded by other jobs; wall times and speedups are pessimistic"
              + (" (the kernel shares the CPU between sessions)" if autogroup_scheduling() else ""))

    if args.json:
        report = dict(groups=count, variables=len(NAMES), periods=PERIODS, settings=SETTINGS,
                      repetitions=reps, cores=os.cpu_count(), load_start=load_start, load_end=load_end,
                      sweeps_cpu_s=sweeps, kept_bytes=held, memory=peaks,
                      python=platform.python_version(), rows=rows,
                      goals={k: dict(value=v, goal=g, met=m) for k, (v, g, m) in goals.items()})
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
        print(f"figures written to {args.json}")


if __name__ == "__main__":
    main()
