"""PyDREL: module names, construction, sample(), string conversion, pickling,
the layouts of the kept samples, argument errors, console lines, failed fits
that keep the earlier fit, and the posterior that the chain samples."""

import copy
import pickle

import numpy as np
import pytest
from scipy import stats

import drelmodel
import drelmodel.pydrel as pydrel
from conftest import EXACT, correlated_data, fit_all_observed, observed_flags, open_thresholds, pack_cov
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, unpack_covariances
from drelmodel.pydrel import PyDREL
from stdlib_streams import StdStreams, reference_chain, reference_forecast


# -- module ----------------------------------------------------------------

def test_module_names_and_single_module_object():
    import importlib
    import sys

    assert pydrel.sys is sys
    assert pydrel.np is np
    assert importlib.import_module("drelmodel.pydrel") is pydrel
    assert importlib.reload(pydrel) is pydrel and pydrel.PyDREL is PyDREL
    assert drelmodel.PyDREL is PyDREL
    assert (OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED) == (1, 2, 3, 4)


# -- construction, str, pickling ---------------------------------------------

@pytest.mark.parametrize("num_vars, burn_in, chain_length", [(3, 100, 1100), (1, 0, 0), (12, 7, 7)])
def test_constructor_prints_two_lines(capfd, num_vars, burn_in, chain_length):
    PyDREL(num_vars, burn_in, chain_length, 1)
    assert capfd.readouterr().out == (
        f"\tThe number of variables is {num_vars}\n\tThe length of the Markov chain is {chain_length}\n"
    )


def test_constructor_keywords_str_and_no_attributes():
    model = PyDREL(num_vars=2, burn_in=1, chain_length=3, random_seed=9)
    assert str(model) == "Hey"
    with pytest.raises(AttributeError):
        model.anything = 1

    class Sub(PyDREL):
        pass

    assert str(Sub(2, 0, 1, 1)) == "Hey"


@pytest.mark.parametrize(
    "action",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda m: m.__reduce__(), lambda m: m.__setstate__({})],
    ids=["pickle", "copy", "deepcopy", "reduce", "setstate"],
)
def test_pickling_and_copying_are_refused(action):
    model = PyDREL(2, 0, 2, 1)
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        action(model)


