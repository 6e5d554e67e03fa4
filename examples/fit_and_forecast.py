#!/usr/bin/env python3
"""Fit the joint normal model to daily winter precipitation and forecast one day.

Three variables, in this order: the weather model's precipitation forecast
(sqrt mm, left-censored at 0), its relative humidity forecast (%, right-censored
at 100) and the measured precipitation (sqrt mm, left-censored at 0; a dry day
means the latent value is at or below 0).  The data are data/winter_precip.csv;
see data/README.md.

The script prints a summary of the kept parameter samples, then the forecast
distribution of the measured precipitation for a new day, given the two model
forecasts, beside the fitted model's climatology. With --date the case is a
day of the data set instead: that day is left out of the fit, its two model
forecasts are the predictors, and its measured precipitation (if the gauge
recorded it) is shown beside the forecast. With --plot the forecast and the
climatology are drawn as distribution functions in mm into a PNG file
(needs matplotlib).

    python examples/fit_and_forecast.py [--nwp-precip MM] [--nwp-rh PCT]
                                        [--date YYYY-MM-DD] [--plot PNG]
"""

import argparse
import csv
import importlib.util
import sys
from pathlib import Path

import numpy as np

try:
    import drelmodel  # noqa: F401
except ImportError:  # not installed: use an in-place build of this checkout
    sys.path.append(str(Path(__file__).resolve().parents[1]))
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, PyDREL, unpack_covariances  # noqa: E402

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
    """Values (variables x days, model scale), int32 flags and the dates (str)
    from the CSV file.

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
    dates = [r["date"] for r in records]
    return np.ascontiguousarray(obs), np.ascontiguousarray(flags), dates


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


def day_case(obs, flags, day):
    """Predictor values and flags of day `day` of the data (as they were
    recorded, missing ones included); the measured precipitation is MISSING.
    Also returns the measured amount in mm, or None if the gauge was out."""
    values = obs[:, day].copy()
    pcm = flags[:, day].copy()
    observed_mm = None if pcm[PREDICTAND] == MISSING else float(values[PREDICTAND]) ** 2
    values[PREDICTAND] = 0.0
    pcm[PREDICTAND] = MISSING
    return values, pcm, observed_mm


def precipitation_quantiles(sqrt_samples):
    """Quantiles in mm of latent sqrt-mm samples (latent values <= 0 are dry: 0 mm)."""
    return np.maximum(np.quantile(sqrt_samples, QUANTILES), 0.0) ** 2


def probability_of_precipitation(sqrt_samples):
    return np.mean(sqrt_samples > 0.0)


def describe_case(predictors, pcm):
    """'model forecasts: precip 4.0 mm, RH 92.0 %', with 'missing' where missing."""
    precip = "missing" if pcm[0] == MISSING else f"{predictors[0] ** 2:.1f} mm"
    rh = "missing" if pcm[1] == MISSING else f"{predictors[1]:.1f} %"
    return f"model forecasts: precip {precip}, RH {rh}"


def describe_amount(mm):
    return "dry (0 mm)" if mm == 0.0 else f"{mm:.1f} mm"


def print_forecast(forecast, climatology, case, observed_mm=None):
    print(f"\nMeasured precipitation for {case} ({forecast.shape[0]} forecast samples)")
    print(f"{'':12s}{'forecast':>10s}{'climatology':>13s}")
    for q, f, c in zip(QUANTILES, precipitation_quantiles(forecast),
                       precipitation_quantiles(climatology)):
        print(f"{f'{q:.0%} (mm)':12s}{f:10.1f}{c:13.1f}")
    print(f"{'P(precip>0)':12s}{probability_of_precipitation(forecast):10.2f}"
          f"{probability_of_precipitation(climatology):13.2f}")
    if observed_mm is not None:
        print(f"{'measured':12s}{describe_amount(observed_mm):>10s}")


def ecdf(values):
    """x and y of the empirical distribution function, as steps from (0, 0)."""
    x = np.sort(values)
    y = np.arange(1, x.size + 1) / x.size
    return np.concatenate(([0.0], x)), np.concatenate(([0.0], y))


def plot_forecast(path, forecast, climatology, title, observed_mm=None):
    """Writes the picture of `forecast_figure` to the PNG file `path`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = forecast_figure(forecast, climatology, title, observed_mm)
    fig.savefig(path, format="png")
    plt.close(fig)


