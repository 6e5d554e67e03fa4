#!/usr/bin/env python3
"""Generate examples/data/winter_precip.csv, a synthetic but realistic record
of daily winter precipitation at one site with two forecast predictors.

The record is made from a latent daily "wetness" state with day-to-day
persistence (an AR(1) process).  From it come:

* the observed precipitation: its square root is a linear function of the
  state; days whose latent value is at or below 0 are dry;
* a weather model's precipitation forecast: square root of the amount
  correlated with the state, with its own forecast error;
* the same model's daily mean 2 m relative humidity: correlated with the
  state, with an error that shares part of the precipitation error.

The values are then recorded the way real data are: amounts to 0.1 mm
(dry days as 0.0 and flagged left-censored), humidity to 0.1 % and capped at
100 % (flagged right-censored), a few gauge outages and failed model runs
(flagged missing, value "NA").

Usage:  python examples/make_data.py [--output PATH]
The seed is fixed, so the output is the same on every run.
"""

import argparse
import datetime
from pathlib import Path

import numpy as np

OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED = 1, 2, 3, 4

SEED = 20190101
WINTERS = (2018, 2019, 2020)           # December of these years to February after
PERSISTENCE = 0.45                     # lag-1 autocorrelation of the wetness state

# Square root of observed precipitation (sqrt mm) = OBS_MEAN + OBS_SCALE * state
OBS_MEAN, OBS_SCALE = -0.15, 1.7
# Square root of forecast precipitation: mean, scale, correlation with the state
NWP_PRECIP_MEAN, NWP_PRECIP_SCALE, NWP_PRECIP_SKILL = -0.05, 1.45, 0.80
# Relative humidity (%): mean, scale, correlation with the state
NWP_RH_MEAN, NWP_RH_SCALE, NWP_RH_SKILL = 84.0, 8.5, 0.60
# Correlation between the two forecast errors
NWP_ERROR_CORRELATION = 0.4

GAUGE_OUTAGE_LENGTHS = (6, 4, 8)       # days in each multi-day outage
GAUGE_SINGLE_DAYS_MISSING = 4
NWP_RUNS_MISSING = 5

DEFAULT_OUTPUT = Path(__file__).resolve().parent / "data" / "winter_precip.csv"

HEADER_COMMENT = """\
# Synthetic daily winter precipitation at one site, with weather model forecasts.
# Made by examples/make_data.py (fixed seed); see data/README.md for details.
# Columns: date; then for each variable a value and a flag.
#   nwp_precip_mm  forecast 24 h precipitation (mm), 0.0 = no precipitation
#   nwp_rh_pct     forecast daily mean 2 m relative humidity (%)
#   obs_precip_mm  measured 24 h precipitation (mm), 0.0 = dry day
# Flags: 1 observed, 2 left-censored (value 0.0: true amount at or below 0),
#        3 missing (value NA), 4 right-censored (value 100.0: humidity capped).
"""


def winter_dates(winters):
    """Every day from 1 December to the end of February, for each winter."""
    seasons = []
    for year in winters:
        day, end = datetime.date(year, 12, 1), datetime.date(year + 1, 3, 1)
        days = []
        while day < end:
            days.append(day)
            day += datetime.timedelta(days=1)
        seasons.append(days)
    return seasons


def wetness_state(rng, length):
    """Standard normal AR(1) series, started in its stationary distribution."""
    state = np.empty(length)
    state[0] = rng.standard_normal()
    innovation_scale = np.sqrt(1.0 - PERSISTENCE ** 2)
    for t in range(1, length):
        state[t] = PERSISTENCE * state[t - 1] + innovation_scale * rng.standard_normal()
    return state


def correlated_errors(rng, length):
    """Two standard normal error series with correlation NWP_ERROR_CORRELATION."""
    e1 = rng.standard_normal(length)
    e2 = (NWP_ERROR_CORRELATION * e1
          + np.sqrt(1.0 - NWP_ERROR_CORRELATION ** 2) * rng.standard_normal(length))
    return e1, e2


