"""ModelSet at scale: every call the same bit for bit on every executor and
batch size; the backtest equal to a rolling set's verification; the summary
of all members at once against ArviZ's; verifications of several targets,
thresholds and key columns; the mistakes a new user met, refused by name."""

import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from drelmodel import ModelSet
from test_modelset import STATIONS, assert_same_set, station_days, template


@pytest.fixture(scope="module")
def data():
    return station_days()


@pytest.fixture(scope="module")
def cases(data):
    return data.iloc[[5, 0, 31, 7, 2, 60, 90, 119]]


@pytest.fixture(scope="module")
def stations(data):
    return ModelSet(template(), by="station").fit(data)


def every_call(models, cases, executor=None, chunksize=None):
    """The results of every call of a set that gives the same values
    wherever it runs (the draws seeded), as plain arrays and frames."""
    run = dict(executor=executor, chunksize=chunksize)
    joint = models.verify(cases, ["rain", "fc"], thresholds={"rain": [0.5]}, seed=3, **run)
    return {"forecast": models.forecast(cases[["station", "fc"]], seed=5, **run).to_numpy(),
            "log_density": models.log_density(cases, ["rain", "fc"], **run).to_numpy(),
            "verify": models.verify(cases, "rain", seed=2, **run).scores,
            "joint": joint.scores, "exceedances": joint.exceedances, "ranks": joint.rank_histogram,
            "climatology": models.climatology(seed=4, **run).to_numpy(),
            "summary": models.summary(round_to="none", **run),
            "diagnostics": models.diagnostics(round_to="none", **run)}


def as_member_table(table, rows, own):
    """The rows `rows` of a set's table of cases (RangeIndex, the key and
    the day as columns) as a member's Verification labels them: by day."""
    return table[rows].drop(columns="station").set_index("day").rename_axis(own.index.name)


def pair_rows(exceedances, variable, threshold):
    """The rows of a set's exceedance table for one (variable, threshold),
    those columns dropped, numbered from 0."""
    chosen = (exceedances["variable"] == variable) & (exceedances["threshold"] == threshold)
    return exceedances[chosen.to_numpy()].drop(columns=["variable", "threshold"]).reset_index(drop=True)


def assert_same_results(a, b):
    assert a.keys() == b.keys()
    for name in a:
        if isinstance(a[name], np.ndarray):
            np.testing.assert_array_equal(a[name], b[name], err_msg=name)
        else:
            pd.testing.assert_frame_equal(a[name], b[name], check_exact=True, obj=name)


@pytest.fixture(scope="module")
def reference(stations, cases):
    return every_call(stations, cases)


