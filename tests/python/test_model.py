"""The labelled Model: flags from NaN and thresholds, inputs of any dtype and
layout, forecasts and log densities as exact compositions of engine calls on
the same chains, verification against scoringrules, diagnostics of several
chains, model files, and every error through the public surface."""

import numpy as np
import pandas as pd
import pytest
import scoringrules
from scipy import stats

from conftest import correlated_data, pack_cov
from drelmodel import unpack_covariances as unpack_cov
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, Model, PyDREL, load_fit, save_fit
from drelmodel.model import MODEL_FORMAT_VERSION

NAMES = ["rain", "fc", "rh"]
BURN_IN, CHAIN_LENGTH = 20, 140
PER_CHAIN = CHAIN_LENGTH - 2 * BURN_IN


def frame(t=60, seed=0):
    """Three correlated variables on a daily index; rain >= 0 with dry days
    at 0, rh right-censored at 1.0, a few gaps; values on a grid of 1/64 so
    that float32 and integer copies hold them exactly."""
    x = np.round(correlated_data(3, t, seed=seed).T * 64) / 64
    x[:, 0] = np.maximum(x[:, 0] + 0.25, 0.0)
    x[3::11, 1] = np.nan
    return pd.DataFrame(x, columns=NAMES, index=pd.date_range("2001-01-01", periods=t, name="day"))


def model(chains=2, seed=5, **kwargs):
    settings = dict(left={"rain": 0.0}, right={"rh": 1.0}, burn_in=BURN_IN,
                    chain_length=CHAIN_LENGTH, chains=chains, seed=seed)
    settings.update(kwargs)
    return Model(**settings)


@pytest.fixture(scope="module")
def data():
    return frame()


@pytest.fixture(scope="module")
def fitted(data):
    return model(transform={"rain": "sqrt"}).fit(data)


def engine_samples(engine):
    """An engine's kept means and covariances, flattened into one array."""
    return np.concatenate([np.asarray(a).ravel() for a in engine.get_samples()])


def samples(m):
    return [engine_samples(e) for e in m.engines]


def model_scale_case(m, row):
    """A case's values on the model scale and its flags, as the engine takes them."""
    v = m._fit.variables
    codes = v.flags(row[np.newaxis])
    return v.to_model_scale(row[np.newaxis], codes, [0])[0], codes[0]


def log_mean_exp(per_chain):
    return np.log(np.mean(np.exp(np.asarray(per_chain)), axis=0))


# -- fitting --------------------------------------------------------------------------

def test_fit_derives_flags_from_nan_and_thresholds_and_runs_the_engine_on_them(data):
    m = model(chains=1).fit(data)
    x = data.to_numpy()
    cm = np.full(x.shape, OBSERVED, dtype=np.int32)
    cm[x[:, 0] <= 0.0, 0] = LEFTCENSORED      # at the threshold counts as censored
    cm[x[:, 2] >= 1.0, 2] = RIGHTCENSORED
    cm[np.isnan(x)] = MISSING
    assert {LEFTCENSORED, RIGHTCENSORED, MISSING} <= set(np.unique(cm))
    obs = np.where(cm == LEFTCENSORED, 0.0, np.where(cm == RIGHTCENSORED, 1.0, x))
    engine = PyDREL(3, BURN_IN, CHAIN_LENGTH, m.chain_seeds[0], reproducible=True, wishart=m.wishart,
                    censored_moves=m.censored_moves)
    engine.sample(np.ascontiguousarray(obs.T), np.ascontiguousarray(cm.T),
                  np.array([0.0, -np.inf, -np.inf]), np.array([np.inf, np.inf, 1.0]))
    np.testing.assert_array_equal(samples(m)[0], engine_samples(engine))