WISHART_ERROR = r"^wishart must be one of 'normals', 'bartlett', got "


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((3, -1, 10, 1), {}, ValueError, "burn-in"),
        ((3, 200, 100, 1), {}, RuntimeError, None),
        ((-1, 0, 10, 1), {}, RuntimeError, None),
        ((3, 1, 10, 2**31), {}, OverflowError, None),
        ((3, 1, -(2**31) - 1, 1), {}, OverflowError, None),
        ((3, 1, "10", 1), {}, TypeError, None),
        ((3, 1, 10), {}, TypeError, None),
        ((3, 1, 10, 1), {"wishart": "Bartlett"}, ValueError, WISHART_ERROR + r"'Bartlett'$"),
        ((3, 1, 10, 1), {"wishart": "wishart"}, ValueError, WISHART_ERROR + r"'wishart'$"),
        ((3, 1, 10, 1), {"wishart": None}, ValueError, WISHART_ERROR + r"None$"),
        ((3, 1, 10, 1), {"wishart": b"bartlett"}, ValueError, WISHART_ERROR + r"b'bartlett'$"),
        ((3, 1, 10, 1), {"wishart": ["bartlett"]}, ValueError, WISHART_ERROR + r"\['bartlett'\]$"),
        ((3, 1, 10, 1, "bartlett"), {}, TypeError, None),  # keyword-only
    ],
)
def test_constructor_errors(capfd, args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        PyDREL(*args, **kwargs)
    out = capfd.readouterr().out
    if exc is RuntimeError:  # raised by the sampler after its two lines
        assert out == (f"\tThe number of variables is {args[0]}\n\tThe length of the Markov chain is {args[2]}\n")
    if "wishart" in kwargs:  # refused before the sampler is built
        assert out == ""


def test_float_integer_arguments_are_truncated():
    a = fit_all_observed(2, 1, 6, 10, seed=4)[2]
    model = PyDREL(2.9, 1.5, 6.2, 4.99)
    obs = correlated_data(2, 10)
    mu, _ = model.sample(obs, observed_flags(2, 10), *open_thresholds(2))
    np.testing.assert_array_equal(mu, a)


# -- layouts and exact values ------------------------------------------------

@pytest.mark.parametrize(
    "n, burn_in, chain_length, t",
    [(1, 0, 5, 6), (2, 3, 9, 5), (3, 10, 110, 12), (4, 2, 12, 30), (3, 100, 1100, 50)],
)
def test_all_observed_chain_equals_reference(n, burn_in, chain_length, t):
    seed = 17 + n
    model, obs, mu, cov = fit_all_observed(n, burn_in, chain_length, t, seed)
    kept = chain_length - burn_in
    assert isinstance(mu, np.ndarray) and mu.shape == (kept, n) and mu.dtype == np.float64
    assert mu.flags.c_contiguous
    cov_arr = np.asarray(cov)
    assert cov_arr.shape == (kept, n * (n + 1) // 2)
    assert not (mu == -9999.0).any() and not (cov_arr == -9999.0).any()
    ref_mu, ref_v = reference_chain(obs, StdStreams(seed), burn_in, chain_length)
    np.testing.assert_allclose(mu, ref_mu, **EXACT)
    # Row s: V00, V01, ..., V0n-1, V11, ..., Vn-1n-1 of kept sample s.
    np.testing.assert_allclose(cov_arr, pack_cov(ref_v), **EXACT)


def test_cov_is_a_writable_view_of_float64():
    _, _, _, cov = fit_all_observed(3, 0, 4, 8, seed=1)
    assert not isinstance(cov, np.ndarray)
    view = memoryview(cov)
    assert (view.format, view.ndim, view.readonly, view.shape) == ("d", 2, False, (4, 6))
    arr = np.asarray(cov)
    assert arr.dtype == np.float64 and np.shares_memory(arr, np.asarray(cov))
    arr[0, 0] = 123.5
    assert cov[0, 0] == 123.5


def test_second_fit_replaces_the_first_and_continues_the_stream():
    n, burn_in, chain_length = 3, 2, 12
    model, obs1, _, _ = fit_all_observed(n, burn_in, chain_length, 20, seed=8)
    obs2 = correlated_data(n, 15, seed=5, rho=-0.3)
    mu2, cov2 = model.sample(obs2, observed_flags(n, 15), *open_thresholds(n))
    streams = StdStreams(8)
    reference_chain(obs1, streams, burn_in, chain_length)
    ref_mu, ref_v = reference_chain(obs2, streams, burn_in, chain_length)
    np.testing.assert_allclose(mu2, ref_mu, **EXACT)
    np.testing.assert_allclose(np.asarray(cov2), pack_cov(ref_v), **EXACT)


def one_variable_data():
    """30 values of one variable: missing, left-censored at -0.5, right-censored at 1.5."""
    y = correlated_data(1, 30, seed=11)
    flags = observed_flags(1, 30)
    flags[y <= -0.5] = LEFTCENSORED
    flags[y >= 1.5] = RIGHTCENSORED
    flags[0, ::7] = MISSING
    y = np.where(flags == LEFTCENSORED, -0.5, np.where(flags == RIGHTCENSORED, 1.5, y))
    y[flags == MISSING] = np.nan
    return y, flags, np.array([-0.5]), np.array([1.5])


@pytest.mark.parametrize("kind", ["one variable with gaps", "several variables all observed"])
def test_fit_is_fixed_by_the_seed(kind):
    if kind == "one variable with gaps":
        args = one_variable_data()
        n = 1
        assert {MISSING, LEFTCENSORED, RIGHTCENSORED} <= set(args[1].ravel())
    else:
        n = 4
        args = (correlated_data(n, 20), observed_flags(n, 20), *open_thresholds(n))
    fits = [PyDREL(n, 5, 40, seed).sample(*args) for seed in (3, 3, 4)]
    np.testing.assert_array_equal(fits[0][0], fits[1][0])
    np.testing.assert_array_equal(np.asarray(fits[0][1]), np.asarray(fits[1][1]))
    assert not np.array_equal(fits[0][0], fits[2][0])


# -- argument errors of sample ---------------------------------------------------

N, T = 3, 12


def base_args():
    obs = correlated_data(N, T, seed=2)
    return dict(obs=obs, cm=observed_flags(N, T), leftCensorThresholds=np.zeros(N), rightCensorThresholds=np.ones(N))


def with_flag(i, j, flag, value=None, left=None, right=None):
    def change(a):
        a["cm"][i, j] = flag
        if value is not None:
            a["obs"][i, j] = value
        if left is not None:
            a["leftCensorThresholds"][i] = left
        if right is not None:
            a["rightCensorThresholds"][i] = right
    return change


def setter(key, value):
    def change(a):
        a[key] = value(a[key]) if callable(value) else value
    return change


def readonly(x):
    x = x.copy()
    x.flags.writeable = False
    return x


def all_missing_row(i, periods=T):
    def change(a):
        a["obs"], a["cm"] = a["obs"][:, :periods].copy(), a["cm"][:, :periods].copy()
        a["cm"][i] = MISSING
    return change


SAMPLE_ERRORS = [
    ("cm int64", setter("cm", lambda x: x.astype(np.int64)), ValueError, "dtype mismatch"),
    ("obs float32", setter("obs", lambda x: x.astype(np.float32)), ValueError, "dtype mismatch"),
    ("obs 1-D", setter("obs", lambda x: x[0]), ValueError, "wrong number of dimensions"),
    ("thresholds 2-D, not one per value", setter("leftCensorThresholds", lambda x: x[None]), ValueError,
     r"^leftCensorThresholds has shape \(1, \d+\), expected \(\d+, \d+\)$"),
    ("thresholds 3-D", setter("leftCensorThresholds", lambda x: x[None, None]), ValueError,
     "wrong number of dimensions"),
    ("obs list", setter("obs", lambda x: x.tolist()), TypeError, None),
    ("obs read-only", setter("obs", readonly), ValueError, "read-only"),
    ("obs None", setter("obs", None), IndexError, r"^Out of bounds on buffer access \(axis \d\)$"),
    ("no time periods", lambda a: a.update(obs=a["obs"][:, :0], cm=a["cm"][:, :0]),
     IndexError, r"^Out of bounds on buffer access \(axis 1\)$"),
    ("obs rows", setter("obs", lambda x: x[:2]), ValueError, r"^obs has shape \(2, 12\), expected \(3, 12\)$"),
    ("obs rows 4", setter("obs", lambda x: np.vstack([x, x[:1]])), ValueError,
     r"^obs has shape \(4, 12\), expected \(3, 12\)$"),
    ("cm columns", setter("cm", lambda x: x[:, :11]), ValueError, r"^cm has shape \(3, 11\), expected \(3, 12\)$"),
    ("left length", setter("leftCensorThresholds", lambda x: x[:2]), ValueError,
     r"^leftCensorThresholds has shape \(2,\), expected \(3,\)$"),
    ("right length", setter("rightCensorThresholds", lambda x: np.append(x, 1.0)), ValueError,
     r"^rightCensorThresholds has shape \(4,\), expected \(3,\)$"),
    ("flag 0", with_flag(1, 4, 0), ValueError, r"^Illegal input data flag\. Exiting\.\.\.$"),
    ("flag 5", with_flag(2, 11, 5), ValueError, r"^Illegal input data flag\. Exiting\.\.\.$"),
    ("observed NaN", with_flag(0, 3, OBSERVED, np.nan), ValueError, None),
    ("observed inf", with_flag(2, 0, OBSERVED, -np.inf), ValueError, None),
    ("left-censored NaN", with_flag(1, 2, LEFTCENSORED, np.nan), ValueError, None),
    ("right-censored inf", with_flag(1, 2, RIGHTCENSORED, np.inf), ValueError, None),
    ("left threshold NaN", with_flag(1, 2, LEFTCENSORED, -1.0, left=np.nan), ValueError, None),
    ("left threshold -inf", with_flag(1, 2, LEFTCENSORED, -1.0, left=-np.inf), ValueError, None),
    ("right threshold inf", with_flag(0, 5, RIGHTCENSORED, 2.0, right=np.inf), ValueError, None),
    ("all missing", all_missing_row(1), RuntimeError, r"^All values are missing for variable 1$"),
    ("all missing, too few periods", all_missing_row(2, periods=N), RuntimeError,
     r"^All values are missing for variable 2$"),
    ("too few periods", lambda a: a.update(obs=a["obs"][:, :N], cm=a["cm"][:, :N]), ValueError, None),
    ("unknown keyword", lambda a: a.update(foo=1), TypeError, None),
    ("missing argument", lambda a: a.pop("rightCensorThresholds"), TypeError, None),
]


@pytest.mark.parametrize("change, exc, match", [c[1:] for c in SAMPLE_ERRORS], ids=[c[0] for c in SAMPLE_ERRORS])
def test_sample_argument_errors(capfd, change, exc, match):
    args = base_args()
    change(args)
    model = PyDREL(N, 2, 6, 1)
    capfd.readouterr()
    with pytest.raises(exc, match=match):
        model.sample(**args)
    illegal = match is not None and "Illegal" in match
    assert capfd.readouterr().out == ("Illegal input data flag. Exiting...\n" if illegal else "")
    # the object is still unfitted
    with pytest.raises(SystemExit) as info:
        model.gen_climatology()
    assert info.value.code == 1


@pytest.mark.parametrize(
    "change",
    [
        with_flag(1, 3, MISSING, np.nan),
        with_flag(1, 3, MISSING, np.inf),
        with_flag(1, 3, LEFTCENSORED, -1.0, right=np.nan),  # the right side is not used by variable 1
        with_flag(2, 3, RIGHTCENSORED, 3.0, left=np.nan),
        setter("obs", lambda x: x[:, : N + 1]),
    ],
    ids=["NaN missing", "inf missing", "NaN right threshold unused", "NaN left threshold unused", "n+1 periods"],
)
def test_sample_accepts(capfd, change):
    args = base_args()
    change(args)
    args["cm"] = args["cm"][:, : args["obs"].shape[1]]
    model = PyDREL(N, 2, 6, 1)
    mu, cov = model.sample(**args)
    assert np.isfinite(mu).all() and np.isfinite(np.asarray(cov)).all()
    assert capfd.readouterr().out.endswith(f"\tSampling using {args['obs'].shape[1]} time periods\n")


@pytest.mark.parametrize("burn_in, chain_length", [(5, 5), (0, 0)])
def test_sample_without_kept_samples_is_refused(capfd, burn_in, chain_length):
    model = PyDREL(N, burn_in, chain_length, 1)
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 0\)$"):
        model.sample(**base_args())
    assert "Sampling using" not in capfd.readouterr().out


# -- non-contiguous arguments ------------------------------------------------

@pytest.mark.parametrize(
    "layout",
    ["fortran", "column slice", "reversed rows", "strided thresholds"],
)
def test_non_contiguous_arguments_give_the_contiguous_result(layout):
    n, t = 3, 14
    obs = correlated_data(n, t, seed=6)
    cm = observed_flags(n, t)
    left, right = open_thresholds(n)
    if layout == "fortran":
        args = (np.asfortranarray(obs), np.asfortranarray(cm), left, right)
    elif layout == "column slice":
        wide = np.repeat(obs, 2, axis=1)
        args = (wide[:, ::2], np.repeat(cm, 2, axis=1)[:, 1::2], left, right)
    elif layout == "reversed rows":
        args = (obs[::-1].copy()[::-1], cm[::-1].copy()[::-1], left, right)
    else:
        args = (obs, cm, np.repeat(left, 3)[::3], np.repeat(right, 2)[1::2])
    assert any(not a.flags.c_contiguous for a in args)
    expected = PyDREL(n, 2, 10, 3).sample(obs, cm, left, right)
    got = PyDREL(n, 2, 10, 3).sample(*args)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(np.asarray(got[1]), np.asarray(expected[1]))


# -- failed sampling calls keep the earlier fit ---------------------------------

PREDICTORS = np.array([0.4, -0.3, 0.0])
PCM = np.array([OBSERVED, OBSERVED, MISSING], dtype=np.int32)


def bad_obs(kind):
    obs = correlated_data(N, T, seed=2)
    cm = observed_flags(N, T)
    if kind == "illegal flag":
        cm[0, 0] = 7
    elif kind == "observed NaN":
        obs[1, 1] = np.nan
    elif kind == "all missing":
        cm[2] = MISSING
    elif kind == "too few periods":
        obs, cm = obs[:, :N], cm[:, :N]
    elif kind == "wrong shape":
        obs, cm = obs[:2], cm[:2]
    return obs, cm


FAILED_FITS = [
    ("sample", "illegal flag", ValueError),
    ("sample", "observed NaN", ValueError),
    ("sample", "all missing", RuntimeError),
    ("sample", "too few periods", ValueError),
    ("sample", "wrong shape", ValueError),
    ("sample_and_forecast", "observed NaN", ValueError),
    ("sample_and_forecast", "illegal case flag", ValueError),
    ("sample_and_forecast", "NaN observed predictor", ValueError),
]


def densities(model):
    obs = correlated_data(N, 9, seed=12)
    return model.calc_densities(obs, np.ones(N, np.int32), *open_thresholds(N), 2)


@pytest.mark.parametrize("method, kind, exc", FAILED_FITS)
def test_failed_fit_keeps_the_earlier_fit(method, kind, exc):
    twins = [fit_all_observed(N, 3, 15, 20, seed=21)[0] for _ in range(2)]
    model, twin = twins
    before = (model.gen_climatology(), densities(model))
    left, right = open_thresholds(N)
    obs, cm = bad_obs(kind)
    with pytest.raises(exc):
        if method == "sample":
            model.sample(obs, cm, left, right)
        else:
            pcm, predictors = PCM.copy(), PREDICTORS.copy()
            if kind == "illegal case flag":
                pcm[0] = 0
            if kind == "NaN observed predictor":
                predictors[1] = np.nan
            model.sample_and_forecast(obs, cm, predictors, pcm, left, right)
    np.testing.assert_array_equal(model.gen_climatology(), before[0])
    np.testing.assert_array_equal(densities(model), before[1])
    # no draw was consumed either: the forecast continues exactly as on the twin
    np.testing.assert_array_equal(model.forecast(PREDICTORS, PCM, left, right),
                                  twin.forecast(PREDICTORS, PCM, left, right))


def test_covariance_failure_keeps_the_earlier_fit(capfd):
    """A variable that never varies makes every covariance draw fail: ten
    attempts of n * (T - 1) normals each, nine retry lines, a RuntimeError."""
    seed, burn_in, chain_length = 21, 3, 15
    model, obs, mu, cov = fit_all_observed(N, burn_in, chain_length, 20, seed=seed)
    before = (model.gen_climatology(), densities(model))
    flat = correlated_data(N, 8, seed=4)
    flat[1] = 2.5
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=r"^could not find a positive definite V\. Exiting$"):
        model.sample(flat, observed_flags(N, 8), *open_thresholds(N))
    out = capfd.readouterr().out
    assert out == ("\tSampling using 8 time periods\n"
                   + "".join(f"V not positive definite - retrying attempt #{k}\n" for k in range(1, 10))
                   + "could not find a positive definite V. Exiting\n")
    np.testing.assert_array_equal(model.gen_climatology(), before[0])
    np.testing.assert_array_equal(densities(model), before[1])
    streams = StdStreams(seed)
    ref_mu, ref_v = reference_chain(obs, streams, burn_in, chain_length)
    streams.normals(10 * N * (8 - 1))
    expected = reference_forecast(ref_mu, ref_v, PREDICTORS, 2, streams, burn_in)
    np.testing.assert_allclose(model.forecast(PREDICTORS, PCM, *open_thresholds(N)), expected, **EXACT)


