#!/usr/bin/env python3
"""Effective samples per sweep and per second with and without the joint draw of values missing together.

The structure of the New York airports' record: two variables (the two
airports' pressures) correlated at 0.9996 and missing together in 10 % of
the periods, beside three others (T = 3,000). Missing at random, and missing
where a third variable is high (its top 10 %). For each, 4 chains of the
engine (Bartlett draw) drawing the missing values one at a time
(``block_missing=False``) and 4 with the joint draw (``block_missing=True``),
in the same run, one after another; CPU time (``time.process_time``) around
each ``sample`` call. The figure is the slowest parameter's ArviZ bulk ESS
over the 4 chains, among every mean, standard deviation and correlation:
ESS per kept sweep, cost of a sweep, ESS per CPU second.

With ``--airports`` the same for the airports job's Model
(``examples/nyc_airports.py``: 17 variables, January to September 2013,
its censoring and transforms, the censored moves on), 4 chains run on
threads; its CPU time is that of the process.

Usage: python bench/bench_missing_blocks.py [--quick] [--airports] [--json PATH]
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

from drelmodel import unpack_covariances  # noqa: E402
from drelmodel.pydrel import MISSING, OBSERVED, PyDREL  # noqa: E402

T = 3000
CHAINS = 4
# (burn-in, chain length) per chain, one value at a time and with the blocks:
# the chains drawing one value at a time are longer, as their ESS per sweep
# is hundreds of times smaller.
LENGTHS = {False: (2000, 22000), True: (500, 3000)}
QUICK_LENGTHS = {False: (500, 5500), True: (200, 1200)}


def airports_structure(missing_where_high: bool, seed=20261218):
    """(obs, cm, left, right): five variables, 0 and 1 at correlation 0.9996,
    both missing in 10 % of the periods (at random, or where variable 2 is
    in its top 10 %)."""
    cov = np.full((5, 5), 0.4) + 0.6 * np.eye(5)
    cov[0, 1] = cov[1, 0] = 0.9996
    rng = np.random.default_rng(seed)
    obs = np.ascontiguousarray(rng.multivariate_normal(np.zeros(5), cov, size=T).T)
    together = obs[2] > np.quantile(obs[2], 0.9) if missing_where_high else rng.random(T) < 0.1
    cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
    cm[:2, together] = MISSING
    obs[cm == MISSING] = np.nan
    return obs, cm, np.full(5, -np.inf), np.full(5, np.inf)


def parameters(mus, covs, names=None):
    """Every mean, standard deviation and correlation, each (chains, draws),
    by the variables' names (their indices if none)."""
    n = mus.shape[-1]
    names = names or range(n)
    sd = np.sqrt(np.diagonal(covs, axis1=-2, axis2=-1))
    out = {f"mu[{v}]": mus[..., i] for i, v in enumerate(names)}
    out.update({f"sd[{v}]": sd[..., i] for i, v in enumerate(names)})
    out.update({f"corr[{names[i]}, {names[j]}]": covs[..., i, j] / (sd[..., i] * sd[..., j])
                for i in range(n) for j in range(i + 1, n)})
    return out


def slowest(named):
    ess = {name: float(az.ess(draws, method="bulk")) for name, draws in named.items()}
    name = min(ess, key=ess.get)
    return ess[name], name


def run_engine(data, blocks, lengths, seed0):
    obs, cm, left, right = data
    n = obs.shape[0]
    burn_in, length = lengths
    mus, covs, cpu = [], [], 0.0
    for c in range(CHAINS):
        engine = PyDREL(n, burn_in, length, seed0 + c, reproducible=True, wishart="bartlett",
                        block_missing=blocks, verbose=False)
        start = time.process_time()
        mu, cov = engine.sample(obs, cm, left, right)
        cpu += time.process_time() - start
        mus.append(mu)
        covs.append(unpack_covariances(cov, n))
    ess, name = slowest(parameters(np.array(mus), np.array(covs)))
    return {"ess": ess, "slowest": name, "kept": CHAINS * (length - burn_in), "sweeps": CHAINS * length,
            "cpu": cpu}


def run_airports(blocks, lengths, seed):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    import nyc_airports as job
    import drelmodel

    record = job.load_record()
    train = record[record.index < job.FIRST_TEST_HOUR]
    burn_in, length = lengths
    model = drelmodel.Model(left=job.per_column(job.LEFT), right=job.per_column(job.RIGHT),
                            transform=job.per_column(job.TRANSFORM), burn_in=burn_in, chain_length=length,
                            chains=CHAINS, seed=seed, block_missing=blocks)
    start = time.process_time()
    model.fit(train)
    cpu = time.process_time() - start
    samples = [engine.get_samples() for engine in model.engines]
    ess, name = slowest(parameters(np.array([mu for mu, _ in samples]),
                                   np.array([unpack_covariances(cov, len(model.names)) for _, cov in samples]),
                                   list(model.names)))
    return {"ess": ess, "slowest": name, "kept": CHAINS * (length - burn_in), "sweeps": CHAINS * length,
            "cpu": cpu}


def figures(label, one_at_a_time, blocks):
    row = {"label": label}
    for key, r in (("one_at_a_time", one_at_a_time), ("blocks", blocks)):
        row[key] = dict(r, ess_per_sweep=r["ess"] / r["kept"], ms_per_sweep=1e3 * r["cpu"] / r["sweeps"],
                        ess_per_s=r["ess"] / (r["cpu"] * r["kept"] / r["sweeps"]))
    row["ess_per_sweep_ratio"] = row["blocks"]["ess_per_sweep"] / row["one_at_a_time"]["ess_per_sweep"]
    row["cost_ratio"] = row["blocks"]["ms_per_sweep"] / row["one_at_a_time"]["ms_per_sweep"]
    row["ess_per_s_ratio"] = row["blocks"]["ess_per_s"] / row["one_at_a_time"]["ess_per_s"]
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter chains (smoke test)")
    parser.add_argument("--airports", action="store_true", help="also the airports job's Model")
    parser.add_argument("--airports-lengths", nargs=2, type=int, default=[300, 1500], metavar=("BURN_IN", "LENGTH"),
                        help="burn-in and chain length of the airports Model's chains (both settings)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    lengths = QUICK_LENGTHS if args.quick else LENGTHS
    print(f"load average at start: {os.getloadavg()[0]:.2f}")
    rows = []
    for k, (label, high) in enumerate((("missing at random", False), ("missing where a third is high", True))):
        data = airports_structure(high)
        rows.append(figures(f"simulation, {label}", *(run_engine(data, b, lengths[b], 100 * k) for b in (False, True))))
    if args.airports:
        airports = tuple(args.airports_lengths)
        rows.append(figures("airports job's Model (moves on)", *(run_airports(b, airports, 2013) for b in (False, True))))
    print(f"load average at end: {os.getloadavg()[0]:.2f}\n")
    print(" | ".join(("data", "ESS/sweep one at a time", "ESS/sweep blocks", "ratio", "ms/sweep one at a time",
                      "ms/sweep blocks", "cost", "ESS/s ratio", "slowest (one at a time; blocks)")))
    for r in rows:
        a, b = r["one_at_a_time"], r["blocks"]
        print(" | ".join([r["label"], f"{a['ess_per_sweep']:.4g}", f"{b['ess_per_sweep']:.3g}",
                          f"{r['ess_per_sweep_ratio']:.0f}", f"{a['ms_per_sweep']:.3f}", f"{b['ms_per_sweep']:.3f}",
                          f"{r['cost_ratio']:.2f}", f"{r['ess_per_s_ratio']:.0f}", f"{a['slowest']}; {b['slowest']}"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