def forecast_figure(forecast, climatology, title, observed_mm=None):
    """Distribution functions of the forecast and the climatology of the
    measured precipitation in mm (the jump at 0 is the chance of a dry day),
    with the measured amount of the day when there is one."""
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.8), dpi=110)
    for samples, label, colour in ((climatology, "climatology", "tab:gray"),
                                   (forecast, "forecast", "tab:blue")):
        x, y = ecdf(np.maximum(samples, 0.0) ** 2)
        ax.step(x, y, where="post", color=colour, linewidth=2,
                label=f"{label} (P(precip>0) = {probability_of_precipitation(samples):.2f})")
    if observed_mm is not None:
        ax.axvline(observed_mm, color="tab:red", linestyle="--", linewidth=1.5,
                   label=f"measured: {describe_amount(observed_mm)}")
    upper = max(np.quantile(np.maximum(s, 0.0) ** 2, 0.99) for s in (forecast, climatology))
    ax.set_xlim(-0.02 * upper, 1.05 * max(upper, observed_mm or 0.0, 1.0))
    ax.set_ylim(0.0, 1.02)
    ax.set_xlabel("measured 24 h precipitation (mm)")
    ax.set_ylabel("probability of at most this amount")
    ax.set_title(title, fontsize=11)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    return fig


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=DATA_FILE, help="CSV file (default: %(default)s)")
    parser.add_argument("--burn-in", type=int, default=500)
    parser.add_argument("--chain-length", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--nwp-precip", type=float, default=4.0, help="model precipitation forecast, mm")
    parser.add_argument("--nwp-rh", type=float, default=92.0, help="model relative humidity forecast, %%")
    parser.add_argument("--date", help="forecast this day of the data set (YYYY-MM-DD) instead, "
                        "leaving it out of the fit; overrides --nwp-precip and --nwp-rh")
    parser.add_argument("--plot", type=Path, metavar="PNG",
                        help="write a picture of the forecast and the climatology to this PNG file")
    args = parser.parse_args()
    if args.burn_in < 0 or args.chain_length <= 2 * args.burn_in:
        parser.error("--chain-length must exceed twice --burn-in")
    if args.plot is not None and importlib.util.find_spec("matplotlib") is None:
        parser.error("--plot needs matplotlib: pip install matplotlib (or drelmodel[plot])")

    obs, flags, dates = load_data(args.data)
    observed_mm = None
    if args.date is not None:
        if args.date not in dates:
            parser.error(f"--date {args.date} is not in {args.data} ({dates[0]} to {dates[-1]})")
        day = dates.index(args.date)
        predictors, pcm, observed_mm = day_case(obs, flags, day)
        obs, flags = np.delete(obs, day, axis=1), np.delete(flags, day, axis=1)
        case = f"{args.date} ({describe_case(predictors, pcm)})"
    else:
        predictors, pcm = new_case(args.nwp_precip, args.nwp_rh)
        case = f"a day with {describe_case(predictors, pcm)}"
    print(f"{obs.shape[1]} days; measured precipitation: "
          f"{np.mean(flags[PREDICTAND] == LEFTCENSORED):.0%} dry, "
          f"{np.mean(flags[PREDICTAND] == MISSING):.0%} missing")
    model, mu, cov = fit(obs, flags, args.burn_in, args.chain_length, args.seed)
    summarise_parameters(mu, cov)

    left, right = censoring_thresholds()
    forecast = np.asarray(model.forecast(predictors, pcm, left, right))[:, PREDICTAND]
    climatology = np.asarray(model.gen_climatology())[:, PREDICTAND]
    print_forecast(forecast, climatology, case, observed_mm)
    if args.plot is not None:
        plot_forecast(args.plot, forecast, climatology,
                      f"Measured precipitation for {case}", observed_mm)
        print(f"\nPicture written to {args.plot}")


if __name__ == "__main__":
    main()