def test_explicit_flags_censor_at_the_value_or_else_at_the_threshold(data):
    """A value flagged censored lies at or beyond its own value; one flagged
    censored without a value at its variable's threshold. The engine gets
    thresholds per value."""
    flags = pd.DataFrame(np.where(data.isna(), MISSING, OBSERVED), index=data.index, columns=NAMES)
    flags.iloc[:5, 0] = LEFTCENSORED   # the first three unknown (dry), the next two below their values
    given = data.copy()
    given.iloc[:3, 0] = np.nan
    plain = model(chains=1, right={}).fit(given, flags)
    engine = PyDREL(3, BURN_IN, CHAIN_LENGTH, plain.chain_seeds[0], reproducible=True,
                    wishart=plain.wishart, censored_moves=plain.censored_moves)
    x = data.to_numpy().copy()
    x[:3, 0] = 0.0
    left = np.tile(np.array([[0.0], [-np.inf], [-np.inf]]), len(x))
    left[0, 3:5] = x[3:5, 0]
    engine.sample(np.ascontiguousarray(x.T), np.array(flags.to_numpy().T, dtype=np.int32),
                  left, np.full((3, len(x)), np.inf))
    np.testing.assert_array_equal(samples(plain)[0], engine_samples(engine))


@pytest.mark.parametrize("variant", ["float32", "nullable integer", "nullable float", "fortran",
                                     "read-only array"])
def test_results_do_not_depend_on_dtype_layout_or_writability(data, variant):
    base = data.assign(fc=np.round(data.fc * 4))      # whole numbers, with gaps
    reference = samples(model().fit(base))
    before = base.copy()
    names = None
    if variant == "float32":
        given = base.astype(np.float32)
    elif variant == "nullable integer":
        given = base.astype({"fc": "Int64"})
        assert given.fc.isna().any()
    elif variant == "nullable float":
        given = base.astype("Float64")
    elif variant == "fortran":
        given = pd.DataFrame(np.asfortranarray(base.to_numpy()), index=base.index, columns=NAMES)
    else:
        given, names = base.to_numpy().copy(), NAMES
        given.setflags(write=False)
    assert all(np.array_equal(a, b) for a, b in zip(samples(model().fit(given, names=names)), reference))
    pd.testing.assert_frame_equal(base, before)


def test_the_same_seed_gives_the_same_chains_and_other_seeds_differ(data):
    a, b, c = model(seed=9).fit(data), model(seed=9).fit(data), model(seed=10).fit(data)
    assert all(np.array_equal(x, y) for x, y in zip(samples(a), samples(b)))
    assert not np.array_equal(samples(a)[0], samples(a)[1])     # chains are independent
    assert not np.array_equal(samples(a)[0], samples(c)[0])


def test_progress_bar_counts_every_sweep_of_every_chain(data, capsys):
    model(progress=True).fit(data)
    assert f"{2 * CHAIN_LENGTH}/{2 * CHAIN_LENGTH}" in capsys.readouterr().err


# -- forecasts ------------------------------------------------------------------------

def test_forecast_of_many_cases_equals_one_case_engine_calls_on_the_same_chains(data):
    cases = data.iloc[:4].copy()
    cases.loc[:, "rain"] = np.nan                   # forecast rain ...
    cases.iloc[1, 1] = np.nan                       # ... and fc where it is missing (also day 3)
    cases.iloc[2, 2] = 1.5                          # rh censored at its threshold
    draws = model(transform={"rain": "sqrt"}).fit(data).forecast(cases.drop(columns="rain"))
    twin = model(transform={"rain": "sqrt"}).fit(data)
    latent = twin.forecast(cases, latent=True)      # a fresh twin: the same engine calls
    twin = model(transform={"rain": "sqrt"}).fit(data)
    assert draws.dims == ("case", "draw", "variable")
    assert list(draws["variable"].values) == NAMES and (draws["case"].values == cases.index.values).all()
    assert draws.shape == (4, 2 * PER_CHAIN, 3)
    left, right = twin._fit.variables.left_z, twin._fit.variables.right_z
    for i in range(4):
        z, codes = model_scale_case(twin, cases.to_numpy()[i])
        engine_draws = np.concatenate([e.forecast(z, codes, left, right) for e in twin.engines])
        rain = np.maximum(engine_draws[:, 0], 0.0) ** 2           # reported as observed: dry is 0
        np.testing.assert_allclose(draws[i, :, 0], rain, rtol=1e-15)
        np.testing.assert_allclose(latent[i, :, 0], np.sign(engine_draws[:, 0]) * engine_draws[:, 0] ** 2,
                                   rtol=1e-15)
        if np.isnan(cases.iloc[i, 1]):
            np.testing.assert_array_equal(draws[i, :, 1], engine_draws[:, 1])
        else:
            assert (draws[i, :, 1] == cases.iloc[i, 1]).all()
        if i == 2:
            assert (draws[i, :, 2] == 1.0).all() and (latent[i, :, 2] >= 1.0).all()
    assert (draws.sel(variable="rain") == 0).any() and (latent.sel(variable="rain") < 0).any()


