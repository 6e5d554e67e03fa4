#!/usr/bin/env python3
"""Benchmark of every call of a large ModelSet on four executors, and the
memory of a rolling backtest.

A set of 2,000 members (bench_modelset's groups: 3 variables, 90 periods,
20% of the first variable missing), each of 2 chains of 800 sweeps (burn-in
200, Bartlett covariance draw); five cases per member (its group's last
five periods). In one run, each call on each executor, in rounds over the
executors (the best of --rounds rounds counts, 1 by default):

* fit (with its check of the members' convergence), forecast (seeded),
  verify (seeded), summary and diagnostics;
* the engine alone: the fit's chains of every member run by PyDREL
  directly (the members' model-scale values and flags prepared beforehand,
  no Python between the calls), on 1 and on 2 threads. The engine releases
  the interpreter lock, so its two-thread ratio is what two cores of this
  machine give for this work at best: no call of the set can scale better.
  Its CPU time per member on 1 and on 2 threads (the same work) shows what
  the cores lose to each other while both work;
* executors: a thread pool of 1 thread (the reference), one of 2 threads,
  a process pool of 2 processes (spawned) and a Dask LocalCluster of 2
  worker processes of one thread each (loopback, dashboard off), through
  ``client.get_executor()``; the pools' start-up and a warm-up call (the
  workers' imports) are outside the timings, shipping the members out and
  the results back is inside them.

Every executor must give the reference's results bit for bit (samples,
draws, scores, summary, diagnostics); the script checks that. Goals: 2 workers at least
1.8 times 1 for every call; the process pool and Dask at least 0.9 times 2
threads for fit and verify; summary at most 2 ms per member.

Then RainIbk's rolling run on 60-day windows (examples/rainibk.py, its 1,345
verified days): ``ModelSet.rolling(...).verify(...)`` against
``ModelSet.backtest(...)``, each in a fresh interpreter, the peak resident
size (VmHWM) of each and their mean CRPS, which must be equal. Goal: the
backtest's peak at most 300 MiB.

Usage: python bench/bench_setcalls.py [--quick] [--members N] [--json PATH] [--no-rainibk]
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from contextlib import ExitStack
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from bench_many import THREAD_VARS  # noqa: E402,F401  (one thread per process for BLAS and OpenMP)
from bench_modelset import make_data, status_mib  # noqa: E402

import numpy as np  # noqa: E402

from drelmodel import Model, ModelSet  # noqa: E402
from drelmodel._sets.keys import member_of  # noqa: E402
from drelmodel._limits import censoring  # noqa: E402
from drelmodel._tables import read_table  # noqa: E402
from drelmodel._variables import Variables  # noqa: E402
from drelmodel.pydrel import PyDREL  # noqa: E402

MEMBERS, MEMBERS_QUICK = 2000, 200
SETTINGS = dict(burn_in=200, chain_length=800, chains=2, wishart="bartlett", seed=20261217)
CASES = 5
CALLS = ("fit", "forecast", "verify", "summary", "diagnostics")
EXECUTORS = ("threads_1", "threads_2", "processes_2", "dask_2")
GOALS = {"two_workers": 1.8, "processes_or_dask_over_threads": 0.9, "summary_ms": 2.0, "backtest_mib": 300}


def executors(stack: ExitStack) -> dict:
    """The four executors, each warmed up by a small call."""
    from distributed import Client, LocalCluster

    cluster = stack.enter_context(LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None))
    client = stack.enter_context(Client(cluster))
    out = {"threads_1": stack.enter_context(ThreadPoolExecutor(1)),
           "threads_2": stack.enter_context(ThreadPoolExecutor(2)),
           "processes_2": stack.enter_context(ProcessPoolExecutor(
               2, mp_context=multiprocessing.get_context("spawn"))),
           "dask_2": client.get_executor()}
    small = make_data(8)
    for executor in out.values():         # every worker's imports, one member a task
        warm = ModelSet(Model(**SETTINGS), by="group").fit(small, executor=executor, chunksize=1)
        warm.forecast(small.groupby("group").tail(1), seed=1, executor=executor, chunksize=1)
        warm.verify(small.groupby("group").tail(1), "a", seed=1, executor=executor, chunksize=1)
        warm.summary(executor=executor, chunksize=1)
    return out


def run_calls(data, cases, executor):
    """{call: (seconds, result)} of the calls on `executor`."""
    out = {}
    start = time.perf_counter()
    models = ModelSet(Model(**SETTINGS), by="group").fit(data, executor=executor)
    out["fit"] = (time.perf_counter() - start, models)
    for call, run in (("forecast", lambda: models.forecast(cases.drop(columns="a"), seed=1,
                                                           executor=executor).to_numpy()),
                      ("verify", lambda: models.verify(cases, "a", seed=2, executor=executor).scores),
                      ("summary", lambda: models.summary(round_to="none", executor=executor)),
                      ("diagnostics", lambda: models.diagnostics(round_to="none", executor=executor))):
        start = time.perf_counter()
        result = run()
        out[call] = (time.perf_counter() - start, result)
    return out


def engine_inputs(data) -> list:
    """Per member: its chain seeds and its values, flags and thresholds on
    the model scale, as its fit hands them to the engine."""
    template = Model(**SETTINGS)
    out = []
    for key, frame in data.groupby("group"):
        table = read_table(frame.drop(columns="group"))
        censored = censoring(Variables.build(table.names, template.left, template.right, template.transform), table)
        left, right = censored.engine_thresholds()
        out.append((member_of(template, key).chain_seeds, np.ascontiguousarray(censored.z.T),
                    np.ascontiguousarray(censored.codes.T), left, right))
    return out


def engine_chains(member) -> list:
    """A member's chains, one after the other, by the engine alone."""
    seeds, obs, cm, left, right = member
    engines = [PyDREL(obs.shape[0], SETTINGS["burn_in"], SETTINGS["chain_length"], seed, reproducible=True,
                      wishart=SETTINGS["wishart"], censored_moves=True, verbose=False) for seed in seeds]
    for engine in engines:
        engine.sample(obs, cm, left, right)
    return engines


