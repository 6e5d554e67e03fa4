#!/usr/bin/env python3
"""Effective samples per second with and without the censored variables' moves.

For each data set the engine runs 4 chains without the moves (the Gibbs
sweep alone) and 4 chains with them (``PyDREL(..., censored_moves=True)``),
on the same data, in the same run, alternating. Each chain's CPU time
(``time.process_time``) is taken around its ``sample`` call; the chains start
from different seeds. Per chain set, the effective sample size (ArviZ bulk
ESS over the 4 chains) of each of the censored variable's mean, variance, its
covariance with the first observed variable and their correlation; the
slowest of them gives the figure: ESS per sweep, and ESS per CPU second.

Data (fixed NumPy seed, T = 1000): two variables with correlation 0.8, unit
variances, the second left-censored at its population quantile of 27, 50,
80, 93 or 98 %; and five variables (correlation 0.6^|i-j|), the last two
left-censored at their 80 % and 93 % quantiles. The chains without moves are
longer, so that both sets estimate their ESS from comparable numbers of
effective samples.

Usage: python bench/bench_censored_moves.py [--quick] [--json PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import arviz as az  # noqa: E402
import numpy as np  # noqa: E402
from scipy.stats import norm  # noqa: E402

from drelmodel.pydrel import LEFTCENSORED, OBSERVED, PyDREL  # noqa: E402

T = 1000
CHAINS = 4
SHARES = (0.27, 0.50, 0.80, 0.93, 0.98)
GOALS = {0.27: 0.8, 0.80: 8.0, 0.93: 30.0, 0.98: 80.0}
# Sweeps per chain (burn-in, chain length) without and with the moves.
LENGTHS = {"written": (2000, 22000), "moves": (500, 3000)}
QUICK_LENGTHS = {"written": (500, 5500), "moves": (200, 1200)}


def data_set(n, censored_shares, seed=20261217):
    """(obs, cm, left, right, censored variables) of T periods of an
    n-variate normal, variable v left-censored at its quantile
    censored_shares[v] (None: observed)."""
    rho = 0.8 if n == 2 else 0.6
    cov = rho ** np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    obs = np.random.default_rng(seed).multivariate_normal(np.zeros(n), cov, size=T).T.copy()
    cm = np.full((n, T), OBSERVED, dtype=np.int32)
    left, right = np.full(n, -np.inf), np.full(n, np.inf)
    for v, share in enumerate(censored_shares):
        if share is not None:
            left[v] = norm.ppf(share)
            below = obs[v] <= left[v]
            cm[v, below] = LEFTCENSORED
            obs[v, below] = left[v]
    return obs, cm, left, right


def run_chains(data, moves, lengths, seed0):
    """Kept means (chains, draws, n), covariances (chains, draws, n, n) and
    the CPU seconds and sweeps of all chains."""
    obs, cm, left, right = data
    n = obs.shape[0]
    burn_in, length = lengths
    mus, covs, cpu = [], [], 0.0
    for c in range(CHAINS):
        engine = PyDREL(n, burn_in, length, seed0 + c, reproducible=True, censored_moves=moves, verbose=False)
        start = time.process_time()
        mu, cov = engine.sample(obs, cm, left, right)
        cpu += time.process_time() - start
        full = np.zeros((len(mu), n, n))
        rows, cols = np.triu_indices(n)
        full[:, rows, cols] = np.asarray(cov)
        full[:, cols, rows] = np.asarray(cov)
        mus.append(mu)
        covs.append(full)
    return np.array(mus), np.array(covs), cpu, CHAINS * length


def slowest_ess(mus, covs, v):
    """The smallest bulk ESS of variable v's mean, variance, covariance and
    correlation with variable 0, and which one it is."""
    var = covs[..., v, v]
    quantities = {"mean": mus[..., v], "variance": var, "covariance": covs[..., 0, v],
                  "correlation": covs[..., 0, v] / np.sqrt(covs[..., 0, 0] * var)}
    ess = {name: float(az.ess(q, method="bulk")) for name, q in quantities.items()}
    name = min(ess, key=ess.get)
    return ess[name], name


def measure(label, data, censored, lengths, seed):
    out = {"label": label}
    for kind in ("written", "moves"):
        mus, covs, cpu, sweeps = run_chains(data, kind == "moves", lengths[kind], seed)
        kept = mus.shape[0] * mus.shape[1]
        worst = min((slowest_ess(mus, covs, v) + (v,) for v in censored), key=lambda e: e[0])
        out[kind] = {"ess": worst[0], "slowest": f"{worst[1]} of x{worst[2]}", "ess_per_sweep": worst[0] / kept,
                     "us_per_sweep": 1e6 * cpu / sweeps, "ess_per_s": worst[0] / (cpu * kept / sweeps)}
    out["gain"] = out["moves"]["ess_per_s"] / out["written"]["ess_per_s"]
    out["cost"] = out["moves"]["us_per_sweep"] / out["written"]["us_per_sweep"]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter chains (smoke test)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    lengths = QUICK_LENGTHS if args.quick else LENGTHS
    print(f"load average at start: {os.getloadavg()[0]:.2f}")
    rows = []
    for k, share in enumerate(SHARES):
        rows.append(measure(f"n = 2, {share:.0%} censored", data_set(2, (None, share)), [1], lengths, 100 * k))
    rows.append(measure("n = 5, 80 % and 93 % censored", data_set(5, (None, None, None, 0.80, 0.93)), [3, 4],
                        lengths, 900))
    print(f"load average at end: {os.getloadavg()[0]:.2f}\n")
    header = ("data", "ESS/sweep written", "ESS/sweep moves", "us/sweep written", "us/sweep moves",
              "cost", "ESS/s written", "ESS/s moves", "gain", "goal", "slowest (moves)")
    print(" | ".join(header))
    for r, share in zip(rows, list(SHARES) + [None]):
        w, m = r["written"], r["moves"]
        goal = GOALS.get(share)
        print(" | ".join([r["label"], f"{w['ess_per_sweep']:.4g}", f"{m['ess_per_sweep']:.3g}",
                          f"{w['us_per_sweep']:.1f}", f"{m['us_per_sweep']:.1f}", f"{r['cost']:.2f}",
                          f"{w['ess_per_s']:.4g}", f"{m['ess_per_s']:.4g}", f"{r['gain']:.1f}",
                          "" if goal is None else f">= {goal:g}", m["slowest"]]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