def test_climatology_is_every_chains_engine_climatology_on_the_data_scale(fitted):
    clim = fitted.climatology()
    expected = np.concatenate([e.gen_climatology() for e in fitted.engines])
    assert clim.dims == ("draw", "variable") and clim.shape == (2 * PER_CHAIN, 3)
    np.testing.assert_allclose(clim.sel(variable="rain"), np.maximum(expected[:, 0], 0) ** 2, rtol=1e-15)
    np.testing.assert_array_equal(clim.sel(variable="rh"), np.minimum(expected[:, 2], 1.0))


# -- log densities ------------------------------------------------------------------------

def test_log_density_equals_calc_densities_where_every_other_variable_is_observed(fitted, data):
    """Where no other variable is censored, the density is the engine's;
    a censored one is conditioned on its event instead (test_densities)."""
    cases = data.dropna().iloc[:12]
    assert ((cases.rain == 0) & (cases.rh < 1)).any() and (cases.rain > 0).any()
    got = fitted.log_density(cases, "rain")
    v = fitted._fit.variables
    for kind, rows in (("dry", cases.rain == 0), ("wet", cases.rain > 0)):
        part = cases[rows & (cases.rh < 1)]
        if part.empty:
            continue
        flags = np.array([LEFTCENSORED if kind == "dry" else OBSERVED, OBSERVED, OBSERVED], np.int32)
        z = np.ascontiguousarray(np.column_stack([np.sqrt(part.rain), part.fc, part.rh]).T)
        expected = log_mean_exp([e.calc_densities(z, flags, v.left_z, v.right_z, 0) for e in fitted.engines])
        if kind == "wet":     # the Jacobian of the square root: dz/dy = 1 / (2 sqrt(y))
            expected -= np.log(2 * np.sqrt(part.rain.to_numpy()))
        np.testing.assert_allclose(got[part.index], expected, rtol=1e-12)


def test_log_density_integrates_out_a_missing_variable_by_the_reduced_model(fitted, data):
    cases = data.iloc[[3, 14, 25, 36]].assign(rain=[0.0, 0.5, 1.25, np.nan])   # fc missing in all four
    got = fitted.log_density(cases.drop(columns="rh"), "rain")               # rh absent too
    assert np.isnan(got.iloc[3])
    # The marginal of rain alone: the mean over kept samples of its normal density.
    per_chain = []
    for e in fitted.engines:
        mu, cov = e.get_samples()
        reduced = PyDREL(1, BURN_IN, CHAIN_LENGTH, 1)
        reduced.set_samples(np.ascontiguousarray(mu[:, :1]), pack_cov(unpack_cov(cov, 3)[:, :1, :1]))
        z = np.sqrt(cases.rain.to_numpy()[np.newaxis, :3])
        flags = [np.array([c], np.int32) for c in (LEFTCENSORED, OBSERVED, OBSERVED)]
        per_chain.append([reduced.calc_densities(z[:, k:k + 1], flags[k], np.zeros(1), np.full(1, np.inf), 0)[0]
                          for k in range(3)])
        kept = slice(BURN_IN, None)
        sd = np.sqrt(unpack_cov(cov, 3)[kept, 0, 0])
        analytic = [stats.norm.cdf(0, mu[kept, 0], sd).mean()] + [
            stats.norm.pdf(np.sqrt(y), mu[kept, 0], sd).mean() for y in (0.5, 1.25)]
        np.testing.assert_allclose(per_chain[-1], np.log(analytic), rtol=1e-10)
    expected = log_mean_exp(per_chain) - np.r_[0.0, np.log(2 * np.sqrt([0.5, 1.25]))]
    np.testing.assert_allclose(got.iloc[:3], expected, rtol=1e-12)


