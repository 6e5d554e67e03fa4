#!/usr/bin/env python3
"""Fit the joint normal model to daily winter precipitation and forecast one day.

Three variables, in this order: the weather model's precipitation forecast
(sqrt mm, left-censored at 0), its relative humidity forecast (%, right-censored
at 100) and the measured precipitation (sqrt mm, left-censored at 0; a dry day
means the latent value is at or below 0).  The data are data/winter_precip.csv;
see data/README.md.

The script prints a summary of the kept parameter samples, then the forecast
distribution of the measured precipitation for a new day, given the two model
forecasts, beside the fitted model's climatology.

    python examples/fit_and_forecast.py [--nwp-precip MM] [--nwp-rh PCT]
"""

import argparse
import csv
import sys
from pathlib import Path

import numpy as np

try:
    from drelmodel.pydrel import PyDREL
except ImportError:  # not installed: use an in-place build of this checkout
    sys.path.append(str(Path(__file__).resolve().parents[1]))
    from drelmodel.pydrel import PyDREL

OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED = 1, 2, 3, 4

DATA_FILE = Path(__file__).resolve().parent / "data" / "winter_precip.csv"

# value column, flag column, label, transform to the model scale,
# left and right censoring thresholds on the model scale
VARIABLES = (
    ("nwp_precip_mm", "nwp_precip_flag", "model precip (sqrt mm)", np.sqrt, 0.0, np.inf),
    ("nwp_rh_pct", "nwp_rh_flag", "model RH (%)", np.asarray, -np.inf, 100.0),
    ("obs_precip_mm", "obs_precip_flag", "observed precip (sqrt mm)", np.sqrt, 0.0, np.inf),
)
PREDICTAND = 2
QUANTILES = (0.05, 0.25, 0.50, 0.75, 0.95)


def censoring_thresholds():
    left = np.array([v[4] for v in VARIABLES], dtype=np.float64)
    right = np.array([v[5] for v in VARIABLES], dtype=np.float64)
    return left, right


def load_data(path):
    """Values (variables x days, model scale) and int32 flags from the CSV file.

    Missing values hold 0.0: the model ignores any value flagged MISSING.
    """
    with open(path, newline="") as f:
        records = list(csv.DictReader(line for line in f if not line.startswith("#")))
    obs = np.zeros((len(VARIABLES), len(records)), dtype=np.float64)
    flags = np.zeros((len(VARIABLES), len(records)), dtype=np.int32)
    for v, (value_col, flag_col, _, transform, _, _) in enumerate(VARIABLES):
        flags[v] = [int(r[flag_col]) for r in records]
        raw = np.array([float("nan") if r[value_col] == "NA" else float(r[value_col]) for r in records])
        present = flags[v] != MISSING
        obs[v, present] = transform(raw[present])
    return np.ascontiguousarray(obs), np.ascontiguousarray(flags)


def unpack_covariances(packed, n):
    """(samples, n(n+1)/2) upper triangles, row by row -> (samples, n, n)."""
    packed = np.asarray(packed)
    rows, cols = np.triu_indices(n)
    cov = np.empty((packed.shape[0], n, n))
    cov[:, rows, cols] = packed
    cov[:, cols, rows] = packed
    return cov


def fit(obs, flags, burn_in, chain_length, seed):
    """Run the Gibbs sampler; return the model, kept means and covariance matrices."""
    left, right = censoring_thresholds()
    model = PyDREL(len(VARIABLES), burn_in, chain_length, seed)
    mu, packed_cov = model.sample(obs, flags, left, right)
    return model, np.asarray(mu), unpack_covariances(packed_cov, len(VARIABLES))


