#!/usr/bin/env python3
"""The peak memory of a verification against the forecast draws it keeps.

`Model.verify` keeps its forecast draws (cases x draws x targets doubles, in
``forecasts``); everything else it needs on the way (the draws on the model
scale, sorted copies, exceedance indicators, scoringrules' work arrays) is
taken in chunks of cases. Each configuration runs once in a fresh
interpreter: a Model of rain (censored at 0, square-root transform) and its
forecast, 4 chains of 1,000 kept draws each, fitted on 2,000 days; then the
kernel's high-water mark of the resident size is reset (after a verification
of five days, which imports what verifying needs) and one verification of
4,017 days (threshold 1 mm) taken, with and without log scores; its peak
above the resident size before it is the figure, beside the bytes of the
draws it keeps. Goal: a peak at most twice the draws kept. The log score is
the predictive density over all kept samples whatever `draws=` says: its
blocks of work (`drelmodel._densities.BLOCK_ELEMENTS` doubles, one on each
core) do not shrink with the draws.

Usage: python bench/bench_verify_memory.py [--quick] [--json PATH]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_many import THREAD_VARS  # noqa: E402,F401  (one thread per process for BLAS and OpenMP)
from bench_modelset import reset_peak, status_mib  # noqa: E402

MIB = 2.0 ** 20
CASES, DAYS = 4017, 2000
SETTINGS = dict(left={"rain": 0.0, "fc": 0.0}, transform={"rain": "sqrt", "fc": "sqrt"},
                burn_in=500, chain_length=2000, chains=4, seed=1)


def record(days: int, seed: int):
    """Rain (about a third of the days dry) and a forecast of it."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    x = rng.multivariate_normal([0.6, 0.6], [[1.0, 0.7], [0.7, 1.0]], size=days)
    return pd.DataFrame({"rain": np.maximum(x[:, 0], 0.0) ** 2, "fc": np.maximum(x[:, 1], 0.0) ** 2},
                        index=pd.date_range("1970-01-01", periods=days, name="date"))


def child(draws: int, cases: int, log_score: int) -> None:
    """One verification in this fresh interpreter, printed as JSON: its
    peak above the resident size before it and the bytes of its draws, MiB."""
    from drelmodel import Model

    model = Model(**SETTINGS).fit(record(DAYS, 1))
    test = record(cases, 2)
    model.verify(test[:5], "rain", seed=3, thresholds={"rain": [1.0]})    # the modules it imports
    base = reset_peak()
    result = model.verify(test, "rain", seed=3, thresholds={"rain": [1.0]}, draws=draws or None,
                          log_score=bool(log_score))
    peak = status_mib("VmHWM") - base
    print(json.dumps({"draws": result.forecasts.sizes["draw"], "kept_mib": result.forecasts.nbytes / MIB,
                      "peak_mib": peak, "crps": result.crps}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the cases")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    cases = CASES // 10 if args.quick else CASES
    print(f"Model.verify of {cases} cases of one target (peak resident size above the start, one run each)")
    print(f"{'draws a case':>13s} {'log score':>10s} {'draws kept MiB':>15s} {'peak MiB':>9s} {'peak / kept':>12s}")
    rows = []
    for draws, log_score in ((0, 1), (0, 0), (1000, 1), (1000, 0), (250, 0)):
        text = subprocess.run([sys.executable, __file__, "--child", str(draws), str(cases), str(log_score)],
                              capture_output=True, text=True, check=True).stdout
        row = dict(json.loads(text.strip().splitlines()[-1]), log_score=bool(log_score))
        rows.append(row)
        print(f"{row['draws']:13d} {'yes' if log_score else 'no':>10s} {row['kept_mib']:15.1f} "
              f"{row['peak_mib']:9.1f} {row['peak_mib'] / row['kept_mib']:12.2f}", flush=True)
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()