def test_log_density_of_a_censored_target_is_the_probability_of_its_side(fitted, data):
    cases = pd.concat([data.dropna().iloc[[0]]] * 4).assign(rh=[0.2, 1.0, 3.0, np.nan])
    got = fitted.log_density(cases, "rh").to_numpy()
    assert got[1] == got[2] and -30 < got[1] < 0 and np.isnan(got[3])
    # Censored at 1: the mean over kept samples of P(rh >= 1 | rain, fc).
    v = fitted._fit.variables
    z = np.ascontiguousarray(np.array([[np.sqrt(cases.rain.iloc[0])], [cases.fc.iloc[0]], [1.0]]))
    flags = np.array([OBSERVED if cases.rain.iloc[0] > 0 else LEFTCENSORED, OBSERVED, RIGHTCENSORED], np.int32)
    expected = log_mean_exp([e.calc_densities(z, flags, v.left_z, v.right_z, 2) for e in fitted.engines])
    np.testing.assert_allclose(got[1], expected[0], rtol=1e-12)


# -- verification ----------------------------------------------------------------------------

def test_verify_scores_its_draws_with_scoringrules_and_matches_forecast(data):
    test = data.iloc[40:].copy()
    test.iloc[2, 0] = np.nan
    result = model(transform={"rain": "sqrt"}).fit(data.iloc[:40]).verify(test, "rain", seed=3)
    twin = model(transform={"rain": "sqrt"}).fit(data.iloc[:40])
    draws = twin.forecast(test.assign(rain=np.nan), seed=3).sel(variable="rain")
    np.testing.assert_array_equal(result.forecasts, draws)
    y = test.rain.to_numpy()
    np.testing.assert_array_equal(result.scores.crps, scoringrules.crps_ensemble(y, draws.to_numpy()))
    clim = twin.climatology(seed=3).sel(variable="rain").to_numpy()
    np.testing.assert_allclose(result.scores.crps_climatology,
                               scoringrules.crps_ensemble(y, np.tile(clim, (len(y), 1))), rtol=1e-12)
    np.testing.assert_array_equal(result.scores.log_score, -twin.log_density(test, "rain"))
    assert np.isnan(result.scores.iloc[2]).all()
    dry = (y == 0)
    share_dry = (draws.to_numpy() == 0).mean(axis=1)
    pit = result.scores.pit.to_numpy()
    assert dry.any() and (pit[dry] <= share_dry[dry]).all()
    wet = y > 0
    np.testing.assert_array_equal(pit[wet], (draws.to_numpy()[wet] < y[wet, None]).mean(axis=1))
    assert result.pit_histogram.sum() == len(y) - 1
    assert result.crps_skill == pytest.approx(1 - np.nanmean(result.scores.crps)
                                              / np.nanmean(result.scores.crps_climatology))
    assert "CRPS skill" in repr(result)
    again = model(transform={"rain": "sqrt"}).fit(data.iloc[:40]).verify(test, "rain", seed=3)
    np.testing.assert_array_equal(again.scores.pit, pit)


# -- diagnostics -------------------------------------------------------------------------------

def test_summary_of_four_chains_has_each_correlation_once_and_r_hat_near_one():
    data = frame(t=120, seed=2)
    m = model(chains=4, burn_in=100, chain_length=700).fit(data)
    idata = m.to_inference_data()
    assert dict(idata.posterior.sizes) == {"chain": 4, "draw": 600, "var": 3, "pair": 3}
    table = m.summary()
    assert list(table.index) == ["mu[rain]", "mu[fc]", "mu[rh]", "sd[rain]", "sd[fc]", "sd[rh]",
                                 "corr[rain, fc]", "corr[rain, rh]", "corr[fc, rh]"]
    assert (table.r_hat < 1.05).all() and (table.ess_bulk > 400).all()
    # The correlation of rain and fc from the kept covariances of chain 0.
    mu, cov = m.engines[0].get_samples()
    full = unpack_cov(cov, 3)
    np.testing.assert_allclose(idata.posterior.corr.sel(chain=0, pair="rain, fc"),
                               full[:, 0, 1] / np.sqrt(full[:, 0, 0] * full[:, 1, 1]), rtol=1e-14)