def test_covariance_failure_on_a_new_object_leaves_it_unfitted():
    model = PyDREL(2, 0, 3, 1)
    obs = np.vstack([np.arange(6.0), np.full(6, 1.0)])
    with pytest.raises(RuntimeError):
        model.sample(obs, observed_flags(2, 6), *open_thresholds(2))
    with pytest.raises(SystemExit) as info:
        model.forecast(np.zeros(2), np.array([1, 3], np.int32), *open_thresholds(2))
    assert info.value.code == 1


# -- console lines ---------------------------------------------------------------

def test_console_lines_and_the_process_survives(child):
    result = child(
        """
        import numpy as np
        from drelmodel.pydrel import PyDREL
        inf = np.inf
        m = PyDREL(2, 1, 4, 3)
        obs = np.array([[0.1, 0.5, -0.3, 0.9, 0.2], [1.0, 0.2, 0.4, -0.7, 0.3]])
        cm = np.ones((2, 5), np.int32)
        open_ = (np.array([-inf, -inf]), np.array([inf, inf]))
        m.sample(obs, cm, *open_)
        bad = cm.copy(); bad[1, 2] = 9
        for call in (lambda: m.sample(obs, bad, *open_),
                     lambda: m.sample(np.vstack([obs[0], np.ones(5)]), cm, *open_),
                     lambda: m.calc_densities(obs, np.array([1, 3], np.int32), *open_, 0),
                     lambda: PyDREL(2, 5, 4, 1)):
            try:
                call()
            except Exception as e:
                print(type(e).__name__)
        PyDREL(2, 1, 4, 1).forecast(np.zeros(2), np.array([1, 3], np.int32), *open_)
        print("not reached")
        """
    )
    expected = (
        "\tThe number of variables is 2\n\tThe length of the Markov chain is 4\n"
        "\tSampling using 5 time periods\n"
        "Illegal input data flag. Exiting...\nValueError\n"
        "\tSampling using 5 time periods\n"
        + "".join(f"V not positive definite - retrying attempt #{k}\n" for k in range(1, 10))
        + "could not find a positive definite V. Exiting\nRuntimeError\n"
        "Densities for cases with missing predictors is not implemented yet. Exiting.\nValueError\n"
        "\tThe number of variables is 2\n\tThe length of the Markov chain is 4\nRuntimeError\n"
        "\tThe number of variables is 2\n\tThe length of the Markov chain is 4\n"
        "Attempted to generate forecasts when sampling has not occurred. Exiting.\n"
    )
    assert result.stdout == expected
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr


# -- the posterior the chain samples ---------------------------------------------

def assert_within(estimate, expected, standard_error, k=5.0):
    """|estimate - expected| below k standard errors, element by element."""
    np.testing.assert_array_less(np.abs(np.asarray(estimate) - expected), k * np.asarray(standard_error))


def test_complete_data_posterior_moments():
    """On complete data every sweep is an independent draw of
    V ~ inverse-Wishart(S, T - 1) and mu | V ~ N(sample mean, V / T), so
    E[V] = S / (T - n - 2), E[mu] = sample mean and Cov(mu) = E[V] / T."""
    n, t, draws = 3, 15, 60000
    obs = correlated_data(n, t, seed=9, rho=0.7, scale=2.0, shift=1.0)
    model = PyDREL(n, 0, draws, 2024)
    mu, cov = model.sample(obs, observed_flags(n, t), *open_thresholds(n))
    v = unpack_covariances(cov, n)
    centred = obs - obs.mean(axis=1, keepdims=True)
    expected_v = centred @ centred.T / (t - n - 2)
    root_n = np.sqrt(draws)
    assert_within(v.mean(axis=0), expected_v, v.std(axis=0) / root_n)
    assert_within(mu.mean(axis=0), obs.mean(axis=1), mu.std(axis=0) / root_n)
    dev = mu - mu.mean(axis=0)
    products = dev[:, :, None] * dev[:, None, :]
    assert_within(products.mean(axis=0), expected_v / t, products.std(axis=0) / root_n)


