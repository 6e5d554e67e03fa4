"""A set says which members did not converge: its diagnostics are each
member's own largest r_hat and smallest effective sizes (ArviZ's, through
Model.summary), fit, rolling and backtest warn once with the count of
members that miss the thresholds, failed members are listed with their
error, and a backtest's scores carry each member's r_hat and bulk ESS."""

import warnings

import numpy as np
import pandas as pd
import pytest

from drelmodel import ModelSet
from test_modelset import station_days
from test_modelset import template as short_template

STATIONS = ["north", "south", "stuck"]


def template(**changes):
    """The sets' template, chains long enough for every station but the stuck one."""
    return short_template(**dict(dict(chain_length=400), **changes))


def stuck_days(days=40, seed=1):
    """A station whose forecast is recorded on one day in ten and follows
    the rain at correlation 0.999: the missing forecasts carry nearly all
    the information on its mean, so the sweep, drawing them and the
    parameters in turn, moves by a tenth of the posterior's width at a time
    and its short chains cannot converge."""
    rng = np.random.default_rng(seed)
    x = rng.multivariate_normal([1.0, 0.0], [[1.0, 0.999], [0.999, 1.0]], size=days)
    forecast = np.where(np.arange(days) % 10 == 0, x[:, 1], np.nan)
    return pd.DataFrame({"station": "stuck", "rain": x[:, 0] ** 2, "fc": forecast},
                        index=pd.date_range("2021-01-01", periods=days, name="day"))


@pytest.fixture(scope="module")
def data():
    return pd.concat([station_days(STATIONS[:2]), stuck_days()])


def fitted(data, **thresholds):
    """The set fitted to `data` and the warnings of its fit."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        models = ModelSet(template(), by="station").fit(data, **thresholds)
    return models, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.fixture(scope="module")
def stations(data):
    return fitted(data)[0]


@pytest.fixture(scope="module")
def own(stations):
    """Each member's Model.summary (ArviZ), unrounded."""
    return {key: stations[key].summary(round_to="none") for key in STATIONS}


def test_the_diagnostics_are_each_member_s_own_extremes(stations, own):
    table = stations.diagnostics()
    assert table.index.name == "station" and table.index.tolist() == STATIONS
    assert table.columns.tolist() == ["r_hat", "ess_bulk", "ess_tail", "converged", "error"]
    whole = stations.diagnostics(round_to="none")
    for key in STATIONS:
        rounded = stations[key].summary()
        assert table.loc[key, "r_hat"] == rounded["r_hat"].max()
        assert table.loc[key, "ess_bulk"] == rounded["ess_bulk"].min()
        assert table.loc[key, "ess_tail"] == rounded["ess_tail"].min()
        # The same sums as ArviZ's in another order: equal to rounding.
        np.testing.assert_allclose(whole.loc[key, ["r_hat", "ess_bulk", "ess_tail"]].to_numpy(float),
                                   [own[key]["r_hat"].max(), own[key]["ess_bulk"].min(),
                                    own[key]["ess_tail"].min()], rtol=1e-12)
        assert table.loc[key, "error"] is None
    # The pathological member is the one that cannot converge.
    assert whole.loc["stuck", "ess_bulk"] < 50 and not whole.loc["stuck", "converged"]
    assert whole.loc[["north", "south"], "converged"].all()


@pytest.mark.parametrize("thresholds", [{}, {"r_hat": 1.05}, {"ess": 250}, {"r_hat": 1.2, "ess": 1},
                                        {"r_hat": np.inf, "ess": 0}])
def test_a_fit_warns_once_with_the_count_of_members_that_miss_the_thresholds(data, own, thresholds):
    r_hat, ess = thresholds.get("r_hat", 1.01), thresholds.get("ess", 100)
    missed = [key for key in STATIONS if own[key]["r_hat"].max() > r_hat or own[key]["ess_bulk"].min() < ess]
    models, messages = fitted(data, **thresholds)
    table = models.diagnostics(**thresholds)
    assert table.index[~table.converged].tolist() == missed
    if not missed:
        assert messages == []
        return
    assert messages == [f"{len(missed)} of 3 members did not converge (largest r_hat above {r_hat:g} or "
                        f"smallest bulk ESS below {ess:g}): ModelSet.diagnostics(r_hat={r_hat:g}, ess={ess:g}) "
                        f"lists every member's r_hat and ESS, these with converged False"]