# -- files -------------------------------------------------------------------------------------

def test_model_file_round_trip(fitted, data, tmp_path):
    path = tmp_path / "rain.npz"
    fitted.save(path)
    loaded, again = Model.load(path), Model.load(path)
    assert loaded.names == fitted.names and loaded.chains == 2 and loaded.chain_seeds == fitted.chain_seeds
    assert all(np.array_equal(a, b) for a, b in zip(samples(loaded), samples(fitted)))
    assert loaded.transform["rain"].name == "sqrt" and loaded.left == {"rain": 0.0, "fc": -np.inf,
                                                                        "rh": -np.inf}
    np.testing.assert_array_equal(loaded.log_density(data, "rain"), fitted.log_density(data, "rain"))
    np.testing.assert_array_equal(loaded.climatology(), fitted.climatology())
    np.testing.assert_array_equal(loaded.forecast(data.iloc[:3, 1:]), again.forecast(data.iloc[:3, 1:]))


@pytest.mark.parametrize("wishart", ["normals", "bartlett"])
def test_a_save_fit_file_loads_as_a_one_chain_model(tmp_path, wishart):
    """A fit file of save_fit (format version 2) loads as a one-chain model
    that keeps the file's covariance draw."""
    x = correlated_data(3, 50, seed=4)
    engine = PyDREL(3, BURN_IN, CHAIN_LENGTH, 7, wishart=wishart)
    engine.sample(x, np.ones((3, 50), np.int32), np.full(3, -np.inf), np.full(3, np.inf))
    save_fit(tmp_path / "old.npz", engine, np.full(3, -np.inf), np.full(3, np.inf), names=NAMES)
    loaded = Model.load(tmp_path / "old.npz")
    assert loaded.chains == 1 and loaded.names == tuple(NAMES) and loaded.wishart == wishart
    cases = pd.DataFrame(x.T[:5], columns=NAMES)
    expected = engine.calc_densities(np.ascontiguousarray(x[:, :5]), np.ones(3, np.int32),
                                     np.full(3, -np.inf), np.full(3, np.inf), 2)
    np.testing.assert_allclose(loaded.log_density(cases, "rh"), expected, rtol=1e-14)


def test_a_model_file_is_refused_by_load_fit_with_a_pointer_to_model_load(fitted, tmp_path):
    fitted.save(tmp_path / "model.npz")
    with np.load(tmp_path / "model.npz") as archive:
        assert archive["format_version"] == MODEL_FORMAT_VERSION == 3
    with pytest.raises(ValueError, match=r"model\.npz: a Model file \(format version 3\), not a fit file "
                                         r"of save_fit: load it with drelmodel\.Model\.load"):
        load_fit(tmp_path / "model.npz")


def test_a_custom_transform_is_given_again_when_loading(data, tmp_path):
    pair = (np.cbrt, lambda z: z ** 3)
    m = model(chains=1, transform={"fc": pair}).fit(data)
    m.save(tmp_path / "c.npz")
    with pytest.raises(ValueError, match="'fc' has a custom transform"):
        Model.load(tmp_path / "c.npz")
    loaded = Model.load(tmp_path / "c.npz", transform={"fc": pair})
    np.testing.assert_array_equal(loaded.log_density(data, "fc"), m.log_density(data, "fc"))


# -- errors ------------------------------------------------------------------------------------

def _with(data, row, column, value):
    out = data.copy()
    out.iloc[row, NAMES.index(column)] = value
    return out


