"""ModelSet: one Model per group or per rolling window, each equal to the
single Model fitted with the seed the set derives for it, on any executor;
cases routed to their group's Model; failures named or collected; the
file round trip; Ctrl-C."""

import hashlib
import json
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from drelmodel import Model, ModelSet, SetVerification
from test_control import LATENCY_BOUND, run_child

SETTINGS = dict(left={"rain": 0.0}, transform={"rain": "sqrt"}, burn_in=50, chain_length=200,
                chains=2, seed=7)
STATIONS = ["north", "south", "east"]
DAYS = 40


def template(**changes):
    return Model(**dict(SETTINGS, **changes))


def station_days(stations=STATIONS, days=DAYS, seed=0):
    """`days` days of rain (0 when dry) and a forecast of it per station, the
    stations' rows interleaved, indexed by day."""
    rng = np.random.default_rng(seed)
    frames = []
    for k, station in enumerate(stations):
        x = rng.multivariate_normal([0.5 + 0.2 * k, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=days)
        frames.append(pd.DataFrame({"station": station, "rain": np.maximum(x[:, 0], 0.0) ** 2,
                                    "fc": x[:, 1]},
                                   index=pd.date_range("2021-01-01", periods=days, name="day")))
    return pd.concat(frames).sort_index(kind="stable")


def samples(model):
    return [engine.get_samples() for engine in model.engines]


def assert_same_fit(a, b):
    assert a.names == b.names and a.chain_seeds == b.chain_seeds
    for (mu_a, cov_a), (mu_b, cov_b) in zip(samples(a), samples(b)):
        np.testing.assert_array_equal(mu_a, mu_b)
        np.testing.assert_array_equal(np.asarray(cov_a), np.asarray(cov_b))


def assert_same_set(a, b):
    assert list(a) == list(b)
    for key in a:
        assert_same_fit(a[key], b[key])


@pytest.fixture(scope="module")
def data():
    return station_days()


@pytest.fixture(scope="module")
def stations(data):
    return ModelSet(template(), by="station").fit(data)


# -- seeds and equality with single Models -----------------------------------------------

def test_each_member_is_the_single_model_fitted_with_its_derived_seed(stations, data):
    assert list(stations) == STATIONS and len(stations) == 3
    for station in STATIONS:
        single = template(seed=stations.group_seed(station))
        single.fit(data[data.station == station].drop(columns="station"))
        assert_same_fit(stations[station], single)


def test_the_seed_derivation_is_the_documented_one(stations):
    # SeedSequence([entropy words of 7, sha256 of the key's canonical text as 8 words]).
    digest = hashlib.sha256(json.dumps(["str", "north"], separators=(",", ":")).encode()).digest()
    words = np.frombuffer(digest, "<u4").tolist()
    assert stations.group_seed("north").entropy == [7, *words]
    assert words == [218521471, 2990930278, 3145492520, 3505906655,
                     3463423452, 3149911612, 4073616296, 277455117]
    assert stations["north"].seed == [7, *words]
    # Entropy beyond 32 bits enters least significant word first, as numpy reads it.
    wide = ModelSet(template(seed=2**40 + 5), by="station").group_seed("north")
    assert wide.entropy == [5, 256, *words]
    assert (np.random.SeedSequence([5, 256]).generate_state(2)
            == np.random.SeedSequence(2**40 + 5).generate_state(2)).all()


def test_members_do_not_depend_on_the_order_or_presence_of_other_groups(stations, data):
    other = ModelSet(template(), by="station").fit(data[data.station != "south"])
    assert list(other) == ["north", "east"]
    for station in other:
        assert_same_fit(other[station], stations[station])
    reversed_order = ModelSet(template(), by="station").fit(data.sort_values("station", kind="stable"))
    assert sorted(reversed_order) == sorted(STATIONS)
    for station in STATIONS:
        assert_same_fit(reversed_order[station], stations[station])


@pytest.mark.parametrize("executor", ["one thread", "two threads"])
def test_members_are_the_same_on_any_thread_pool(stations, data, executor):
    with ThreadPoolExecutor(1 if executor == "one thread" else 2) as pool:
        assert_same_set(ModelSet(template(), by="station").fit(data, executor=pool), stations)


@pytest.fixture(scope="module")
def process_pool():
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


def test_members_are_the_same_on_a_process_pool(stations, data, process_pool):
    assert_same_set(ModelSet(template(), by="station").fit(data, executor=process_pool), stations)


def test_members_are_the_same_on_a_dask_cluster_of_processes(stations, data):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        models = ModelSet(template(), by="station").fit(data, executor=client.get_executor())
    assert_same_set(models, stations)


def test_a_transform_that_does_not_pickle_stays_off_other_processes(data, process_pool):
    import pickle

    models = ModelSet(template(transform={"rain": (lambda y: y ** 0.5, lambda z: z ** 2)}), by="station")
    with pytest.raises(pickle.PicklingError, match=r"group '\w+': the custom transform of 'rain'"):
        models.fit(data, executor=process_pool)
    assert len(models.fit(data)) == 3        # on threads nothing is pickled


@pytest.mark.parametrize("by, keys", [
    (["station"], [("north",), ("south",), ("east",)]),
    (["station", "month"], [("north", 1), ("south", 1), ("east", 1), ("north", 2), ("south", 2),
                            ("east", 2)]),
    ("day_of_week", [4, 5, 6, 0, 1, 2, 3]),
])
def test_keys_follow_pandas_groupby(data, by, keys):
    frame = data.assign(month=data.index.month, day_of_week=data.index.day_of_week)
    frame = frame.drop(columns=[c for c in ("month", "day_of_week", "station")
                                if c not in ([by] if isinstance(by, str) else by)])
    models = ModelSet(template(burn_in=5, chain_length=20), by=by).fit(frame)
    assert list(models) == keys
    parts = [part for key in models for part in (key if isinstance(key, tuple) else (key,))]
    assert {type(part) for part in parts} <= {str, int}          # plain Python values
    if by == "day_of_week":
        assert np.int64(3) in models and models[np.int64(3)] is models[3]


def test_an_index_level_can_be_the_key(data):
    # Six stations a day: with four, a day with two wet stations whose forecasts separate them
    # from the dry ones has no posterior (check_proper).
    by_day = station_days(list("abcdef"), days=12).drop(columns="station")
    models = ModelSet(template(burn_in=5, chain_length=20), by="day").fit(by_day)
    assert len(models) == 12 and pd.Timestamp("2021-01-03") in models


# -- failures -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def broken(data):
    """The data with the south station's forecasts never recorded."""
    frame = data.copy()
    frame.loc[frame.station == "south", "fc"] = np.nan
    return frame


def test_a_failing_group_is_raised_with_its_key_and_the_set_kept(stations, broken, data):
    models = ModelSet(template(), by="station").fit(data)
    with pytest.raises(ValueError, match=r"^group 'south': variable 'fc' has no usable value"):
        models.fit(broken)
    assert_same_set(models, stations)


def test_collected_failures_leave_every_other_group_fitted(stations, broken):
    models = ModelSet(template(), by="station").fit(broken, errors="collect")
    assert list(models) == ["north", "east"]
    assert models.errors == {"south": "ValueError: variable 'fc' has no usable value: "
                                      "every period is missing"}
    for station in models:
        assert_same_fit(models[station], stations[station])
    assert "1 failed" in repr(models)


def test_the_first_failure_cancels_the_groups_not_started(data, broken):
    class Recording(ThreadPoolExecutor):
        futures = []

        def submit(self, *args, **kwargs):
            self.futures.append(super().submit(*args, **kwargs))
            return self.futures[-1]

    first_fails = pd.concat([broken[broken.station == "south"], data[data.station != "south"]])
    with Recording(1) as pool:
        with pytest.raises(ValueError, match="group 'south'"):
            ModelSet(template(chain_length=20000), by="station").fit(first_fails, executor=pool, chunksize=1)
    # A batch returns each member's failure in place; the running one stops.
    assert isinstance(pool.futures[0].result()[0], ValueError)
    assert all(future.cancelled() or isinstance(future.result()[0], Exception)
               for future in pool.futures[1:])


# -- routing ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def cases(data):
    """Eight days of the three stations in mixed order, rain kept."""
    return data.iloc[[5, 0, 31, 7, 2, 60, 90, 119]]


def test_log_densities_are_those_of_each_case_s_group(stations, cases):
    routed = stations.log_density(cases, "rain")
    assert routed.index.equals(cases.index)
    for station in STATIONS:
        rows = (cases.station == station).to_numpy()
        own = stations[station].log_density(cases[rows].drop(columns="station"), "rain")
        np.testing.assert_array_equal(routed[rows].to_numpy(), own.to_numpy())


def test_forecasts_are_those_of_each_case_s_group(stations, cases, tmp_path):
    # Two loaded copies start their generators alike; one call per member each.
    stations.save(tmp_path / "set.npz")
    one, other = ModelSet.load(tmp_path / "set.npz"), ModelSet.load(tmp_path / "set.npz")
    routed = one.forecast(cases[["station", "fc"]])
    assert routed.dims == ("case", "draw", "variable") and routed.shape == (8, 200, 2)
    assert list(routed["station"].values) == list(cases.station)
    assert routed["case"].to_index().equals(cases.index.rename("case"))
    for station in STATIONS:
        rows = (cases.station == station).to_numpy()
        own = other[station].forecast(cases[rows][["fc"]])
        np.testing.assert_array_equal(routed.to_numpy()[rows], own.to_numpy())


def forecast_from_file(path, cases, seed):
    """In another process: the seeded forecast of a set read from `path`."""
    return ModelSet.load(path).forecast(cases, seed=seed).to_numpy()


def test_seeded_forecasts_are_the_same_whatever_came_before_and_wherever(stations, cases, tmp_path,
                                                                          process_pool):
    cases = cases[["station", "fc"]]          # rain is forecast
    seeded = stations.forecast(cases, seed=5)
    stations.forecast(cases)
    stations.log_density(cases, "fc")
    assert seeded.equals(stations.forecast(cases, seed=5))
    stations.save(tmp_path / "set.npz")
    assert seeded.equals(ModelSet.load(tmp_path / "set.npz").forecast(cases, seed=5))
    elsewhere = process_pool.submit(forecast_from_file, tmp_path / "set.npz", cases, 5).result()
    np.testing.assert_array_equal(elsewhere, seeded.to_numpy())
    for station in STATIONS:
        rows = (cases.station == station).to_numpy()
        own = stations[station].forecast(cases[rows].drop(columns="station"),
                                         seed=stations.draw_seed(5, station))
        np.testing.assert_array_equal(seeded.to_numpy()[rows], own.to_numpy())
    assert not seeded.equals(stations.forecast(cases, seed=6))


def test_each_group_draws_with_a_seed_of_its_own(stations):
    north, south = stations.draw_seed(5, "north"), stations.draw_seed(5, "south")
    assert north.entropy[:1] == [5] and north.entropy != south.entropy
    child = np.random.SeedSequence(5).spawn(2)[1]
    assert stations.draw_seed(child, "north").spawn_key == (1,)
    climatology = stations.climatology(seed=3)
    assert climatology.equals(stations.climatology(seed=3))
    first, second = (climatology.sel(group=s).to_numpy() for s in ("north", "south"))
    assert not np.array_equal(first, second)
    verified = stations.verify(station_days(days=10, seed=4), "rain", seed=2)
    again = stations.verify(station_days(days=10, seed=4), "rain", seed=2)
    assert verified.scores.equals(again.scores)


def test_verification_is_summarised_overall_and_per_group(stations, cases):
    result = stations.verify(cases, "rain")
    assert isinstance(result, SetVerification)
    assert result.scores.index.equals(pd.RangeIndex(len(cases)))
    assert result.scores["day"].equals(cases.index.to_series(index=result.scores.index))
    np.testing.assert_array_equal(result.scores["log_score"].to_numpy(),
                                  -stations.log_density(cases, "rain").to_numpy())
    assert result.forecasts.shape == (8, 200)
    assert int(result.pit_histogram.sum()) == 8
    assert list(result.groups.index) == ["east", "north", "south"]   # by first case
    assert result.groups.index.name == "station"
    assert result.groups["cases"].tolist() == [3, 3, 2]
    for station, row in result.groups.iterrows():
        mine = result.scores[(cases.station == station).to_numpy()]
        assert row["crps"] == pytest.approx(mine["crps"].mean())
        assert row["log_score"] == pytest.approx(mine["log_score"].mean())
    assert result.crps == pytest.approx(result.scores["crps"].mean())
    assert "groups                 3" in repr(result)


def test_summary_and_climatology_are_indexed_by_key(stations):
    summary = stations.summary()
    assert summary.index.names == ["station", "parameter"]
    assert list(summary.index.get_level_values("station").unique()) == STATIONS
    assert summary.loc["north"].equals(stations["north"].summary())
    climatology = stations.climatology()
    assert climatology.dims == ("group", "draw", "variable")
    assert list(climatology["group"].values) == STATIONS


def test_a_case_of_a_group_without_a_model_is_refused_by_name(stations, cases):
    unknown = cases.assign(station=["north"] * 7 + ["west"])
    for call in (lambda: stations.forecast(unknown), lambda: stations.log_density(unknown, "rain"),
                 lambda: stations.verify(unknown, "rain")):
        with pytest.raises(KeyError, match="no model for group 'west'"):
            call()
    with pytest.raises(KeyError, match="no model for group 'west'"):
        stations["west"]
    assert "west" not in stations and ("north",) not in stations


# -- files --------------------------------------------------------------------------------

def test_the_file_keeps_keys_members_errors_and_template(tmp_path, broken):
    frame = broken.assign(month=broken.index.month)
    frame.index = frame.index + pd.Timedelta(hours=6)
    models = ModelSet(template(seed=2**70 + 3), by=["station", "month"]).fit(frame, errors="collect")
    models.save(tmp_path / "set")
    again = ModelSet.load(tmp_path / "set")
    assert again.by == ("station", "month") and list(again) == list(models)
    assert again.errors == models.errors and len(again.errors) == 2
    for key in models:
        assert_same_fit(again[key], models[key])
        assert again.group_seed(key).entropy == models.group_seed(key).entropy
    assert again.model.seed == 2**70 + 3
    assert (again.model.left, again.model.burn_in, again.model.chain_length, again.model.chains) == \
        (models.model.left, 50, 200, 2)


def test_a_rolling_set_keeps_its_timestamp_keys_in_the_file(tmp_path, data):
    series = data[data.station == "north"].drop(columns="station")
    daily = ModelSet.rolling(template(burn_in=5, chain_length=20), series, window=10)
    daily.save(tmp_path / "daily.npz")
    again = ModelSet.load(tmp_path / "daily.npz")
    assert list(again) == list(daily) and all(isinstance(key, pd.Timestamp) for key in again)
    assert again.by == "day"


def test_a_custom_transform_is_given_again_to_load(tmp_path, stations):
    custom = {"rain": (np.sqrt, np.square)}
    models = ModelSet(template(transform=custom), by="station").fit(station_days(STATIONS[:1]))
    models.save(tmp_path / "custom.npz")
    with pytest.raises(ValueError, match=r"'rain' has a custom transform: give it again as "
                                         r"ModelSet.load\(path, transform="):
        ModelSet.load(tmp_path / "custom.npz")
    again = ModelSet.load(tmp_path / "custom.npz", transform=custom)
    assert_same_fit(again["north"], models["north"])


@pytest.mark.parametrize("write, message", [
    (lambda path, set_: path.write_text("not an archive"), "not a drelmodel set file"),
    (lambda path, set_: set_["north"].save(path),
     "file.npz: this is a Model written by Model.save: read it with drelmodel.Model.load$"),
    (lambda path, set_: np.savez(path, modelset_format_version=np.int64(2)), "format version 2 by a newer"),
    (lambda path, set_: np.savez(path, modelset_format_version=np.float64(1)), "malformed entry"),
    (lambda path, set_: save_with_member_names(path, set_, ["rain", "rain"]),
     r"group 'north': missing or malformed entry 'names': names must be distinct"),
])
def test_files_that_are_not_sets_are_refused(tmp_path, stations, write, message):
    path = tmp_path / "file.npz"
    write(path, stations)
    with pytest.raises(ValueError, match=message):
        ModelSet.load(path)


def save_with_member_names(path, models, names):
    """The set's file with the first member's names replaced: its entries
    are checked against each other as a Model file's are."""
    models.save(path)
    with np.load(path) as archive:
        entries = dict(archive)
    entries["member0/names"] = np.array(names)
    np.savez(path, **entries)


# -- rolling windows ----------------------------------------------------------------------

@pytest.mark.parametrize("window, first", [(30, "2021-01-31"), ("25D", "2021-01-26")])
def test_every_date_is_the_model_fitted_on_exactly_its_window(data, window, first):
    series = data[data.station == "east"].drop(columns="station").iloc[::-1]   # any order
    daily = ModelSet.rolling(template(), series, window=window)
    ordered = series.sort_index()
    assert list(daily) == list(ordered.index[ordered.index >= first])
    assert daily.by == "day"
    for date in daily:
        if isinstance(window, int):
            rows = ordered[ordered.index < date].iloc[-window:]
        else:
            rows = ordered[(ordered.index >= date - pd.Timedelta(window)) & (ordered.index < date)]
        assert_same_fit(daily[date], template(seed=daily.group_seed(date)).fit(rows))


def test_an_integer_time_index_takes_a_window_of_rows(data):
    series = data[data.station == "north"].drop(columns="station").reset_index(drop=True)
    series.index.name = "period"
    rolling = ModelSet.rolling(template(), series, window=15, dates=[15, 39])
    assert list(rolling) == [15, 39] and rolling.by == "period"
    assert_same_fit(rolling[39], template(seed=rolling.group_seed(39)).fit(series.iloc[24:39]))


def test_windows_run_within_each_group_and_route_by_date(data):
    rolling = ModelSet.rolling(template(), data, window="20D", by="station",
                               dates=pd.to_datetime(["2021-02-01", "2021-02-05"]))
    assert rolling.by == ("station", "day")
    assert list(rolling) == [(s, pd.Timestamp(d)) for s in STATIONS for d in ("2021-02-01", "2021-02-05")]
    key = ("south", pd.Timestamp("2021-02-05"))
    south = data[data.station == "south"].drop(columns="station")
    window = south[(south.index >= "2021-01-16") & (south.index < "2021-02-05")]
    assert len(window) == 20
    assert_same_fit(rolling[key], template(seed=rolling.group_seed(key)).fit(window))
    cases = data[data.index.isin(pd.to_datetime(["2021-02-01", "2021-02-05"]))]
    densities = rolling.log_density(cases, "rain")
    row = (cases.station == "south").to_numpy() & (cases.index == "2021-02-05")
    np.testing.assert_array_equal(densities[row].to_numpy(),
                                  rolling[key].log_density(cases[row].drop(columns="station"), "rain"))


def test_a_date_without_a_full_window_fails_like_a_group(data):
    series = data[data.station == "north"].drop(columns="station")
    dates = pd.to_datetime(["2021-01-05", "2021-02-01"])
    with pytest.raises(ValueError, match=r"group Timestamp\('2021-01-05 00:00:00'\): 4 periods before"):
        ModelSet.rolling(template(), series, window=10, dates=dates)
    collected = ModelSet.rolling(template(), series, window=10, dates=dates, errors="collect")
    assert list(collected) == [pd.Timestamp("2021-02-01")]
    assert list(collected.errors) == [pd.Timestamp("2021-01-05")]
    with pytest.raises(ValueError, match=r"the only group, Timestamp\('2021-02-01 00:00:00'\), failed: .*too few"):
        ModelSet.rolling(template(), series, window="2D", dates=dates[1:], errors="collect")


# -- errors of the Python surface -----------------------------------------------------------

FITTED = Model(burn_in=5, chain_length=20, chains=1).fit(pd.DataFrame({"a": [0.0, 1, 2, 4]}))


@pytest.mark.parametrize("call, exc, message", [
    (lambda d: ModelSet("model", "station"), TypeError, "unfitted Model"),
    (lambda d: ModelSet(FITTED, "station"), ValueError, "give an unfitted Model"),
    (lambda d: ModelSet(template(), 3), TypeError, "by must be a column name"),
    (lambda d: ModelSet(template(), []), ValueError, "at least one column"),
    (lambda d: ModelSet(template(), "station").fit(d.to_numpy()), TypeError, "must be a DataFrame"),
    (lambda d: ModelSet(template(), "site").fit(d), ValueError, "no column .*'site'"),
    (lambda d: ModelSet(template(), "station").fit(d, errors="ignore"), ValueError, "errors must be"),
    (lambda d: ModelSet(template(), "station").fit(d.assign(station=[None] + ["a"] * 119)),
     ValueError, "'station' is missing in the row"),
    (lambda d: ModelSet(template(), "station").fit(d.assign(station=1j)), TypeError, "group key"),
    (lambda d: ModelSet(template(), "station").forecast(d), RuntimeError, "no models"),
    (lambda d: ModelSet.rolling(template(), d, window=0), ValueError, "at least 1 row"),
    (lambda d: ModelSet.rolling(template(), d, window=1.5), TypeError, "number of rows or a pandas offset"),
    (lambda d: ModelSet.rolling(template(), d.reset_index(), window="5D"), ValueError, "needs a name"),
    (lambda d: ModelSet.rolling(template(), d.rename_axis("t").reset_index().set_index("station"),
                                window="5D"), ValueError, "needs a DatetimeIndex"),
    (lambda d: ModelSet.rolling(template(), d.to_numpy(), window=5), TypeError, "indexed by time"),
])
def test_bad_arguments_are_refused_by_name(data, call, exc, message):
    with pytest.raises(exc, match=message):
        call(data)


@pytest.mark.parametrize("seed, exc", [(-1, ValueError), (1.5, TypeError), ("1", TypeError)])
def test_seeds_of_draws_are_refused_by_name(stations, cases, seed, exc):
    for call in (lambda: stations.forecast(cases, seed=seed), lambda: stations.climatology(seed=seed),
                 lambda: stations.verify(cases, "rain", seed=seed)):
        with pytest.raises(exc, match="seed"):
            call()


@pytest.mark.parametrize("key, message", [
    (("north",), "one value of 'station'"),
    (1j, "group key"),
])
def test_keys_of_the_wrong_shape_are_refused(stations, key, message):
    with pytest.raises((TypeError, ValueError), match=message):
        stations.group_seed(key)


def test_cases_must_be_a_frame_with_the_keys(stations, cases):
    with pytest.raises(TypeError, match="must be a DataFrame"):
        stations.forecast(cases.to_numpy())
    with pytest.raises(ValueError, match="no column .*'station'"):
        stations.forecast(cases.drop(columns="station"))


# -- control ------------------------------------------------------------------------------

def test_one_progress_bar_over_all_groups(data, capfd):
    ModelSet(template(burn_in=5, chain_length=20), by="station", progress=True).fit(data)
    err = capfd.readouterr().err
    assert "3/3" in err and "group" in err


def test_ctrl_c_stops_every_group_and_keeps_the_set():
    latency = run_child("""
        import pandas as pd
        from drelmodel import Model, ModelSet

        rng = np.random.default_rng(2)
        def frame(days):
            return pd.DataFrame({"station": np.repeat(np.arange(6), days),
                                 "a": rng.normal(size=6 * days), "b": rng.normal(size=6 * days)})
        models = ModelSet(Model(burn_in=10, chain_length=100, chains=2, seed=1), by="station")
        models.fit(frame(20))
        before = {key: model.engines[0].get_samples()[0] for key, model in models.items()}
        models.model.chain_length = 400000     # a minute of sweeps per group
        interrupted(lambda: models.fit(frame(200)))
        assert list(models) == list(before)
        assert all((models[key].engines[0].get_samples()[0] == mu).all() for key, mu in before.items())
        print("intact")
        """, signal_after_ready=1.0)
    assert 0.0 <= latency < LATENCY_BOUND


# Ctrl-C ends a call on other processes within this bound, its running batches
# stopped there through the call's stop file.
PROCESS_LATENCY_BOUND = 2.0


@pytest.mark.parametrize("executor", [
    "ProcessPoolExecutor(2)",
    "contextlib.closing(Client(LocalCluster(n_workers=2, threads_per_worker=1, processes=True)))",
], ids=["process pool", "Dask"])
def test_ctrl_c_ends_a_backtest_on_other_processes_and_leaves_them_free(executor):
    latency = run_child(f"""
        import contextlib
        import pandas as pd
        from concurrent.futures import ProcessPoolExecutor
        from dask.distributed import Client, LocalCluster
        from drelmodel import Model, ModelSet

        if __name__ == "__main__":
            rng = np.random.default_rng(2)
            frame = pd.DataFrame({{"a": rng.normal(size=400), "b": rng.normal(size=400)}},
                                 index=pd.date_range("2001-01-01", periods=400, name="date"))
            short = dict(window=30, dates=frame.index[-4:], seed=1)
            quick = Model(burn_in=5, chain_length=20, chains=1, seed=1)
            with {executor} as running:
                pool = running if isinstance(running, ProcessPoolExecutor) else running.get_executor()
                expected = ModelSet.backtest(quick, frame, "a", executor=pool, **short).scores
                # 50 dates a batch, each a fit of 2 x 100000 sweeps: minutes of work on each worker
                interrupted(lambda: ModelSet.backtest(Model(burn_in=100, chain_length=100000, chains=2, seed=1),
                                                      frame, "a", window=300, executor=pool, chunksize=50))
                started = time.monotonic()
                again = ModelSet.backtest(quick, frame, "a", executor=pool, **short).scores
                # seconds at most, however loaded the machine, where batches that ran on would take minutes
                assert time.monotonic() - started < 30, "the workers ran on"
                assert again.equals(expected)
            print("intact")
        """, signal_after_ready=1.0)
    assert 0.0 <= latency < PROCESS_LATENCY_BOUND