def record_amount(sqrt_amount):
    """Amounts as reported: 0.0 on dry days, else to 0.1 mm, at least 0.1 mm."""
    wet = sqrt_amount > 0.0
    amount = np.where(wet, np.maximum(np.round(np.maximum(sqrt_amount, 0.0) ** 2, 1), 0.1), 0.0)
    flags = np.where(wet, OBSERVED, LEFTCENSORED)
    return amount, flags


def record_humidity(rh):
    """Humidity to 0.1 %, capped at 100 % (capped days are right-censored)."""
    value = np.minimum(np.round(rh, 1), 100.0)
    flags = np.where(value >= 100.0, RIGHTCENSORED, OBSERVED)
    return value, flags


def missing_days(rng, length, block_lengths, single_days):
    """Mask of days lost to multi-day outages plus a few isolated days."""
    mask = np.zeros(length, dtype=bool)
    for block in block_lengths:
        start = rng.integers(0, length - block)
        mask[start:start + block] = True
    free = np.flatnonzero(~mask)
    mask[rng.choice(free, size=single_days, replace=False)] = True
    return mask


def make_record(rng):
    """Dates, values and flags of the three variables."""
    seasons = winter_dates(WINTERS)
    dates = [day for days in seasons for day in days]
    state = np.concatenate([wetness_state(rng, len(days)) for days in seasons])
    n = state.size

    e_precip, e_rh = correlated_errors(rng, n)
    obs_sqrt = OBS_MEAN + OBS_SCALE * state
    nwp_sqrt = NWP_PRECIP_MEAN + NWP_PRECIP_SCALE * (
        NWP_PRECIP_SKILL * state + np.sqrt(1.0 - NWP_PRECIP_SKILL ** 2) * e_precip)
    nwp_rh = NWP_RH_MEAN + NWP_RH_SCALE * (
        NWP_RH_SKILL * state + np.sqrt(1.0 - NWP_RH_SKILL ** 2) * e_rh)

    columns = {}
    columns["nwp_precip_mm"] = record_amount(nwp_sqrt)
    columns["nwp_rh_pct"] = record_humidity(nwp_rh)
    columns["obs_precip_mm"] = record_amount(obs_sqrt)

    gauge_out = missing_days(rng, n, GAUGE_OUTAGE_LENGTHS, GAUGE_SINGLE_DAYS_MISSING)
    model_out = np.zeros(n, dtype=bool)
    model_out[rng.choice(np.flatnonzero(~gauge_out), NWP_RUNS_MISSING, replace=False)] = True
    for name, mask in (("obs_precip_mm", gauge_out), ("nwp_precip_mm", model_out),
                       ("nwp_rh_pct", model_out)):
        value, flags = columns[name]
        value = np.where(mask, np.nan, value)
        flags = np.where(mask, MISSING, flags)
        columns[name] = (value, flags)
    return dates, columns


def write_csv(path, dates, columns):
    path.parent.mkdir(parents=True, exist_ok=True)
    names = list(columns)
    header = ["date"] + [part for name in names for part in (name, name.rsplit("_", 1)[0] + "_flag")]
    with open(path, "w", newline="\n") as out:
        out.write(HEADER_COMMENT)
        out.write(",".join(header) + "\n")
        for t, day in enumerate(dates):
            fields = [day.isoformat()]
            for name in names:
                value, flags = columns[name]
                fields.append("NA" if np.isnan(value[t]) else f"{value[t]:.1f}")
                fields.append(str(int(flags[t])))
            out.write(",".join(fields) + "\n")


def describe(dates, columns):
    print(f"{len(dates)} days, {dates[0]} to {dates[-1]}")
    for name, (value, flags) in columns.items():
        n = flags.size
        shares = ", ".join(f"{label} {np.mean(flags == code):.1%}"
                           for label, code in (("observed", OBSERVED), ("left-censored", LEFTCENSORED),
                                               ("missing", MISSING), ("right-censored", RIGHTCENSORED)))
        print(f"  {name:14s} n={n}: {shares}; mean of available values {np.nanmean(value):.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT,
                        help="CSV file to write (default: %(default)s)")
    args = parser.parse_args()
    rng = np.random.default_rng(SEED)
    dates, columns = make_record(rng)
    write_csv(args.output, dates, columns)
    describe(dates, columns)
    print(f"written to {args.output}")


if __name__ == "__main__":
    main()