def engine_cpu(member) -> float:
    """The CPU seconds of this thread that a member's chains take."""
    start = time.thread_time()
    engine_chains(member)
    return time.thread_time() - start


def engine_alone(inputs, executor) -> tuple:
    """Seconds of every member's chains by the engine alone on `executor`,
    and the CPU seconds they took, summed over the threads."""
    start = time.perf_counter()
    cpu = sum(executor.map(engine_cpu, inputs))
    return time.perf_counter() - start, cpu


def same(call, a, b) -> bool:
    if call == "fit":
        return list(a) == list(b) and all(
            np.array_equal(x.get_samples()[0], y.get_samples()[0])
            and np.array_equal(x.get_samples()[1], y.get_samples()[1])
            for key in a for x, y in zip(a[key].engines, b[key].engines))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b)
    return a.equals(b)


def rainibk_child(how: str) -> None:
    """In a fresh interpreter: RainIbk's rolling run on 60-day windows by
    `how` ("rolling": a rolling set, then its verification; "backtest"),
    printed as JSON: the peak resident size in MiB, the mean CRPS, the
    members and the seconds."""
    import drelmodel
    import rainibk

    variables, _ = rainibk.load_record()
    _, test = rainibk.split(variables, "2010-01-01")
    template = drelmodel.Model(**rainibk.ROLLING_SETTINGS)
    start = time.perf_counter()
    if how == "rolling":
        models = drelmodel.ModelSet.rolling(template, variables, window="60D", dates=test.index)
        verification = models.verify(test, "rain")
    else:
        verification = drelmodel.ModelSet.backtest(template, variables, "rain", window="60D", dates=test.index)
    print(json.dumps({"peak_mib": status_mib("VmHWM"), "crps": verification.crps,
                      "members": len(verification.groups), "seconds": time.perf_counter() - start}))