def test_failed_members_are_listed_with_their_error(data, stations):
    broken = pd.concat([data, station_days(["east"]).assign(fc=np.nan)])
    with pytest.warns(UserWarning, match="^1 of 3 members did not converge"):
        models = ModelSet(template(), by="station").fit(broken, errors="collect", r_hat=1.05, ess=10)
    table = models.diagnostics(round_to="none")
    assert table.index.tolist() == [*STATIONS, "east"]
    pd.testing.assert_frame_equal(table.iloc[:3], stations.diagnostics(round_to="none"), check_exact=True)
    assert table.loc["east", ["r_hat", "ess_bulk", "ess_tail"]].isna().all()
    assert not table.loc["east", "converged"]
    assert table.loc["east", "error"] == models.errors["east"] and "no usable value" in table.loc["east", "error"]


def test_one_chain_is_judged_on_its_effective_size_alone(data):
    with pytest.warns(UserWarning, match="^1 of 3 members did not converge"):
        models = ModelSet(template(chains=1), by="station").fit(data, r_hat=1.0, ess=20)
    table = models.diagnostics(r_hat=1.0, ess=20)
    assert table["r_hat"].isna().all() and table.index[~table.converged].tolist() == ["stuck"]


def test_rolling_sets_and_backtests_warn_and_the_backtest_s_scores_carry_each_member_s_diagnostics(data):
    stuck = data[data.station == "stuck"].drop(columns="station")
    dates = stuck.index[-3:]
    with pytest.warns(UserWarning, match="^3 of 3 members did not converge") as caught:
        rolled = ModelSet.rolling(template(), stuck, window=30, dates=dates)
    assert len(caught) == 1
    with pytest.warns(UserWarning, match=r"^3 of 3 members did not converge .*: the scores' r_hat and "
                                         r"ess_bulk columns mark their cases") as caught:
        tested = ModelSet.backtest(template(), stuck, "rain", window=30, dates=dates, seed=1)
    assert len(caught) == 1
    # Taken on the worker from the member alone: the rolling set's values, bit for bit.
    expected = rolled.diagnostics(round_to="none")
    assert tested.scores.columns[-2:].tolist() == ["r_hat", "ess_bulk"]
    np.testing.assert_array_equal(tested.scores[["r_hat", "ess_bulk"]].to_numpy(),
                                  expected[["r_hat", "ess_bulk"]].to_numpy())
    np.testing.assert_allclose(tested.groups[["r_hat", "ess_bulk"]].to_numpy(),
                               expected[["r_hat", "ess_bulk"]].to_numpy(), rtol=1e-15)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ModelSet.backtest(template(), stuck, "rain", window=30, dates=dates, seed=1, r_hat=np.inf, ess=0)


@pytest.mark.parametrize("arguments, exc, message", [
    ({"r_hat": 0.99}, ValueError, r"^r_hat must be at least 1, got 0.99"),
    ({"r_hat": float("nan")}, ValueError, r"^r_hat must be at least 1, got nan"),
    ({"r_hat": "1.01"}, TypeError, r"^r_hat must be a number, got str '1.01'"),
    ({"ess": -1}, ValueError, r"^ess must be at least 0, got -1"),
    ({"ess": True}, TypeError, r"^ess must be a number, got bool True"),
])
@pytest.mark.parametrize("call", ["fit", "rolling", "backtest", "diagnostics"])
def test_thresholds_are_refused_by_name_before_any_member_is_fitted(data, stations, arguments, exc, message, call):
    north = data[data.station == "north"].drop(columns="station")
    calls = {"fit": lambda: ModelSet(template(), by="station").fit(data, **arguments),
             "rolling": lambda: ModelSet.rolling(template(), north, window=30, **arguments),
             "backtest": lambda: ModelSet.backtest(template(), north, "rain", window=30, **arguments),
             "diagnostics": lambda: stations.diagnostics(**arguments)}
    with warnings.catch_warnings():
        warnings.simplefilter("error")          # refused before a fit could warn
        with pytest.raises(exc, match=message):
            calls[call]()


def test_a_set_without_models_has_no_diagnostics():
    with pytest.raises(RuntimeError, match="the set has no models"):
        ModelSet(template(), by="station").diagnostics()


def test_a_fit_whose_thresholds_nothing_misses_skips_the_check(data, monkeypatch):
    monkeypatch.setattr(ModelSet, "_convergence", lambda *args: pytest.fail("the check ran"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        models = ModelSet(template(), by="station").fit(data, r_hat=np.inf, ess=0)
    assert list(models) == STATIONS