@pytest.mark.parametrize("wishart", ["normals", "bartlett"])
@pytest.mark.parametrize("kind", ["missing", "left-censored", "right-censored"])
def test_one_variable_posterior_with_gaps(kind, wishart):
    """With one variable the chain samples the posterior of (mu, v) under the
    prior 1/v given the observed values and the censoring events, whichever
    way it draws the covariance; its means are compared with a numerical
    integration on a grid."""
    y = correlated_data(1, 30, seed=3, scale=2.0, shift=1.0)[0]
    flags = np.ones(30, np.int32)
    values = y.copy()
    left, right = np.array([-np.inf]), np.array([np.inf])
    if kind == "missing":
        flags[::3] = MISSING
        values[flags == MISSING] = np.nan
    elif kind == "left-censored":
        left[0] = 0.0
        flags[y <= 0.0] = LEFTCENSORED
        values[flags == LEFTCENSORED] = 0.0
    else:
        right[0] = 2.0
        flags[y >= 2.0] = RIGHTCENSORED
        values[flags == RIGHTCENSORED] = 2.0
    assert 6 <= (flags != OBSERVED).sum() <= 12

    draws, burn_in = 100000, 1000
    model = PyDREL(1, burn_in, burn_in + draws, 77, wishart=wishart)
    mu, cov = model.sample(values[None], flags[None], left, right)
    mu, v = mu[:, 0], np.asarray(cov)[:, 0]

    observed = y[flags == OBSERVED]
    m, s = observed.mean(), observed.std()
    mu_grid = np.linspace(m - 3 * s, m + 3 * s, 401)[:, None]
    log_v = np.linspace(np.log(s * s) - 3, np.log(s * s) + 3, 401)[None, :]
    sd = np.exp(log_v / 2)
    # density in (mu, log v): prior 1/v times the Jacobian v is flat
    log_post = stats.norm.logpdf(observed[None, None, :], mu_grid[..., None], sd[..., None]).sum(axis=-1)
    if kind == "left-censored":
        log_post += (flags == LEFTCENSORED).sum() * stats.norm.logcdf((left[0] - mu_grid) / sd)
    if kind == "right-censored":
        log_post += (flags == RIGHTCENSORED).sum() * stats.norm.logsf((right[0] - mu_grid) / sd)
    w = np.exp(log_post - log_post.max())
    w /= w.sum()
    expected_mu, expected_v = (w * mu_grid).sum(), (w * np.exp(log_v)).sum()

    def batch_se(x, batches=100):
        means = x.reshape(batches, -1).mean(axis=1)
        return means.std(ddof=1) / np.sqrt(batches)

    assert_within(mu.mean(), expected_mu, batch_se(mu))
    assert_within(v.mean(), expected_v, batch_se(v))