def rainibk_memory() -> dict:
    out = {}
    for how in ("rolling", "backtest"):
        text = subprocess.run([sys.executable, __file__, "--rainibk-child", how], capture_output=True,
                              text=True, check=True).stdout
        out[how] = json.loads(text.strip().splitlines()[-1])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=f"{MEMBERS_QUICK} members, one round")
    parser.add_argument("--members", type=int, help="members of the set")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--rounds", type=int, default=1, help="rounds over the executors; the best counts")
    parser.add_argument("--no-rainibk", action="store_true", help="skip RainIbk's backtest memory")
    parser.add_argument("--rainibk-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rainibk_child:
        rainibk_child(args.rainibk_child)
        return
    count = args.members or (MEMBERS_QUICK if args.quick else MEMBERS)
    rounds = args.rounds
    data = make_data(count)
    cases = data.groupby("group").tail(CASES)
    print(f"{count} members of 3 variables and 90 periods, 2 chains of 800 sweeps, {CASES} cases each; "
          f"best of {rounds} rounds")
    best = {name: {} for name in EXECUTORS}
    inputs = engine_inputs(data)
    reference = None
    with ExitStack() as stack:
        pools = executors(stack)
        for _ in range(rounds):
            for name in ("threads_1", "threads_2"):
                seconds, cpu = engine_alone(inputs, pools[name])
                if seconds < best[name].get("engine", np.inf):
                    best[name]["engine"], best[name]["engine_cpu"] = seconds, cpu
            print(f"  engine alone: 1 thread {best['threads_1']['engine']:.2f} s, 2 threads "
                  f"{best['threads_2']['engine']:.2f} s", flush=True)
            for name in EXECUTORS:
                results = run_calls(data, cases, pools[name])
                if reference is None:
                    reference = {call: result for call, (_, result) in results.items()}
                    first = reference["fit"][0].engines
                    if not all(np.array_equal(a.get_samples()[1], b.get_samples()[1])
                               for a, b in zip(engine_chains(inputs[0]), first)):
                        raise SystemExit("the engine alone does not run the chains of the set's fit")
                for call, (seconds, result) in results.items():
                    if not same(call, result, reference[call]):
                        raise SystemExit(f"{name}: {call} differs from one thread's")
                    best[name][call] = min(seconds, best[name].get(call, np.inf))
                print(f"  {name:12s}" + "".join(f"{call} {best[name][call]:7.2f} s  " for call in CALLS),
                      flush=True)
    figures = {"members": count, "seconds": best}
    ceiling = best["threads_1"]["engine"] / best["threads_2"]["engine"]
    figures["engine_two_over_one"] = ceiling
    print(f"\nThe engine alone (the fit's chains, no Python between calls): 1 thread "
          f"{best['threads_1']['engine']:.2f} s, 2 threads {best['threads_2']['engine']:.2f} s, x {ceiling:.2f}; "
          f"CPU per member {1e3 * best['threads_1']['engine_cpu'] / count:.2f} ms on 1 thread, "
          f"{1e3 * best['threads_2']['engine_cpu'] / count:.2f} ms on 2 (the same work: what the two "
          "cores lose to each other)")
    figures["engine_cpu_ms"] = {name: 1e3 * best[name]["engine_cpu"] / count for name in ("threads_1", "threads_2")}
    print(f"\n{'call':12s}{'1 thread':>10s}{'2 threads':>11s}{'x 1':>7s}{'processes':>11s}{'x thr':>7s}"
          f"{'dask':>9s}{'x thr':>7s}{'ms/member, 2':>14s}{'of engine':>13s}")
    for call in CALLS:
        one, two = best["threads_1"][call], best["threads_2"][call]
        pool, dask = best["processes_2"][call], best["dask_2"][call]
        print(f"{call:12s}{one:10.2f}{two:11.2f}{one / two:7.2f}{pool:11.2f}{two / pool:7.2f}"
              f"{dask:9.2f}{two / dask:7.2f}{1e3 * min(two, pool, dask) / count:14.2f}"
              f"{one / min(two, pool, dask) / ceiling:13.2f}")
        figures[call] = {"two_over_one": one / two, "processes_over_threads": two / pool,
                         "dask_over_threads": two / dask, "ms_per_member": 1e3 * min(two, pool, dask) / count,
                         "best_two_over_one_of_engine": one / min(two, pool, dask) / ceiling}
    if not args.no_rainibk:
        memory = rainibk_memory()
        if memory["rolling"]["crps"] != memory["backtest"]["crps"]:
            raise SystemExit(f"RainIbk: the backtest's CRPS {memory['backtest']['crps']} differs from "
                             f"the rolling set's {memory['rolling']['crps']}")
        print(f"\nRainIbk, {memory['backtest']['members']} days on 60-day windows, mean CRPS "
              f"{memory['backtest']['crps']:.4f} both ways: peak memory of rolling + verify "
              f"{memory['rolling']['peak_mib']:.0f} MiB ({memory['rolling']['seconds']:.0f} s), of the "
              f"backtest {memory['backtest']['peak_mib']:.0f} MiB ({memory['backtest']['seconds']:.0f} s)")
        figures["rainibk"] = memory
    print("Goals: " + ", ".join(f"{k} {v}" for k, v in GOALS.items()))
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=1))


if __name__ == "__main__":
    main()
