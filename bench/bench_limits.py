#!/usr/bin/env python3
"""The cost of a sweep with censoring limits per value beside limits per variable.

One record of n variables and T periods, a share of each variable's values
left-censored; the engine fits it with thresholds of shape (n,) and with the
same thresholds repeated for every value, shape (n, T). Both forms give the
same chain, draw for draw (checked), so the ratio of their times is the
whole cost of reading a limit per value. A third fit gives every censored
value a limit of its own (another chain, the same work). Times are the
process's CPU time, best of k rounds taken in turn (bench/README.md).

Usage: python bench/bench_limits.py [--quick] [--json PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import time

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

from drelmodel import LEFTCENSORED, OBSERVED, PyDREL  # noqa: E402

SIZES = ((4, 500), (12, 1000))
CENSORED_SHARE = 0.3


def record(n, t, seed=0):
    """(obs, cm, left per variable, left per value with limits of their own):
    correlated normals, each variable's lowest 30 % left-censored, at the
    variable's 30 % quantile or, per value, at a limit drawn above the value."""
    rng = np.random.default_rng(seed)
    cov = 0.5 * np.eye(n) + 0.5
    obs = rng.multivariate_normal(np.zeros(n), cov, size=t).T.copy()
    cut = np.quantile(obs, CENSORED_SHARE, axis=1)
    cm = np.where(obs <= cut[:, None], LEFTCENSORED, OBSERVED).astype(np.int32)
    own = np.where(cm == LEFTCENSORED, obs + rng.uniform(0.0, 1.0, size=obs.shape), -np.inf)
    obs = np.where(cm == LEFTCENSORED, cut[:, None], obs)
    return obs, cm, cut, own


def fit_seconds(n, obs, cm, left, chain, seed=3):
    """(CPU seconds, kept means) of one fit."""
    engine = PyDREL(n, 0, chain, seed, reproducible=True, verbose=False)
    right = np.full(left.shape, np.inf)
    start = time.process_time()
    mu, _ = engine.sample(obs, cm, left, right)
    return time.process_time() - start, mu


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    rounds, chain = (2, 300) if args.quick else (7, 2000)

    figures = {}
    print(f"Sweep cost, limits per value against per variable ({chain} sweeps, best of {rounds} rounds, "
          f"CPU time, one thread; load {os.getloadavg()[0]:.1f})")
    print(f"{'n':>4} {'T':>6} {'per variable':>14} {'per value, equal':>18} {'ratio':>7} "
          f"{'own limits':>12} {'ratio':>7}")
    for n, t in SIZES:
        obs, cm, cut, own = record(n, t)
        forms = {"per variable": cut, "per value, equal": np.repeat(cut[:, None], t, axis=1),
                 "own limits": own}
        best = dict.fromkeys(forms, np.inf)
        for _ in range(rounds):
            means = {}
            for name, left in forms.items():
                seconds, means[name] = fit_seconds(n, obs, cm, left, chain)
                best[name] = min(best[name], seconds)
            assert np.array_equal(means["per variable"], means["per value, equal"])
        per_sweep = {name: 1e6 * seconds / chain for name, seconds in best.items()}
        base = per_sweep["per variable"]
        print(f"{n:>4} {t:>6} {base:>11.1f} us {per_sweep['per value, equal']:>15.1f} us "
              f"{per_sweep['per value, equal'] / base:>7.3f} {per_sweep['own limits']:>9.1f} us "
              f"{per_sweep['own limits'] / base:>7.3f}")
        figures[f"{n}x{t}"] = {name: round(value, 3) for name, value in per_sweep.items()}
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2)


if __name__ == "__main__":
    main()
