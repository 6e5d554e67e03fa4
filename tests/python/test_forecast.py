"""PyDREL forecasting: forecast, sample_and_forecast, gen_climatology and
calc_densities, their exact values where the seed fixes them, their
distributions where it does not, and their errors."""

import numpy as np
import pytest
from scipy import stats
from scipy.special import logsumexp

from conftest import EXACT, correlated_data, data_with_gaps, fit_all_observed, observed_flags, open_thresholds, pack_cov
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, unpack_covariances
from drelmodel.pydrel import PyDREL
from stdlib_streams import StdStreams, reference_chain, reference_climatology, reference_forecast


def batch_se(x, batches=50):
    """Standard error of the mean of a correlated series, by batch means."""
    x = np.asarray(x)[: len(x) // batches * batches]
    means = x.reshape(batches, -1, *x.shape[1:]).mean(axis=1)
    return means.std(axis=0, ddof=1) / np.sqrt(batches)


def used_samples(mu, cov, burn_in):
    """The kept samples that forecasts and densities use: burn_in onwards."""
    n = mu.shape[1]
    return mu[burn_in:], unpack_covariances(cov, n)[burn_in:]


# -- forecasts fixed by the seed ---------------------------------------------------

@pytest.mark.parametrize("combined", [False, True], ids=["sample+forecast", "sample_and_forecast"])
@pytest.mark.parametrize("missing", [0, 1, 2])
def test_one_missing_variable_equals_reference(missing, combined):
    n, burn_in, chain_length, t, seed = 3, 5, 45, 25, 31
    obs = correlated_data(n, t, seed=1)
    left, right = open_thresholds(n)
    x = np.array([0.7, -0.4, 1.1])
    x[missing] = np.nan  # the value of a missing entry is never read
    pcm = np.full(n, OBSERVED, np.int32)
    pcm[missing] = MISSING
    model = PyDREL(n, burn_in, chain_length, seed)
    if combined:
        mu, cov, first = model.sample_and_forecast(obs, observed_flags(n, t), x, pcm, left, right)
    else:
        mu, cov = model.sample(obs, observed_flags(n, t), left, right)
        first = model.forecast(x, pcm, left, right)
    second = model.forecast(x, pcm, left, right)

    streams = StdStreams(seed)
    ref_mu, ref_v = reference_chain(obs, streams, burn_in, chain_length)
    np.testing.assert_allclose(mu, ref_mu, **EXACT)
    np.testing.assert_allclose(np.asarray(cov), pack_cov(ref_v), **EXACT)
    for got in (first, second):
        assert got.shape == (chain_length - 2 * burn_in, n)
        # the draws continue the fit's stream, one normal per kept sample
        np.testing.assert_allclose(got, reference_forecast(ref_mu, ref_v, x, missing, streams, burn_in), **EXACT)
        others = np.arange(n) != missing
        np.testing.assert_array_equal(got[:, others], np.broadcast_to(x[others], (len(got), n - 1)))
        assert np.unique(got[:, missing]).size == len(got)
    assert not np.array_equal(first, second)


@pytest.mark.parametrize("n, burn_in, chain_length", [(1, 0, 5), (2, 3, 10), (4, 10, 30)])
def test_every_element_is_written(n, burn_in, chain_length):
    obs, cm, left, right = data_with_gaps(n, 40, seed=n, missing_every=9)
    x = np.linspace(-0.5, 0.5, n)
    pcm = np.full(n, MISSING, np.int32)
    pcm[1:] = [LEFTCENSORED, RIGHTCENSORED, OBSERVED][: n - 1]
    x[pcm == LEFTCENSORED] = -1.0
    x[pcm == RIGHTCENSORED] = 1.2
    model = PyDREL(n, burn_in, chain_length, 5)
    *_, combined = model.sample_and_forecast(obs, cm, x, pcm, left, right)
    rows = chain_length - 2 * burn_in
    for result in (combined, model.forecast(x, pcm, left, right), model.gen_climatology()):
        assert result.shape == (rows, n)
        assert np.isfinite(result).all() and not (result == -9999.0).any()


def test_shapes_of_the_documented_configuration():
    n, burn_in, chain_length = 3, 100, 1100
    obs, cm, left, right = data_with_gaps(n, 40, missing_every=9)
    x, pcm = np.array([0.2, 0.0, 0.0]), np.array([OBSERVED, MISSING, MISSING], np.int32)
    model = PyDREL(n, burn_in, chain_length, 1)
    mu, cov, forecasts = model.sample_and_forecast(obs, cm, x, pcm, left, right)
    assert (mu.shape, np.asarray(cov).shape, forecasts.shape) == ((1000, 3), (1000, 6), (900, 3))
    assert model.forecast(x, pcm, left, right).shape == (900, 3)
    assert model.gen_climatology().shape == (900, 3)
    assert model.calc_densities(np.nan_to_num(obs), np.ones(n, np.int32), left, right, 0).shape == (40,)


# -- forecast distributions --------------------------------------------------------

@pytest.mark.parametrize("side", ["left", "right"])
def test_censored_predictor_stays_on_its_side(side):
    """Predictor 0 censored at c, variable 1 missing: predictor 0 follows its
    normal truncated at c, variable 1 its regression on predictor 0."""
    n, burn_in, chain_length = 2, 200, 6200
    model, _, mu, cov = fit_all_observed(n, burn_in, chain_length, 60, seed=13, data_seed=4)
    left, right = open_thresholds(n)
    c = 0.3
    flag = LEFTCENSORED if side == "left" else RIGHTCENSORED
    (left if side == "left" else right)[0] = c
    forecasts = model.forecast(np.array([c, 0.0]), np.array([flag, MISSING], np.int32), left, right)
    z0, z1 = forecasts[:, 0], forecasts[:, 1]
    assert (z0 <= c).all() if side == "left" else (z0 >= c).all()
    assert np.unique(z0).size > 0.99 * len(z0) and np.unique(z1).size == len(z1)

    m, v = used_samples(mu, np.asarray(cov), burn_in)
    sd0 = np.sqrt(v[:, 0, 0])
    a = (c - m[:, 0]) / sd0
    if side == "left":
        mean0 = m[:, 0] - sd0 * stats.norm.pdf(a) / stats.norm.cdf(a)
    else:
        mean0 = m[:, 0] + sd0 * stats.norm.pdf(a) / stats.norm.sf(a)
    mean1 = m[:, 1] + v[:, 1, 0] / v[:, 0, 0] * (mean0 - m[:, 0])
    expected = np.array([mean0.mean(), mean1.mean()])
    assert np.all(np.abs(forecasts.mean(axis=0) - expected) <= 5 * batch_se(forecasts) + 1e-3)


@pytest.mark.parametrize("observed", [[0], []], ids=["two missing", "all missing"])
def test_missing_variables_follow_their_joint_conditional(observed):
    """The forecasts of the missing variables are draws of the mixture over
    the used samples of their normal distribution given the observed ones:
    mean = average conditional mean, covariance = average conditional
    covariance + covariance of the conditional means."""
    n, burn_in, chain_length = 3, 100, 6100
    model, _, mu, cov = fit_all_observed(n, burn_in, chain_length, 80, seed=3, data_seed=7)
    x = np.array([1.2, np.nan, np.nan])
    pcm = np.full(n, MISSING, np.int32)
    pcm[observed] = OBSERVED
    forecasts = model.forecast(x, pcm, *open_thresholds(n))
    miss = [i for i in range(n) if i not in observed]
    np.testing.assert_array_equal(forecasts[:, observed], np.broadcast_to(x[observed], (len(forecasts), len(observed))))

    m, v = used_samples(mu, np.asarray(cov), burn_in)
    if observed:
        gain = v[:, miss][:, :, observed] / v[:, observed, observed][:, None]
        cond_mean = m[:, miss] + gain[..., 0] * (x[observed] - m[:, observed])
        cond_cov = v[:, miss][:, :, miss] - gain * v[:, observed][:, :, miss]
    else:
        cond_mean, cond_cov = m, v
    expected_mean = cond_mean.mean(axis=0)
    expected_cov = cond_cov.mean(axis=0) + np.cov(cond_mean.T)
    got = forecasts[:, miss]
    assert np.all(np.abs(got.mean(axis=0) - expected_mean) <= 5 * batch_se(got))
    sd = np.sqrt(np.diag(expected_cov))
    got_corr, expected_corr = np.corrcoef(got.T), expected_cov / np.outer(sd, sd)
    np.testing.assert_allclose(got.std(axis=0), sd, rtol=0.08)
    np.testing.assert_allclose(got_corr, expected_corr, atol=0.08)
    assert abs(expected_corr[0, 1]) > 0.3  # the dependence is there to be seen


# -- climatology -----------------------------------------------------------------

@pytest.mark.parametrize("burn_in", [0, 4])
def test_climatology_is_repeatable_and_equals_reference(burn_in):
    n, chain_length = 3, 40
    obs, cm, left, right = data_with_gaps(n, 30, seed=2, missing_every=9)
    model = PyDREL(n, burn_in, chain_length, 12)
    mu, cov = model.sample(obs, cm, left, right)
    first = model.gen_climatology()
    model.forecast(np.zeros(n), np.array([OBSERVED, MISSING, OBSERVED], np.int32), left, right)
    second = model.gen_climatology()
    np.testing.assert_array_equal(first, second)
    assert first.shape == (chain_length - 2 * burn_in, n)
    np.testing.assert_allclose(first, reference_climatology(mu, unpack_covariances(cov, n), burn_in), **EXACT)


# -- densities -------------------------------------------------------------------

LEFT = np.array([-0.2, 0.1, 0.3])
RIGHT = np.array([0.5, 0.4, -0.1])


def reference_log_densities(mu, v, cases, pos, flag):
    """Log of the mean over samples of the predictive density (or probability
    of the censored side) of variable pos given the others, by scipy."""
    rest = [j for j in range(mu.shape[1]) if j != pos]
    out = []
    for x in cases.T:
        terms = []
        for m, s in zip(mu, v):
            w = np.linalg.solve(s[np.ix_(rest, rest)], s[rest, pos])
            mean = m[pos] + w @ (x[rest] - m[rest])
            sd = np.sqrt(s[pos, pos] - w @ s[rest, pos])
            if flag == LEFTCENSORED:
                terms.append(stats.norm.logcdf(LEFT[pos], mean, sd))
            elif flag == RIGHTCENSORED:
                terms.append(stats.norm.logsf(RIGHT[pos], mean, sd))
            else:
                terms.append(stats.norm.logpdf(x[pos], mean, sd))
        out.append(logsumexp(terms) - np.log(len(terms)))
    return np.array(out)


@pytest.fixture(scope="module")
def fitted3():
    obs, cm, left, right = data_with_gaps(3, 40, seed=8, missing_every=9)
    model = PyDREL(3, 10, 70, 4)
    mu, cov = model.sample(obs, cm, left, right)
    cases = correlated_data(3, 8, seed=30)
    return model, mu, np.asarray(cov).copy(), cases


@pytest.mark.parametrize("flag", [OBSERVED, LEFTCENSORED, RIGHTCENSORED])
@pytest.mark.parametrize("pos", [0, 1, 2])
def test_log_densities_equal_scipy(fitted3, pos, flag):
    model, mu, cov, cases = fitted3
    flags = np.array([OBSERVED, LEFTCENSORED, RIGHTCENSORED], np.int32)  # only flags[pos] matters
    flags[pos] = flag
    got = model.calc_densities(cases, flags, LEFT, RIGHT, pos)
    m, v = used_samples(mu, cov, 10)
    assert len(m) == 50
    np.testing.assert_allclose(got, reference_log_densities(m, v, cases, pos, flag), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("pos", [0, 1])
def test_two_variable_log_density_formula(pos):
    burn_in = 7
    model, _, mu, cov = fit_all_observed(2, burn_in, 40, 20, seed=6)
    cases = correlated_data(2, 5, seed=9)
    got = model.calc_densities(cases, np.ones(2, np.int32), *open_thresholds(2), pos)
    other = 1 - pos
    m, cov = mu[burn_in:], np.asarray(cov)[burn_in:]
    s_pp, s_po, s_oo = cov[:, 2 * pos], cov[:, 1], cov[:, 2 * other]
    mean = m[:, [pos]] + (s_po / s_oo)[:, None] * (cases[other] - m[:, [other]])
    var = (s_pp - s_po**2 / s_oo)[:, None]
    density = np.exp(-((cases[pos] - mean) ** 2) / (2 * var)) / np.sqrt(2 * np.pi * var)
    np.testing.assert_allclose(got, np.log(density.mean(axis=0)), rtol=1e-9)


def test_log_density_extremes_and_position_conversion(fitted3):
    model, _, _, cases = fitted3
    far = np.full(3, 40.0)
    ones = np.ones(3, np.int32)
    left = model.calc_densities(cases, np.array([1, LEFTCENSORED, 1], np.int32), far, far, 1)
    right = model.calc_densities(cases, np.array([1, RIGHTCENSORED, 1], np.int32), far, far, 1)
    assert np.all(left <= 0) and np.all(left > -1e-9)
    assert np.all(right < -100)
    by_int = model.calc_densities(cases, ones, LEFT, RIGHT, 1)
    np.testing.assert_array_equal(model.calc_densities(cases, ones, LEFT, RIGHT, 1.0), by_int)
    np.testing.assert_array_equal(model.calc_densities(cases, ones, LEFT, RIGHT, 1.9), by_int)
    np.testing.assert_array_equal(
        model.calc_densities(obs=cases, flags=ones, leftCensorThresholds=LEFT, rightCensorThresholds=RIGHT,
                             position=1), by_int)


def test_log_densities_without_used_samples_are_nan():
    model = PyDREL(2, 5, 10, 1)
    model.sample(correlated_data(2, 9), observed_flags(2, 9), *open_thresholds(2))
    assert np.isnan(model.calc_densities(correlated_data(2, 4), np.ones(2, np.int32), *open_thresholds(2), 0)).all()


# -- non-contiguous arguments ------------------------------------------------------

def test_non_contiguous_forecast_and_density_arguments():
    def strided(a):
        return np.repeat(a, 2)[::2]

    def reversed_view(a):
        return a[::-1].copy()[::-1]

    model, twin = (fit_all_observed(3, 4, 30, 20, seed=10)[0] for _ in range(2))
    x = np.array([0.3, 0.0, -0.6])
    pcm = np.array([OBSERVED, MISSING, OBSERVED], np.int32)
    left, right = np.array([-1.0, -1.0, -0.5]), np.full(3, 2.0)
    flags = np.array([OBSERVED, LEFTCENSORED, RIGHTCENSORED], np.int32)
    cases = correlated_data(3, 6, seed=3)
    args = [(x, pcm, left, right), (strided(x), reversed_view(pcm), reversed_view(left), strided(right))]
    assert not any(a.flags.c_contiguous for a in args[1])
    np.testing.assert_array_equal(model.forecast(*args[0]), twin.forecast(*args[1]))
    for pos in range(3):
        np.testing.assert_array_equal(
            model.calc_densities(cases, flags, left, right, pos),
            twin.calc_densities(np.asfortranarray(cases), strided(flags), strided(left), reversed_view(right), pos))


# -- errors ------------------------------------------------------------------------

def valid_args():
    return dict(
        predictors=np.array([0.1, 0.0, -0.2]),
        pcm=np.array([OBSERVED, MISSING, OBSERVED], np.int32),
        obs=correlated_data(3, 8, seed=1),
        cm=observed_flags(3, 8),
        flags=np.ones(3, np.int32),
        leftCensorThresholds=np.full(3, -1.0),
        rightCensorThresholds=np.full(3, 1.0),
        position=1,
    )


SIGNATURES = {
    "forecast": ["predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"],
    "calc_densities": ["obs", "flags", "leftCensorThresholds", "rightCensorThresholds", "position"],
    "gen_climatology": [],
    "sample_and_forecast": ["obs", "cm", "predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"],
}
DROP = object()


def call(model, method, **changes):
    """The method called by keyword with valid arguments, some of them changed
    (DROP leaves an argument out; an unknown name is passed on)."""
    args = valid_args()
    kwargs = {k: args[k] for k in SIGNATURES[method]}
    kwargs.update(changes)
    return getattr(model, method)(**{k: v for k, v in kwargs.items() if v is not DROP})


ILLEGAL = r"^Illegal input data flag\. Exiting\.\.\.$"
DENSITY_MISSING = r"^Densities for cases with missing predictors is not implemented yet\. Exiting\.$"

FORECAST_ERRORS = [
    # (id, method, changes, exception, message pattern)
    ("pcm int64", "forecast", dict(pcm=np.array([1, 3, 1])), ValueError, "dtype mismatch"),
    ("predictors 2-D", "forecast", dict(predictors=np.zeros((1, 3))), ValueError, "wrong number of dimensions"),
    ("predictors list", "forecast", dict(predictors=[0.1, 0.0, 0.2]), TypeError, None),
    ("predictors None", "forecast", dict(predictors=None), IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    ("predictors length", "forecast", dict(predictors=np.zeros(2)), ValueError,
     r"^predictors has shape \(2,\), expected \(3,\)$"),
    ("pcm length", "forecast", dict(pcm=np.array([1, 3, 1, 1], np.int32)), ValueError,
     r"^pcm has shape \(4,\), expected \(3,\)$"),
    ("left length", "forecast", dict(leftCensorThresholds=np.zeros(1)), ValueError,
     r"^leftCensorThresholds has shape \(1,\), expected \(3,\)$"),
    ("pcm flag 0", "forecast", dict(pcm=np.array([0, 3, 1], np.int32)), ValueError, ILLEGAL),
    ("pcm flag 5", "forecast", dict(pcm=np.array([1, 3, 5], np.int32)), ValueError, ILLEGAL),
    ("observed NaN", "forecast", dict(predictors=np.array([np.nan, 0.0, 0.0])), ValueError, None),
    ("left threshold NaN", "forecast",
     dict(pcm=np.array([LEFTCENSORED, 3, 1], np.int32), leftCensorThresholds=np.array([np.nan, 0, 0])), ValueError, None),
    ("right threshold inf", "forecast",
     dict(pcm=np.array([1, 3, RIGHTCENSORED], np.int32), rightCensorThresholds=np.array([1, 1, np.inf])), ValueError, None),
    ("unknown keyword", "forecast", dict(horizon=1), TypeError, None),
    ("missing argument", "forecast", dict(pcm=DROP), TypeError, None),
    ("climatology argument", "gen_climatology", dict(extra=1), TypeError, None),
    ("missing predictor", "calc_densities", dict(flags=np.array([3, 1, 1], np.int32)), ValueError, DENSITY_MISSING),
    ("missing predictand", "calc_densities", dict(flags=np.array([1, 3, 1], np.int32)), ValueError, DENSITY_MISSING),
    ("position -1", "calc_densities", dict(position=-1), IndexError, None),
    ("position 3", "calc_densities", dict(position=3), IndexError, None),
    ("position str", "calc_densities", dict(position="1"), TypeError, None),
    ("position too large", "calc_densities", dict(position=2**31), OverflowError, None),
    ("flags int64", "calc_densities", dict(flags=np.array([1, 1, 1])), ValueError, "dtype mismatch"),
    ("density obs rows", "calc_densities", dict(obs=np.zeros((2, 8))), ValueError,
     r"^obs has shape \(2, 8\), expected \(3, 8\)$"),
    ("density flags length", "calc_densities", dict(flags=np.array([1, 1], np.int32)), ValueError,
     r"^flags has shape \(2,\), expected \(3,\)$"),
    ("density no cases", "calc_densities", dict(obs=np.zeros((3, 0))), IndexError,
     r"^Out of bounds on buffer access \(axis 1\)$"),
    ("fit and forecast cm int64", "sample_and_forecast", dict(cm=np.ones((3, 8), np.int64)), ValueError,
     "dtype mismatch"),
    ("fit and forecast cm shape", "sample_and_forecast", dict(cm=np.ones((3, 7), np.int32)), ValueError,
     r"^cm has shape \(3, 7\), expected \(3, 8\)$"),
    ("fit and forecast predictors length", "sample_and_forecast", dict(predictors=np.zeros(4)), ValueError,
     r"^predictors has shape \(4,\), expected \(3,\)$"),
    ("fit and forecast pcm flag 5", "sample_and_forecast", dict(pcm=np.array([1, 5, 1], np.int32)), ValueError, ILLEGAL),
    ("fit and forecast no case", "sample_and_forecast", dict(pcm=None), IndexError,
     r"^Out of bounds on buffer access \(axis 0\)$"),
]


@pytest.fixture(scope="module")
def fitted():
    return fit_all_observed(3, 2, 8, 10, seed=1)[0]


@pytest.mark.parametrize("method, changes, exc, match", [c[1:] for c in FORECAST_ERRORS],
                         ids=[c[0] for c in FORECAST_ERRORS])
def test_forecasting_errors(capfd, fitted, method, changes, exc, match):
    capfd.readouterr()
    with pytest.raises(exc, match=match):
        call(fitted, method, **changes)
    printed = {ILLEGAL: "Illegal input data flag. Exiting...\n",
               DENSITY_MISSING: "Densities for cases with missing predictors is not implemented yet. Exiting.\n"}
    assert capfd.readouterr().out == printed.get(match, "")


@pytest.mark.parametrize(
    "method, message",
    [
        ("forecast", "Attempted to generate forecasts when sampling has not occurred. Exiting."),
        ("gen_climatology", "Attempted to generate climatology when sampling has not occurred. Exiting."),
        ("calc_densities", "Attempted to calculate densities when sampling has not occurred. Exiting."),
    ],
)
def test_refusal_before_any_fit(capfd, method, message):
    model = PyDREL(3, 2, 8, 1)
    capfd.readouterr()
    with pytest.raises(SystemExit) as info:
        call(model, method)
    assert info.value.code == 1
    assert capfd.readouterr().out == message + "\n"


@pytest.mark.parametrize("method", ["forecast", "gen_climatology", "sample_and_forecast"])
@pytest.mark.parametrize(
    "chain_length, exc, match",
    [(20, IndexError, r"^Out of bounds on buffer access \(axis 0\)$"), (15, ValueError, "negative dimensions")],
    ids=["chain = 2 burn-in", "chain < 2 burn-in"],
)
def test_no_forecast_samples(method, chain_length, exc, match):
    n, burn_in = 3, 10
    obs, cm = correlated_data(n, 12), observed_flags(n, 12)
    a = valid_args()
    case = (a["predictors"], a["pcm"], a["leftCensorThresholds"], a["rightCensorThresholds"])
    model = PyDREL(n, burn_in, chain_length, 1)
    if method == "sample_and_forecast":
        with pytest.raises(exc, match=match):
            model.sample_and_forecast(obs, cm, *case)
        with pytest.raises(SystemExit):  # nothing was fitted
            model.calc_densities(obs, np.ones(n, np.int32), *case[2:], 0)
        return
    mu, _ = model.sample(obs, cm, *case[2:])
    assert mu.shape == (chain_length - burn_in, n)
    with pytest.raises(exc, match=match):
        model.forecast(*case) if method == "forecast" else model.gen_climatology()


# -- several cases in one call -----------------------------------------------------

def forecast_case_arrays():
    """Three cases of three variables: one missing, one left-censored and
    one right-censored conditioning value, one case with two missing."""
    cases = np.array([[0.4, np.nan, -0.2], [-1.5, 0.3, np.nan], [np.nan, np.nan, 1.4]])
    flags = np.array([[OBSERVED, MISSING, OBSERVED], [LEFTCENSORED, OBSERVED, MISSING],
                      [MISSING, MISSING, RIGHTCENSORED]], np.int32)
    left = np.tile([-1.0, -np.inf, -np.inf], (3, 1))
    right = np.tile([np.inf, np.inf, 1.2], (3, 1))
    return cases, flags, left, right


@pytest.mark.parametrize("seeds", [None, [7, 0, 2**31 - 1]], ids=["continuing", "seeded"])
def test_several_cases_are_successive_forecasts_bit_for_bit(seeds):
    from drelmodel.pydrel import forecast_cases

    obs = correlated_data(3, 20)
    one, two = (PyDREL(3, 6, 30, 4, reproducible=True, verbose=False) for _ in range(2))
    for engine in (one, two):
        engine.sample(obs, observed_flags(3, 20), *open_thresholds(3))
    cases, flags, left, right = forecast_case_arrays()
    together = forecast_cases(one, cases, flags, left, right, seeds=seeds)
    each = [two.forecast(cases[i], flags[i], left[i], right[i], seed=None if seeds is None else seeds[i])
            for i in range(3)]
    np.testing.assert_array_equal(together, np.stack(each))
    # and the engines' sources stand at the same place afterwards
    np.testing.assert_array_equal(one.forecast(cases[0], flags[0], left[0], right[0]),
                                  two.forecast(cases[0], flags[0], left[0], right[0]))


def several_cases_call(model, **changes):
    from drelmodel.pydrel import forecast_cases

    cases, flags, left, right = forecast_case_arrays()
    args = {**dict(cases=cases, flags=flags, left=left, right=right, seeds=None), **changes}
    return forecast_cases(model, args["cases"], args["flags"], args["left"], args["right"], seeds=args["seeds"])


SEVERAL_CASES_ERRORS = [
    ("cases of 2 variables", dict(cases=np.zeros((3, 2))), ValueError, r"^cases has shape \(3, 2\), expected \(3, 3\)$"),
    ("flags of 2 cases", dict(flags=np.ones((2, 3), np.int32)), ValueError,
     r"^flags has shape \(2, 3\), expected \(3, 3\)$"),
    ("flags int64", dict(flags=np.ones((3, 3), np.int64)), ValueError, "dtype mismatch"),
    ("no cases", dict(cases=np.zeros((0, 3))), IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    ("two seeds", dict(seeds=[1, 2]), ValueError, r"^seeds has shape \(2,\), expected \(3,\)$"),
    ("seed too large", dict(seeds=[1, 2**31, 3]), OverflowError, "32-bit signed range"),
    ("seed too small", dict(seeds=[-2**31 - 1, 0, 0]), OverflowError, "32-bit signed range"),
    ("flag 5 in the last case", dict(flags=np.array([[1, 3, 1], [1, 1, 3], [3, 3, 5]], np.int32)), ValueError,
     ILLEGAL),
    ("not an engine", dict(), TypeError, "PyDREL"),
]


@pytest.mark.parametrize("changes, exc, match", [c[1:] for c in SEVERAL_CASES_ERRORS],
                         ids=[c[0] for c in SEVERAL_CASES_ERRORS])
def test_several_cases_errors(fitted, changes, exc, match):
    with pytest.raises(exc, match=match):
        several_cases_call("engine" if exc is TypeError else fitted, **changes)


def test_several_cases_before_any_fit(capfd):
    model = PyDREL(3, 2, 8, 1)
    capfd.readouterr()
    with pytest.raises(SystemExit):
        several_cases_call(model)
    assert capfd.readouterr().out == "Attempted to generate forecasts when sampling has not occurred. Exiting.\n"
