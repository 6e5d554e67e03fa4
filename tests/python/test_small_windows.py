"""Small windows of a censored variable: 30 days of rain (square root, left-censored at 0)
with few wet days, beside forecasts of it. Each window either has a posterior and fits,
or has none and is refused before the fit, naming the variable and the count of its
observed values (see check_proper for the conditions)."""

import re

import numpy as np
import pandas as pd
import pytest

from drelmodel import Model
from drelmodel._checks import engine_failure

T = 30


def window(wet, forecasts=1, separated=False, seed=0):
    """Rain on the days `wet` (the rest dry) and `forecasts` columns of forecasts of it.
    With `separated` the first forecast is the square root of the rain on wet days and
    below -1 on dry ones, so a linear function of it meets every wet day and lies below 0
    on every dry one; otherwise the forecasts are noisy, the wet days' in the middle of the
    dry days' range."""
    rng = np.random.default_rng(seed)
    rain = np.zeros(T)
    rain[wet] = 0.5 + rng.gamma(2.0, 1.0, len(wet))
    noise = rng.normal(size=(T, forecasts))
    fc = noise.copy()
    if separated:
        fc[:, 0] = np.where(rain > 0, np.sqrt(rain), -1.0 - np.abs(noise[:, 0]))
    frame = pd.DataFrame(fc, columns=[f"fc{i}" for i in range(forecasts)],
                         index=pd.date_range("2021-01-01", periods=T, name="day"))
    frame.insert(0, "rain", rain)
    return frame


FITS = None
NO_SPREAD_ABOVE = "at least two are needed, or nothing bounds its spread from above"
SEPARATED = ("a linear function of the other variables passes through each of its observed values and lies "
             "below its left threshold wherever it is censored, so nothing bounds its spread from below")

WINDOWS = [
    # id, data, extra thresholds, expected refusal (None: fits)
    ("two observed", window([10, 17]), {}, FITS),
    ("two observed, separated by a forecast", window([10, 17], separated=True), {},
     "has 2 observed values (28 censored, 0 missing): " + SEPARATED),
    ("three observed", window([3, 10, 17]), {}, FITS),
    ("three observed, separated by four forecasts", window([3, 10, 17], 4, separated=True), {},
     "has 3 observed values (27 censored, 0 missing): " + SEPARATED),
    ("four observed", window([3, 10, 17, 25]), {}, FITS),
    ("four observed, separated by four forecasts", window([3, 10, 17, 25], 4, separated=True), {},
     "has 4 observed values (26 censored, 0 missing): " + SEPARATED),
    ("all censored", window([]), {}, "has no observed value: every value is censored on the same side"),
    ("all censored, on both sides", window([3, 10, 17]), {"right": {"rain": 0.1}},
     "has 0 observed values (30 censored, 0 missing): " + NO_SPREAD_ABOVE),
    ("one observed", window([10]), {}, "has 1 observed value (29 censored, 0 missing): " + NO_SPREAD_ABOVE),
]


@pytest.mark.parametrize("data, thresholds, refusal", [row[1:] for row in WINDOWS], ids=[row[0] for row in WINDOWS])
def test_a_small_window_fits_or_is_refused_with_its_reason(data, thresholds, refusal):
    model = Model(left={"rain": 0.0}, transform={"rain": "sqrt"}, burn_in=200, chain_length=700, chains=2,
                  seed=5, **thresholds)
    if refusal is FITS:
        summary = model.fit(data).summary()
        assert np.isfinite(summary[["mean", "sd"]].to_numpy()).all()
        return
    with pytest.raises(ValueError, match="^variable 'rain' " + re.escape(refusal)):
        model.fit(data)


@pytest.mark.parametrize("engine_message, plain", [
    ("could not find a positive definite V. Exiting", "no positive definite covariance in ten draws"),
    ("The covariance draw is numerically singular", "a numerically singular covariance draw"),
])
def test_an_engine_failure_reads_without_the_engine_exit(engine_message, plain):
    message = str(engine_failure(("a", "b"), RuntimeError(engine_message)))
    assert message.startswith(f"the fit of 'a', 'b' failed ({plain}): ") and "Exiting" not in message