@pytest.fixture(scope="module")
def executors():
    """A thread pool of one thread, one of two, a process pool of two and a
    Dask cluster of two worker processes, by name."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    distributed = pytest.importorskip("distributed")
    with ThreadPoolExecutor(1) as one, ThreadPoolExecutor(2) as two, \
            ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as processes, \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield {"one thread": one, "two threads": two, "process pool": processes,
               "dask": client.get_executor()}


@pytest.mark.parametrize("name, chunksize", [("one thread", 1), ("two threads", 2), ("process pool", None),
                                             ("process pool", 1), ("dask", None), ("dask", 2)])
def test_every_call_is_the_same_on_every_executor_and_batch_size(stations, data, cases, reference, executors,
                                                                  name, chunksize):
    executor = executors[name]
    fitted = ModelSet(template(), by="station").fit(data, executor=executor, chunksize=chunksize)
    # Fitted on other processes, the members are their kept samples until a
    # Model of theirs is asked for: the calls take them as they are.
    assert_same_results(every_call(fitted, cases, executor, chunksize), reference)
    assert_same_set(fitted, stations)
    assert_same_results(every_call(stations, cases, executor, chunksize), reference)
    rolled = ModelSet.rolling(template(), data, window=30, by="station", executor=executor, chunksize=chunksize)
    assert_same_set(rolled, ModelSet.rolling(template(), data, window=30, by="station"))
    tested = ModelSet.backtest(template(), data, "rain", window=30, by="station", seed=1, executor=executor,
                               chunksize=chunksize)
    pd.testing.assert_frame_equal(tested.scores, ModelSet.backtest(template(), data, "rain", window=30,
                                                                   by="station", seed=1).scores, check_exact=True)


def test_the_set_s_executor_serves_every_call(stations, data, cases, reference):
    with ThreadPoolExecutor(2) as pool:
        own = ModelSet(template(), by="station", executor=pool).fit(data)
        assert own.executor is pool
        assert_same_set(own, stations)
        assert_same_results(every_call(own, cases), reference)


# -- routed calls of one or several targets -------------------------------------------------

def test_several_targets_are_scored_jointly_by_each_case_s_member(stations, cases):
    result = stations.verify(cases, ["rain", "fc"], thresholds={"rain": [0.5, 1.0]}, seed=3)
    assert result.target == ("rain", "fc")
    assert result.forecasts.dims == ("case", "draw", "variable") and result.forecasts.shape == (8, 200, 2)
    assert list(result.forecasts["station"].values) == list(cases.station)
    joint = stations.log_density(cases, ["rain", "fc"])
    assert joint.name == "rain, fc"
    np.testing.assert_array_equal(result.scores["log_score"].to_numpy(), -joint.to_numpy())
    assert result.scores["station"].tolist() == cases.station.tolist()
    for station in STATIONS:
        rows = (cases.station == station).to_numpy()
        own = stations[station].verify(cases[rows].drop(columns="station"), ["rain", "fc"],
                                       thresholds={"rain": [0.5, 1.0]}, seed=stations.draw_seed(3, station))
        pd.testing.assert_frame_equal(as_member_table(result.scores, rows, own.scores), own.scores,
                                      check_exact=True)
        for threshold in (0.5, 1.0):
            theirs = own.exceedances.loc[("rain", threshold)]
            mine = as_member_table(pair_rows(result.exceedances, "rain", threshold), rows, theirs)
            pd.testing.assert_frame_equal(mine, theirs, check_exact=True)
    assert int(result.rank_histogram["joint"].sum()) == 8
    assert int(result.reliability.loc[("rain", 0.5)]["count"].sum()) == 8
    assert list(result.groups.columns[:3]) == ["cases", "energy", "variogram"]


@pytest.mark.parametrize("chunksize", [1, 3], ids=["member by member", "one batch"])
def test_one_target_is_scored_in_a_batch_as_each_member_scores_it_alone(stations, cases, chunksize):
    result = stations.verify(cases, "rain", thresholds={"rain": [0.5]}, seed=2, chunksize=chunksize)
    histogram = 0
    for station in STATIONS:
        rows = (cases.station == station).to_numpy()
        own = stations[station].verify(cases[rows].drop(columns="station"), "rain", thresholds={"rain": [0.5]},
                                       seed=stations.draw_seed(2, station))
        pd.testing.assert_frame_equal(as_member_table(result.scores, rows, own.scores), own.scores,
                                      check_exact=True)
        np.testing.assert_array_equal(result.forecasts[rows], own.forecasts)
        theirs = own.exceedances.loc[("rain", 0.5)]
        mine = as_member_table(pair_rows(result.exceedances, "rain", 0.5), rows, theirs)
        pd.testing.assert_frame_equal(mine, theirs, check_exact=True)
        histogram = histogram + own.pit_histogram.to_numpy()
    np.testing.assert_array_equal(result.pit_histogram.to_numpy(), histogram)


def test_histograms_of_blocks_put_edges_where_numpy_does():
    from drelmodel._verifyparts import bin_counts, bin_counts_by_block

    # just below an edge, v * bins may round up onto the edge's bin
    for bins in (10, 7):
        edges = np.linspace(0, 1, bins + 1)
        values = np.concatenate([edges, [np.nan, 0.05], np.nextafter(edges, 0)[1:], np.nextafter(edges, 1)[:-1]])
        sizes = [0, bins + 1, 2, 0, bins, bins]
        blocks = np.split(values, np.cumsum(sizes)[:-1])
        np.testing.assert_array_equal(bin_counts_by_block(values, sizes, bins),
                                      [bin_counts(block, bins) for block in blocks])


def test_log_scores_can_be_skipped(stations, cases):
    result = stations.verify(cases, "rain", log_score=False, seed=1)
    assert result.scores["log_score"].isna().all() and result.scores["crps"].notna().all()
    np.testing.assert_array_equal(result.scores["crps"], stations.verify(cases, "rain", seed=1).scores["crps"])


def test_scores_carry_the_keys_so_a_rolling_set_summarises_per_station(data):
    dates = pd.to_datetime(["2021-02-03", "2021-02-05", "2021-02-08"])
    rolling = ModelSet.rolling(template(), data, window="20D", by="station", dates=dates)
    result = rolling.verify(data[data.index.isin(dates)], "rain", seed=1)
    assert list(result.scores.columns[:2]) == ["station", "day"]
    per_station = result.scores.groupby("station", sort=False)["crps"].mean()
    assert per_station.index.tolist() == STATIONS
    assert result.groups.index.names == ["station", "day"] and len(result.groups) == 9


# -- the backtest -----------------------------------------------------------------------------

@pytest.mark.parametrize("window, by, target, thresholds", [
    (20, None, "rain", None),
    ("20D", "station", ["rain", "fc"], {"rain": [1.0]}),
])
def test_the_backtest_is_the_rolling_set_s_verification(data, window, by, target, thresholds):
    frame = data if by else data[data.station == "north"].drop(columns="station")
    dates = pd.to_datetime(["2021-01-25", "2021-02-01", "2021-02-02", "2021-02-09"])
    tested = ModelSet.backtest(template(), frame, target, window=window, by=by, dates=dates,
                               thresholds=thresholds, seed=4)
    rolling = ModelSet.rolling(template(), frame, window=window, by=by, dates=dates)
    verified = rolling.verify(frame[frame.index.isin(dates)], target, thresholds=thresholds, seed=4)
    # Beside the scores, each case's member's r_hat and bulk ESS, as the set's diagnostics give them.
    convergence = ["r_hat", "ess_bulk"]
    pd.testing.assert_frame_equal(tested.scores.drop(columns=convergence), verified.scores, check_exact=True)
    pd.testing.assert_frame_equal(tested.groups.drop(columns=convergence), verified.groups, check_exact=True)
    members = pd.MultiIndex.from_frame(verified.scores[["station", "day"]]) if by else verified.scores["day"]
    expected = rolling.diagnostics(round_to="none").loc[members, convergence]
    np.testing.assert_array_equal(tested.scores[convergence].to_numpy(), expected.to_numpy())
    for table in ("pit_histogram", "rank_histogram", "exceedances", "reliability"):
        assert (getattr(tested, table) is None) == (getattr(verified, table) is None)
        if getattr(tested, table) is not None:
            assert getattr(tested, table).equals(getattr(verified, table)), table
    assert tested.forecasts is None and tested.errors == {}


def test_a_backtest_collects_the_dates_that_fail(data):
    north = data[data.station == "north"].drop(columns="station")
    dates = pd.to_datetime(["2021-01-05", "2021-02-01"])
    tested = ModelSet.backtest(template(), north, "rain", window=10, dates=dates, errors="collect", seed=1)
    assert list(tested.errors) == [pd.Timestamp("2021-01-05")] and len(tested.scores) == 1
    with pytest.raises(ValueError, match=r"group Timestamp\('2021-01-05 00:00:00'\): 4 periods before"):
        ModelSet.backtest(template(), north, "rain", window=10, dates=dates, seed=1)


# -- the summary of all members at once ---------------------------------------------------------

@pytest.mark.parametrize("chains, hdi_prob", [(2, 0.94), (3, 0.5), (1, 0.9)])
def test_the_summary_is_arviz_s_for_every_member(data, chains, hdi_prob):
    arviz = pytest.importorskip("arviz")
    models = ModelSet(template(chains=chains), by="station").fit(data)
    summary = models.summary(hdi_prob=hdi_prob, round_to="none")
    for station in STATIONS:
        own = arviz.summary(models[station].to_inference_data(), hdi_prob=hdi_prob, round_to="none")
        mine = summary.loc[station]
        assert list(mine.columns) == list(own.columns) and list(mine.index) == list(own.index)
        # The same sums in another order: equal to rounding.
        np.testing.assert_allclose(mine.to_numpy(), own.to_numpy(), rtol=1e-12, atol=1e-15)
    rounded = models.summary(hdi_prob=hdi_prob)
    pd.testing.assert_frame_equal(rounded.loc["north"], models["north"].summary(hdi_prob=hdi_prob), check_names=False)


def autoregressive(phi, chains, draws, rng):
    """Series (6, chains, draws) of x_t = phi x_t-1 + e_t."""
    e = rng.normal(size=(6, chains, draws))
    x = np.empty_like(e)
    x[..., 0] = e[..., 0]
    for t in range(1, draws):
        x[..., t] = phi * x[..., t - 1] + e[..., t]
    return x


@pytest.mark.parametrize("phi", [0.0, 0.6, 0.99, 0.999])
@pytest.mark.parametrize("chains, draws", [(1, 7), (2, 31), (4, 600), (3, 601)])
def test_the_effective_size_is_arviz_s_however_far_the_sequence_runs(phi, chains, draws):
    """Chains that mix well stop Geyer's sequence within the lags summed
    directly; phi = 0.99 and 0.999 run it past them, onto the FFT."""
    arviz = pytest.importorskip("arviz")
    from drelmodel._sets.summary import effective_size, split_chains

    x = autoregressive(phi, chains, draws, np.random.default_rng([chains, draws]))
    x[5] = 1.5                                          # a constant series: every draw counts
    expected = [arviz.ess(series, method="mean") for series in x]
    np.testing.assert_allclose(effective_size(split_chains(x)), expected, rtol=1e-12)


# -- the mistakes a new user met ------------------------------------------------------------------

def by_codes(data):
    """The stations as integer codes 0, 1, 2."""
    return data.assign(station=data.station.map({s: k for k, s in enumerate(STATIONS)}))


@pytest.mark.parametrize("call, exc, message", [
    (lambda d: ModelSet(template(), "station").fit(d.assign(note="x"), errors="collect"), TypeError,
     r"^data \(every group\): variable 'note' must hold real numbers"),
    (lambda d: ModelSet(template(left={"rian": 0.0}), "station").fit(d, errors="collect"), ValueError,
     r"^data \(every group\): left threshold given for 'rian'"),
    (lambda d: ModelSet(template(), "station").fit(d.assign(fc=np.nan), errors="collect"), ValueError,
     r"every one of the 3 groups failed for the same reason: ValueError: variable 'fc' has no usable"),
    (lambda d: ModelSet.rolling(template(), d, window=20), ValueError,
     r"repeats dates \(2021-01-01 00:00:00 is there 3 times\).*Pass by="),
    (lambda d: ModelSet(template(), "station").fit(d, executor=2), TypeError,
     "executor must be a concurrent.futures.Executor .*got int 2"),
    (lambda d: ModelSet(template(), "station", executor="threads"), TypeError, "executor must be"),
    (lambda d: ModelSet(template(), "station").fit(d, chunksize=0), ValueError, "chunksize must be at least 1"),
    (lambda d: ModelSet(template(), "station").fit(d, chunksize=2.5), TypeError, "chunksize must be a number"),
    (lambda d: ModelSet.rolling(template(), d, window="0D", by="station"), ValueError,
     "window must be a positive span of time, got '0D'"),
    (lambda d: ModelSet.rolling(template(), d.tz_localize("UTC"), window="5D", by="station",
                                dates=["2021-01-20"]), ValueError, "data's index is in the time zone UTC"),
    (lambda d: ModelSet.backtest(template(), d, "rain", window="5D", by="station", bins=0), ValueError,
     "bins must be at least 1"),
    (lambda d: ModelSet.backtest(template(), d, "rain", window="5D", by="station", thresholds={"fc": [1]}),
     ValueError, "thresholds given for 'fc', which is not a target"),
    (lambda d: ModelSet.backtest(template(), d, "rain", window=5, by="station", dates=["2022-01-01"]),
     ValueError, "no forecast date has cases"),
])
def test_mistakes_are_refused_at_once_by_name(data, call, exc, message):
    with pytest.raises(exc, match=message):
        call(data)


def test_keys_of_another_type_name_the_type_expected(data, cases):
    codes = ModelSet(template(burn_in=5, chain_length=20), by="station").fit(by_codes(data))
    with pytest.raises(TypeError, match="'station' holds str values such as 'east', but the set's keys "
                                        "hold int values"):
        codes.forecast(cases)
    with pytest.raises(KeyError, match="no model for group '0': .*hold int values"):
        codes["0"]
    assert codes.get("0") is None and codes.get(0) is codes[0]
    with pytest.raises(KeyError, match="no model for group 7.$"):
        codes.forecast(by_codes(cases).assign(station=7))
    north = data[data.station == "north"].drop(columns="station")
    daily = ModelSet.rolling(template(burn_in=5, chain_length=20), north, window=30)
    text = north.iloc[-2:].reset_index().assign(day=["2021-02-08", "2021-02-09"])
    with pytest.raises(TypeError, match="'day' holds str values .* hold timestamp values"):
        daily.forecast(text[["day", "fc"]])


def test_a_set_keyed_by_tuples_refuses_a_single_value_as_a_missing_key(data):
    models = ModelSet(template(burn_in=5, chain_length=20), by=["station"]).fit(data)
    with pytest.raises(KeyError, match="a key of this set is a tuple of 1 values"):
        models["north"]
    assert models.get("north", "absent") == "absent" and models.get(("north",)) is models[("north",)]


# -- the tables of cases ------------------------------------------------------------------------

def _set_tables(kind, data):
    """A backtest, a rolling set's verification and a keyed set's, with thresholds."""
    dates = pd.to_datetime(["2021-02-03", "2021-02-05"])
    north = data[data.station == "north"].drop(columns="station")
    north.index = north.index.rename("date")
    run = dict(thresholds={"rain": [0.5]}, seed=1)
    if kind == "backtest":
        return ModelSet.backtest(template(), north, "rain", window="20D", dates=dates, **run), "date"
    if kind == "rolling":
        rolling = ModelSet.rolling(template(), north, window="20D", dates=dates)
        return rolling.verify(north[north.index.isin(dates)], "rain", **run), "date"
    return ModelSet(template(), by="station").fit(data).verify(data.iloc[:9], "rain", **run), "station"


@pytest.mark.parametrize("kind", ["backtest", "rolling", "keyed"])
def test_tables_of_cases_hold_their_keys_as_columns_only(data, kind):
    import io

    result, key = _set_tables(kind, data)
    for table in (result.scores, result.exceedances):
        assert table.index.equals(pd.RangeIndex(len(table))) and table.columns.is_unique
        means = table.groupby(key, sort=False)["brier" if "brier" in table else "crps"].mean()
        assert means.index.tolist() == list(dict.fromkeys(table[key]))
        assert table.reset_index().columns.tolist() == ["index", *table.columns]
        again = pd.read_csv(io.StringIO(table.to_csv(index=False)))
        assert again.columns.tolist() == table.columns.tolist()
    assert result.scores.columns[0] == key
    assert result.exceedances.columns[:3].tolist() == ["variable", "threshold", key]
    assert result.exceedance_scores.index.tolist() == [("rain", 0.5)]


def test_a_set_warns_once_of_a_threshold_no_case_exceeds(stations, cases):
    with pytest.warns(UserWarning, match="threshold 100 of 'rain': no observation") as caught:
        stations.verify(cases, "rain", thresholds={"rain": [100.0]}, seed=1)
    assert len(caught) == 1


# -- executors that are gone --------------------------------------------------------------------

@pytest.mark.parametrize("whose, call", [
    ("the set's executor (ms.executor)", lambda models, pool: models.fit(station_days(days=20))),
    ("the set's executor (ms.executor)", lambda models, pool: models.log_density(station_days(days=20), "rain")),
    ("the executor given as executor=", lambda models, pool: models.verify(station_days(days=20), "rain",
                                                                           executor=pool)),
    ("the executor given as executor=", lambda models, pool: ModelSet.backtest(
        template(), station_days(days=40), "rain", by="station", window=30, executor=pool)),
], ids=["fit", "log_density", "verify", "backtest"])
def test_a_shut_down_executor_is_named_with_what_to_give_instead(stations, whose, call):
    with ThreadPoolExecutor(1) as pool, ThreadPoolExecutor(1) as other:
        models = ModelSet(template(), by="station", executor=pool)
    models._members = stations._members
    with pytest.raises(RuntimeError, match=rf"^{re.escape(whose)} takes no new work \(cannot schedule new "
                                           r"futures after shutdown\).*executor=\.\.\..*ms\.executor = "):
        call(models, other)
    models.executor = None
    assert models.log_density(station_days(days=20), "rain").notna().all()


def test_a_set_pickles_and_saves_without_its_executor(stations, cases, tmp_path):
    import pickle

    with ThreadPoolExecutor(2) as pool:
        models = ModelSet(template(), by="station", executor=pool).fit(station_days())
        copy = pickle.loads(pickle.dumps(models))
        models.save(tmp_path / "set.npz")
    assert copy.executor is None and models.executor is pool
    assert ModelSet.load(tmp_path / "set.npz").executor is None
    pd.testing.assert_series_equal(copy.log_density(cases, "rain"), stations.log_density(cases, "rain"),
                                   check_exact=True)


# -- fewer draws --------------------------------------------------------------------------------

def test_draws_thin_a_set_s_verification_and_its_backtest_alike(stations, cases, data):
    whole = stations.verify(cases, "rain", seed=2, thresholds={"rain": [0.5]})
    thinned = stations.verify(cases, "rain", seed=2, thresholds={"rain": [0.5]}, draws=40, chunksize=1)
    picks = np.round(np.linspace(0, whole.forecasts.sizes["draw"] - 1, 40)).astype(int)
    np.testing.assert_array_equal(thinned.forecasts.to_numpy(), whole.forecasts.to_numpy()[:, picks])
    for station in STATIONS:
        rows = (cases.station == station).to_numpy()
        own = stations[station].verify(cases[rows].drop(columns="station"), "rain", thresholds={"rain": [0.5]},
                                       seed=stations.draw_seed(2, station), draws=40)
        pd.testing.assert_frame_equal(as_member_table(thinned.scores, rows, own.scores), own.scores,
                                      check_exact=True)
    north = data[data.station == "north"].drop(columns="station")
    dates = pd.to_datetime(["2021-02-01", "2021-02-09"])
    tested = ModelSet.backtest(template(), north, "rain", window=20, dates=dates, seed=4, draws=40)
    rolling = ModelSet.rolling(template(), north, window=20, dates=dates)
    pd.testing.assert_frame_equal(tested.scores.drop(columns=["r_hat", "ess_bulk"]),
                                  rolling.verify(north.loc[dates], "rain", seed=4, draws=40).scores, check_exact=True)


@pytest.mark.parametrize("draws, error, message", [
    (0, ValueError, "draws must be at least 1, got 0"),
    (201, ValueError, r"draws must be at most the 200 draws a case has \(chains x \(chain_length - 2 burn_in\)\), "
                      "got 201"),
    (10.0, TypeError, "draws must be an integer, got 10.0"),
    (True, TypeError, "draws must be an integer, got True"),
])
def test_draws_are_refused_by_name_before_any_member_runs(stations, cases, data, draws, error, message):
    for call in (lambda: stations.verify(cases, "rain", draws=draws),
                 lambda: stations["north"].verify(cases.drop(columns="station"), "rain", draws=draws),
                 lambda: ModelSet.backtest(template(), data, "rain", by="station", window=20, draws=draws)):
        with pytest.raises(error, match=f"^{message}$"):
            call()