def summarise_parameters(mu, cov):
    """Posterior mean and 5/95 % quantiles of means, standard deviations, correlations."""
    sd = np.sqrt(np.einsum("sii->si", cov))
    labels = [v[2] for v in VARIABLES]
    lines = [("mean  " + labels[i], mu[:, i]) for i in range(len(labels))]
    lines += [("sd    " + labels[i], sd[:, i]) for i in range(len(labels))]
    for i, j in zip(*np.triu_indices(len(labels), 1)):
        corr = cov[:, i, j] / (sd[:, i] * sd[:, j])
        lines.append((f"corr  {labels[i].split(' (')[0]} / {labels[j].split(' (')[0]}", corr))
    print(f"\nKept parameter samples: {mu.shape[0]}")
    print(f"{'':46s}{'mean':>9s}{'5%':>9s}{'95%':>9s}")
    for name, samples in lines:
        q05, q95 = np.quantile(samples, [0.05, 0.95])
        print(f"{name:46s}{samples.mean():9.3f}{q05:9.3f}{q95:9.3f}")


def new_case(nwp_precip_mm, nwp_rh_pct):
    """Predictor values and flags of one day; the measured precipitation is MISSING."""
    left, right = censoring_thresholds()
    values = np.array([np.sqrt(nwp_precip_mm), nwp_rh_pct, 0.0], dtype=np.float64)
    flags = np.full(len(VARIABLES), OBSERVED, dtype=np.int32)
    flags[values <= left] = LEFTCENSORED
    flags[values >= right] = RIGHTCENSORED
    values = np.clip(values, left, right)
    flags[PREDICTAND] = MISSING
    return values, flags


def precipitation_quantiles(sqrt_samples):
    """Quantiles in mm of latent sqrt-mm samples (latent values <= 0 are dry: 0 mm)."""
    return np.maximum(np.quantile(sqrt_samples, QUANTILES), 0.0) ** 2


def probability_of_precipitation(sqrt_samples):
    return np.mean(sqrt_samples > 0.0)


def print_forecast(forecast, climatology, nwp_precip_mm, nwp_rh_pct):
    print(f"\nMeasured precipitation for a day with model forecasts "
          f"{nwp_precip_mm:g} mm and {nwp_rh_pct:g} % RH "
          f"({forecast.shape[0]} forecast samples)")
    print(f"{'':12s}{'forecast':>10s}{'climatology':>13s}")
    for q, f, c in zip(QUANTILES, precipitation_quantiles(forecast),
                       precipitation_quantiles(climatology)):
        print(f"{f'{q:.0%} (mm)':12s}{f:10.1f}{c:13.1f}")
    print(f"{'P(precip>0)':12s}{probability_of_precipitation(forecast):10.2f}"
          f"{probability_of_precipitation(climatology):13.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DATA_FILE, help="CSV file (default: %(default)s)")
    parser.add_argument("--burn-in", type=int, default=500)
    parser.add_argument("--chain-length", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--nwp-precip", type=float, default=4.0, help="model precipitation forecast, mm")
    parser.add_argument("--nwp-rh", type=float, default=92.0, help="model relative humidity forecast, %%")
    args = parser.parse_args()
    if args.burn_in < 0 or args.chain_length <= 2 * args.burn_in:
        parser.error("--chain-length must exceed twice --burn-in")

    obs, flags = load_data(args.data)
    print(f"{obs.shape[1]} days; measured precipitation: "
          f"{np.mean(flags[PREDICTAND] == LEFTCENSORED):.0%} dry, "
          f"{np.mean(flags[PREDICTAND] == MISSING):.0%} missing")
    model, mu, cov = fit(obs, flags, args.burn_in, args.chain_length, args.seed)
    summarise_parameters(mu, cov)

    left, right = censoring_thresholds()
    predictors, pcm = new_case(args.nwp_precip, args.nwp_rh)
    forecast = np.asarray(model.forecast(predictors, pcm, left, right))[:, PREDICTAND]
    climatology = np.asarray(model.gen_climatology())[:, PREDICTAND]
    print_forecast(forecast, climatology, args.nwp_precip, args.nwp_rh)


if __name__ == "__main__":
    main()