ERRORS = [
    ("threshold for an unknown name", lambda d: model(left={"snow": 0.0}).fit(d),
     ValueError, "'snow', which is not a variable"),
    ("infinite value", lambda d: model().fit(_with(d, 7, "fc", np.inf)),
     ValueError, r"variable 'fc', period Timestamp\('2001-01-08.*not finite"),
    ("variable without a value", lambda d: model().fit(d.assign(fc=np.nan)),
     ValueError, "'fc' has no usable value"),
    ("too few periods", lambda d: model().fit(d.iloc[:3]), ValueError, "too few"),
    ("text column", lambda d: model().fit(d.assign(fc="x")), TypeError, "'fc' must hold real numbers"),
    ("repeated column", lambda d: model().fit(d.set_axis(["rain", "rain", "rh"], axis=1)),
     ValueError, "names must be distinct"),
    ("repeated name", lambda d: model().fit(d.to_numpy(), names=["a", "b", "a"]),
     ValueError, "names must be distinct"),
    ("outside the transform", lambda d: model(transform={"fc": "log"}, left={}, right={}).fit(d),
     ValueError, "variable 'fc', period .* outside the domain"),
    ("threshold outside the transform", lambda d: model(transform={"rain": "log"}).fit(d),
     ValueError, "left threshold 0.0 of 'rain' lies outside"),
    ("crossed thresholds", lambda d: model(left={"rh": 2.0}).fit(d), ValueError, "'rh' leave no room"),
    ("unknown flag code", lambda d: model().fit(d, np.full(d.shape, 5)), ValueError, "codes 1"),
    ("censored without value or threshold", lambda d: model().fit(d, np.where(d.isna(), 2, 1)),
     ValueError, "variable 'fc', period .* left-censored with no value, and the variable has no left threshold"),
    ("forecast before fit", lambda d: model().forecast(d), RuntimeError, "not been fitted"),
    ("unknown case column", lambda d: model().fit(d).forecast(d.assign(snow=1.0)),
     ValueError, "'snow' is not a variable"),
    ("unknown target", lambda d: model().fit(d).log_density(d, "snow"), ValueError, "'snow' is not"),
    ("unknown one of several targets", lambda d: model().fit(d).log_density(d, ["rain", "snow"]), ValueError,
     "'snow' is not"),
    ("no targets", lambda d: model().fit(d).log_density(d, []), ValueError, "at least one"),
    ("repeated target", lambda d: model().fit(d).log_density(d, ["rain", "rain"]), ValueError, "distinct"),
    ("array without names", lambda d: model().fit(d.to_numpy()), ValueError, "names="),
    ("bad transform", lambda d: model(transform={"rain": "cube"}), ValueError, "unknown transform"),
    ("bad wishart", lambda d: model(wishart="fast"), ValueError, "wishart"),
    ("no forecast samples", lambda d: model(burn_in=70), ValueError, "2 \\* burn_in < chain_length"),
    ("threshold not a number", lambda d: model(left={"rain": "zero"}), ValueError, "real number"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors_name_the_variable_and_the_period(data, call, error, message):
    with pytest.raises(error, match=message):
        call(data)


def test_a_failed_fit_keeps_the_previous_one(data):
    m = model().fit(data)
    before = samples(m)
    with pytest.raises(ValueError):
        m.fit(data.assign(fc=np.nan))
    assert all(np.array_equal(a, b) for a, b in zip(samples(m), before))


@pytest.mark.parametrize("content, message", [
    (dict(format_version=np.int64(4)), "format version 4 by a newer drelmodel"),
    (dict(format_version=np.int64(3), names=np.array(["a"])), "missing or malformed"),
    (dict(format_version=np.int64(1)), "missing key"),         # a fit file, read by load_fit
    (dict(mu=np.zeros(3)), "no 'format_version' key"),
    (dict(format_version=np.array([3, 3])), "'format_version' is not an integer"),
    (np.zeros(3), "not an .npz archive"),
])
def test_loading_refuses_bad_files(tmp_path, content, message):
    path = tmp_path / "bad.npz"
    if isinstance(content, dict):
        np.savez(path, **content)
    else:
        with open(path, "wb") as f:         # a single array under the archive's name
            np.save(f, content)
    with pytest.raises(ValueError, match=message):
        Model.load(path)


def test_a_failing_chain_stops_the_others_and_its_error_propagates():
    from drelmodel._chains import on_chains

    started, stopped = [], []

    def work(c, engine, stop):
        if c == 0:
            raise ArithmeticError("chain 0 failed")
        started.append(c)
        try:
            while True:         # a long chain, checking for a stop between steps
                stop.check()
        except Exception as exc:
            stopped.append(c)
            raise exc

    with pytest.raises(ArithmeticError, match="chain 0 failed"):
        on_chains([None] * 3, work)
    assert sorted(stopped) == sorted(started)    # with fewer cores than chains some never start
