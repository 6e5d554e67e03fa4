#!/usr/bin/env python3
"""Benchmark of the labelled Model on the RainIbk record, beside its peer.

1. The peer a forecaster would use instead on this record: a heteroscedastic
   censored normal regression of the square root of the observed amount,
   left-censored at 0, with its location linear in the square root of the
   ensemble mean and the logarithm of its scale linear in the logarithm of
   the square root of the ensemble spread, fitted by maximum likelihood
   (scipy.optimize, BFGS) on the same training years. Its forecast of each
   verified day is the censored normal's quantiles at (k - 1/2) / M, k = 1..M,
   mapped to mm; the CRPS (scoringrules' crps_ensemble) of the model, the
   peer, the raw ensemble and the climatology is reported on the same days.
2. Chains in parallel: the wall time of Model.fit with 2 chains on 2 threads
   over the time with 1 chain (best of 5 alternating rounds, the same data
   and settings); well under 2 means the chains run in parallel. On a machine shared
   with other jobs the ratio suffers; the process's CPU time over its wall
   time during the fit (above 1 only if the chains overlap) and the load
   average are printed beside it.

The models print nothing (Model's verbose is False by default), so only the
figures are printed.

Usage: python bench/bench_model.py [--quick] [--json PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import rainibk  # noqa: E402

import drelmodel  # noqa: E402


def time_fits(train, settings, rounds):
    """{chains: (wall seconds, process CPU seconds)} of the fastest of
    `rounds` fits with 1 and with 2 chains, taken in alternating rounds so
    that a passing disturbance spoils one round of each, not all of one.
    CPU over wall above 1 means the chains ran at the same time."""
    best = {1: (np.inf, np.inf), 2: (np.inf, np.inf)}
    for _ in range(rounds):
        for chains in best:
            model = drelmodel.Model(**dict(settings, chains=chains))
            wall, cpu = time.perf_counter(), time.process_time()
            model.fit(train)
            best[chains] = min(best[chains], (time.perf_counter() - wall, time.process_time() - cpu))
    return best


def main():
    parser = argparse.ArgumentParser(description="Model on RainIbk beside its peer")
    parser.add_argument("--quick", action="store_true", help="shorter chains, one round")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    settings = dict(rainibk.SETTINGS)
    if args.quick:
        settings.update(burn_in=200, chain_length=800)
    rounds = 1 if args.quick else 5

    variables, members = rainibk.load_record()
    train, test = rainibk.split(variables, "2010-01-01")
    _, test_members = rainibk.split(members, "2010-01-01")
    verification = drelmodel.Model(**settings).fit(train).verify(test, "rain")
    peer = rainibk.fit_peer(train)
    params = np.concatenate([peer.location, peer.log_scale])
    figures = {
        "days": len(test),
        "crps_model": verification.crps,
        "crps_peer": float(rainibk.peer_crps(rainibk.peer_members(peer, test), test).mean()),
        "crps_raw_ensemble": float(rainibk.ensemble_crps(test.rain, test_members).mean()),
        "crps_climatology": verification.crps_climatology,
        "peer_params": params.tolist(),
    }
    print(f"RainIbk, {len(train)} training days, {len(test)} verified days "
          f"({test.index[0]:%Y-%m-%d} to {test.index[-1]:%Y-%m-%d}); mean CRPS (mm):")
    for key, label in (("crps_model", "drelmodel Model"), ("crps_peer", "censored normal regression (peer)"),
                       ("crps_raw_ensemble", "raw ensemble"), ("crps_climatology", "climatology")):
        print(f"  {label:36s} {figures[key]:.3f}")
    print(f"  peer: location {params[0]:.3f} + {params[1]:.3f} sqrt(ensmean), "
          f"log scale {params[2]:.3f} + {params[3]:.3f} log sqrt(spread)")

    timings = time_fits(train, settings, rounds)
    (one, one_cpu), (two, two_cpu) = timings[1], timings[2]
    figures.update(fit_seconds_one_chain=one, fit_seconds_two_chains=two, two_over_one=two / one,
                   cpu_over_wall_one_chain=one_cpu / one, cpu_over_wall_two_chains=two_cpu / two,
                   load_average=os.getloadavg())
    print(f"Model.fit wall time (best of {rounds}): 1 chain {one:.2f} s, 2 chains on 2 threads "
          f"{two:.2f} s, ratio {two / one:.2f} (2 would be no parallelism); CPU time over wall time "
          f"{one_cpu / one:.2f} and {two_cpu / two:.2f}; load average {os.getloadavg()[0]:.1f}")
    if args.json:
        Path(args.json).write_text(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
