"""Bad input at every argument of every PyDREL method, beyond the tables of
test_sample.py and test_forecast.py: None and lists, read-only and strided
buffers, non-finite values, flags and positions out of range, integers past
32 bits, chain lengths that leave no samples, too few time periods, a
variable that never varies, and sizes past the 32-bit index range.

Nothing ends the process: every refusal is a Python exception, and a refused
call leaves the object usable with its earlier fit unchanged (same kept
samples, same climatology)."""

import functools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import correlated_data, observed_flags, open_thresholds
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from drelmodel.pydrel import PyDREL

N, T, BURN_IN, CHAIN = 3, 12, 2, 10
KEPT = CHAIN - BURN_IN

OUT_OF_BOUNDS = r"^Out of bounds on buffer access \(axis \d\)$"
READ_ONLY = r"^buffer source array is read-only$"
NOT_A_BUFFER = r"not 'list'"
NOT_AN_INTEGER = r"an integer is required"
ILLEGAL = r"^Illegal input data flag\. Exiting\.\.\.$"
ILLEGAL_LINE = "Illegal input data flag. Exiting...\n"
NO_PD = r"^could not find a positive definite V\. Exiting$"

SIGNATURES = {
    "sample": ["obs", "cm", "leftCensorThresholds", "rightCensorThresholds"],
    "move_pilot": ["obs", "cm", "leftCensorThresholds", "rightCensorThresholds"],
    "sample_and_forecast": ["obs", "cm", "predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"],
    "forecast": ["predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"],
    "calc_densities": ["obs", "flags", "leftCensorThresholds", "rightCensorThresholds", "position"],
    "set_samples": ["mu", "cov"],
}
ARRAYS = {"obs", "cm", "predictors", "pcm", "flags", "leftCensorThresholds", "rightCensorThresholds", "mu", "cov"}


@functools.lru_cache(maxsize=None)
def _kept_samples():
    """Kept samples of another fit of the same size, for set_samples."""
    model = PyDREL(N, BURN_IN, CHAIN, 99)
    mu, cov = model.sample(correlated_data(N, 30, seed=40, rho=-0.2), observed_flags(N, 30), *open_thresholds(N))
    return mu, np.asarray(cov).copy()


def valid_args():
    """Fresh, valid arguments for every method, by name."""
    mu, cov = _kept_samples()
    return dict(
        obs=correlated_data(N, T, seed=2),
        cm=observed_flags(N, T),
        predictors=np.array([0.3, 0.0, -0.4]),
        pcm=np.array([OBSERVED, MISSING, OBSERVED], np.int32),
        flags=np.array([OBSERVED, OBSERVED, OBSERVED], np.int32),
        leftCensorThresholds=np.full(N, -1.0),
        rightCensorThresholds=np.full(N, 1.5),
        position=1,
        mu=mu.copy(),
        cov=cov.copy(),
    )


def call(model, method, args=None, **changes):
    """`method` called by keyword with valid arguments (or `args`), some changed."""
    args = valid_args() if args is None else args
    kwargs = {k: args[k] for k in SIGNATURES[method]}
    kwargs.update(changes)
    return getattr(model, method)(**kwargs)


def fitted(seed=7):
    """A model with an earlier fit, and that fit's fingerprint."""
    model = PyDREL(N, BURN_IN, CHAIN, seed)
    model.sample(correlated_data(N, 20, seed=5), observed_flags(N, 20), *open_thresholds(N))
    return model, fingerprint(model)


def fingerprint(model):
    mu, cov = model.get_samples()
    return model.gen_climatology(), mu, cov


def assert_fit_unchanged(model, before):
    for got, expected in zip(fingerprint(model), before):
        np.testing.assert_array_equal(got, expected)
    # and the object still forecasts
    a = valid_args()
    forecasts = model.forecast(a["predictors"], a["pcm"], a["leftCensorThresholds"], a["rightCensorThresholds"])
    assert forecasts.shape == (CHAIN - 2 * BURN_IN, N) and np.isfinite(forecasts).all()


def refused(capfd, model, before, method, exc, match, printed="", **changes):
    """The call raises `exc` matching `match`, prints `printed` and keeps the fit."""
    capfd.readouterr()
    with pytest.raises(exc, match=match):
        call(model, method, **changes)
    assert capfd.readouterr().out == printed
    assert_fit_unchanged(model, before)


def readonly(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


def with_value(name, index, value):
    """valid_args()[name] with one element changed."""
    a = valid_args()[name].copy()
    a[index] = value
    return a


# -- None and lists ------------------------------------------------------------------

# Rows that test_sample.py and test_forecast.py already hold.
_NONE_LIST_ELSEWHERE = {
    ("sample", "obs", "None"), ("sample", "obs", "list"),
    ("forecast", "predictors", "None"), ("forecast", "predictors", "list"),
    ("sample_and_forecast", "pcm", "None"),
}
NONE_AND_LISTS = [
    (method, name, kind)
    for method, names in SIGNATURES.items()
    for name in names
    for kind in ("None", "list")
    if (method, name, kind) not in _NONE_LIST_ELSEWHERE
]


@pytest.mark.parametrize("method, name, kind", NONE_AND_LISTS, ids=["-".join(r) for r in NONE_AND_LISTS])
def test_none_and_list_arguments(capfd, method, name, kind):
    model, before = fitted()
    value = valid_args()[name]
    value = None if kind == "None" else value.tolist() if name in ARRAYS else [value]
    if name not in ARRAYS:
        exc, match = TypeError, (NOT_AN_INTEGER if kind == "None" else None)
    elif kind == "None":  # a None buffer is an empty one
        exc, match = IndexError, OUT_OF_BOUNDS
    else:  # a list has no buffer interface
        exc, match = TypeError, NOT_A_BUFFER
    refused(capfd, model, before, method, exc, match, **{name: value})


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("kind", ["None", "list"])
def test_constructor_none_and_list_arguments(capfd, position, kind):
    args = [N, BURN_IN, CHAIN, 1]
    args[position] = None if kind == "None" else [args[position]]
    with pytest.raises(TypeError):
        PyDREL(*args)
    assert capfd.readouterr().out == ""  # refused before the sampler exists


@pytest.mark.parametrize("method", ["gen_climatology", "get_samples"])
def test_methods_without_arguments_refuse_one(method):
    model, before = fitted()
    with pytest.raises(TypeError):
        getattr(model, method)(None)
    assert_fit_unchanged(model, before)


@pytest.mark.parametrize(
    "kept, changes, exc, match",
    [
        (KEPT, dict(obs=np.zeros((N + 1, T)), cm=None), ValueError, r"^obs has shape \(4, 12\), expected \(3, 12\)$"),
        (KEPT, dict(obs=None, cm=np.ones((N, T + 1), np.int32)), IndexError, OUT_OF_BOUNDS),
        (KEPT, dict(cm=np.ones((N, T + 1), np.int32), leftCensorThresholds=None), ValueError, r"^cm has shape"),
        (0, dict(obs=np.zeros((N + 1, T))), ValueError, r"^obs has shape \(4, 12\), expected \(3, 12\)$"),
        (0, {}, IndexError, OUT_OF_BOUNDS),  # no kept sample: the result is empty
    ],
    ids=["wrong obs before empty cm", "empty obs before wrong cm", "wrong cm before empty threshold",
         "wrong obs before empty result", "empty result"],
)
def test_first_faulty_buffer_decides(kept, changes, exc, match):
    """Each buffer is checked whole (empty, then shape) in the facade's
    argument order, the results last: the first faulty one raises."""
    model = PyDREL(N, CHAIN - kept, CHAIN, 1)
    with pytest.raises(exc, match=match):
        call(model, "sample", **changes)
    with pytest.raises(SystemExit):  # nothing was fitted
        model.gen_climatology()


# -- read-only buffers --------------------------------------------------------------

READ_ONLY_ROWS = [
    (method, name)
    for method, names in SIGNATURES.items()
    for name in names
    if name in ARRAYS and (method, name) != ("sample", "obs")  # in test_sample.py
]


@pytest.mark.parametrize("method, name", READ_ONLY_ROWS, ids=["-".join(r) for r in READ_ONLY_ROWS])
def test_read_only_arguments(capfd, method, name):
    model, before = fitted()
    refused(capfd, model, before, method, ValueError, READ_ONLY, **{name: readonly(valid_args()[name])})


@pytest.mark.parametrize(
    "value, exc, match",
    [
        (np.float64(0.5), (BufferError, ValueError), "read-?only"),  # NumPy scalars export read-only buffers
        (b"\0" * 24, (BufferError, ValueError), "(not writable|read-?only)"),
        (memoryview(np.zeros(3)).toreadonly(), (BufferError, ValueError), "(not writable|read-?only)"),
        (bytearray(24), ValueError, r"^Buffer dtype mismatch, expected 'double' but got 'unsigned char'$"),
        (np.zeros(()), ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 0\)$"),
        (np.zeros(3, np.complex128), ValueError, "dtype mismatch"),
        (np.zeros(3, ">f8"), ValueError, None),  # big-endian doubles
        (1.5, TypeError, None),
        ("abc", TypeError, None),
    ],
    ids=["NumPy scalar", "bytes", "read-only memoryview", "bytearray", "0-d array", "complex", "big-endian", "float",
         "str"],
)
def test_buffers_that_are_not_float64_arrays(capfd, value, exc, match):
    """Read-only buffers of objects other than NumPy arrays raise the buffer
    request's own exception (BufferError) where NumPy raises ValueError."""
    model, before = fitted()
    refused(capfd, model, before, "forecast", exc, match, predictors=value)


def test_writable_buffers_of_other_objects_are_accepted():
    import array

    model = fitted(seed=3)[0]
    twin = fitted(seed=3)[0]
    a = valid_args()
    args = (a["pcm"], a[L], a[R])
    np.testing.assert_array_equal(model.forecast(array.array("d", a["predictors"]), *args),
                                  twin.forecast(a["predictors"], *args))


# -- strided and Fortran-ordered buffers ----------------------------------------------


def relayout(a, layout):
    """The same values as `a` in another memory layout (never C-contiguous)."""
    if layout == "fortran":
        out = np.asfortranarray(a) if a.ndim == 2 else np.repeat(a, 2)[::2]
    elif layout == "every other":
        out = np.repeat(a, 2, axis=-1)[..., 1::2]
    else:  # reversed
        out = np.ascontiguousarray(a[::-1])[::-1]
    np.testing.assert_array_equal(out, a)
    assert not out.flags.c_contiguous or a.size == 1
    return out


STRIDED_ROWS = [
    (method, name, layout)
    for method in ("sample_and_forecast", "set_samples")
    for name in SIGNATURES[method]
    for layout in ("fortran", "every other", "reversed")
]


@pytest.mark.parametrize("method, name, layout", STRIDED_ROWS, ids=["-".join(r) for r in STRIDED_ROWS])
def test_strided_arguments_give_the_contiguous_result(method, name, layout):
    """One argument in another layout: the same results as the C-ordered call
    on a twin model (all data observed and one predictand, so the chain and
    the forecast are fixed by the seed)."""
    args = valid_args()
    models = [fitted(seed=3)[0] for _ in range(2)]
    results = []
    for model, changes in zip(models, ({}, {name: relayout(args[name], layout)})):
        out = call(model, method, args, **changes)
        results.append([np.asarray(x) for x in (out or ())] + list(fingerprint(model)))
    for got, expected in zip(results[1], results[0]):
        np.testing.assert_array_equal(got, expected)


def test_strided_arguments_are_not_written():
    model = fitted(seed=3)[0]
    args = valid_args()
    strided = {k: relayout(args[k], "every other") for k in SIGNATURES["sample_and_forecast"]}
    copies = {k: v.copy() for k, v in strided.items()}
    model.sample_and_forecast(**strided)
    for k in strided:
        np.testing.assert_array_equal(strided[k], copies[k])


# -- non-finite values ----------------------------------------------------------------


def flagged(i, j, flag, value, **thresholds):
    """obs/cm with entry (i, j) flagged and valued, thresholds changed."""
    a = valid_args()
    obs, cm = a["obs"], a["cm"]
    obs[i, j], cm[i, j] = value, flag
    out = dict(obs=obs, cm=cm)
    for side, v in thresholds.items():
        out[side] = with_value(side, i, v)
    return out


def case(i, flag, value, **thresholds):
    """predictors/pcm with variable i flagged and valued, thresholds changed."""
    a = valid_args()
    x, pcm = a["predictors"], a["pcm"]
    x[i], pcm[i] = value, flag
    out = dict(predictors=x, pcm=pcm)
    for side, v in thresholds.items():
        out[side] = with_value(side, i, v)
    return out


inf, nan = np.inf, np.nan
L, R = "leftCensorThresholds", "rightCensorThresholds"
NON_FINITE = r"^Non-finite value {} of variable {} at time period {}$"
LEFT_THRESHOLD = r"^Non-finite left-censoring threshold of variable {}$"
RIGHT_THRESHOLD = r"^Non-finite right-censoring threshold of variable {}$"

NON_FINITE_REFUSED = [
    # (id, method, changes, message)
    ("observed +inf", "sample", flagged(1, 3, OBSERVED, inf), NON_FINITE.format("inf", 1, 3)),
    ("left-censored +inf", "sample", flagged(2, 0, LEFTCENSORED, inf), NON_FINITE.format("inf", 2, 0)),
    ("left-censored -inf", "sample", flagged(2, 0, LEFTCENSORED, -inf), NON_FINITE.format("-inf", 2, 0)),
    ("right-censored NaN", "sample", flagged(0, 11, RIGHTCENSORED, nan), NON_FINITE.format("nan", 0, 11)),
    ("right-censored -inf", "sample", flagged(0, 11, RIGHTCENSORED, -inf), NON_FINITE.format("-inf", 0, 11)),
    ("used left threshold +inf", "sample", flagged(1, 4, LEFTCENSORED, -2.0, **{L: inf}), LEFT_THRESHOLD.format(1)),
    ("used right threshold NaN", "sample", flagged(1, 4, RIGHTCENSORED, 2.0, **{R: nan}), RIGHT_THRESHOLD.format(1)),
    ("used right threshold -inf", "sample", flagged(1, 4, RIGHTCENSORED, 2.0, **{R: -inf}), RIGHT_THRESHOLD.format(1)),
    ("fit: observed -inf", "sample_and_forecast", flagged(0, 0, OBSERVED, -inf), NON_FINITE.format("-inf", 0, 0)),
    ("fit: left-censored NaN", "sample_and_forecast", flagged(2, 5, LEFTCENSORED, nan), NON_FINITE.format("nan", 2, 5)),
    ("fit: used left threshold NaN", "sample_and_forecast", flagged(2, 5, LEFTCENSORED, -2.0, **{L: nan}),
     LEFT_THRESHOLD.format(2)),
    ("fit: observed predictor +inf", "sample_and_forecast", case(0, OBSERVED, inf), NON_FINITE.format("inf", 0, 0)),
    ("fit: right-censored predictor NaN", "sample_and_forecast", case(2, RIGHTCENSORED, nan),
     NON_FINITE.format("nan", 2, 0)),
    ("observed predictor +inf", "forecast", case(0, OBSERVED, inf), NON_FINITE.format("inf", 0, 0)),
    ("observed predictor -inf", "forecast", case(2, OBSERVED, -inf), NON_FINITE.format("-inf", 2, 0)),
    ("left-censored predictor NaN", "forecast", case(0, LEFTCENSORED, nan), NON_FINITE.format("nan", 0, 0)),
    ("left-censored predictor -inf", "forecast", case(0, LEFTCENSORED, -inf), NON_FINITE.format("-inf", 0, 0)),
    ("right-censored predictor +inf", "forecast", case(2, RIGHTCENSORED, inf), NON_FINITE.format("inf", 2, 0)),
    ("used left threshold +inf, case", "forecast", case(0, LEFTCENSORED, -2.0, **{L: inf}), LEFT_THRESHOLD.format(0)),
    ("used left threshold -inf, case", "forecast", case(0, LEFTCENSORED, -2.0, **{L: -inf}), LEFT_THRESHOLD.format(0)),
    ("used right threshold NaN, case", "forecast", case(2, RIGHTCENSORED, 2.0, **{R: nan}), RIGHT_THRESHOLD.format(2)),
    ("used right threshold -inf, case", "forecast", case(2, RIGHTCENSORED, 2.0, **{R: -inf}),
     RIGHT_THRESHOLD.format(2)),
    ("mean NaN", "set_samples", dict(mu=with_value("mu", (3, 1), nan)),
     r"^Kept sample 3: the mean has a non-finite element$"),
    ("mean -inf", "set_samples", dict(mu=with_value("mu", (0, 2), -inf)),
     r"^Kept sample 0: the mean has a non-finite element$"),
    ("variance NaN", "set_samples", dict(cov=with_value("cov", (5, 0), nan)),
     r"^Kept sample 5: the covariance is not finite and positive definite$"),
    ("covariance +inf", "set_samples", dict(cov=with_value("cov", (KEPT - 1, 1), inf)),
     rf"^Kept sample {KEPT - 1}: the covariance is not finite and positive definite$"),
    ("variance -inf", "set_samples", dict(cov=with_value("cov", (2, 5), -inf)),
     r"^Kept sample 2: the covariance is not finite and positive definite$"),
]


@pytest.mark.parametrize("method, changes, match", [r[1:] for r in NON_FINITE_REFUSED],
                         ids=[r[0] for r in NON_FINITE_REFUSED])
def test_non_finite_values_are_refused(capfd, method, changes, match):
    model, before = fitted()
    refused(capfd, model, before, method, ValueError, match, **changes)


@pytest.mark.parametrize(
    "method, changes",
    [
        ("sample", flagged(1, 6, MISSING, -inf)),
        ("sample", flagged(1, 6, OBSERVED, 0.1, **{L: inf, R: -inf})),  # thresholds no value of 1 uses
        ("forecast", case(1, MISSING, inf)),
        ("forecast", case(1, MISSING, -inf)),
        ("forecast", case(0, OBSERVED, 0.2, **{L: nan, R: inf})),
        ("sample_and_forecast", dict(**flagged(2, 1, MISSING, nan), **case(1, MISSING, -inf))),
    ],
    ids=["missing -inf", "unused thresholds", "missing predictand +inf", "missing predictand -inf",
         "unused case thresholds", "fit: missing values"],
)
def test_non_finite_values_where_they_are_not_read(method, changes):
    model = fitted()[0]
    out = call(model, method, **changes)
    for result in out if isinstance(out, tuple) else (out,):
        assert np.isfinite(np.asarray(result)).all()


@pytest.fixture(scope="module")
def density_model():
    model = fitted(seed=11)[0]
    cases = correlated_data(N, 6, seed=23)
    return model, cases


def densities(model, cases, flags=(1, 1, 1), position=1, **thresholds):
    a = valid_args()
    a.update(thresholds)
    return model.calc_densities(cases, np.array(flags, np.int32), a[L], a[R], position)


@pytest.mark.parametrize(
    "variable, value, expected",
    [(0, nan, "nan"), (1, nan, "nan"), (1, inf, "-inf"), (1, -inf, "-inf"), (2, inf, "-inf"), (2, -inf, "-inf")],
    ids=["NaN given", "NaN predictand", "+inf predictand", "-inf predictand", "+inf given", "-inf given"],
)
def test_non_finite_density_case_spoils_that_case_only(density_model, variable, value, expected):
    """Densities do not check their cases: a NaN in a case makes its log
    density NaN, an infinite value makes it -inf (density 0); the other
    cases keep their values."""
    model, cases = density_model
    clean = densities(model, cases)
    spoiled = cases.copy()
    spoiled[variable, 4] = value
    got = densities(model, spoiled)
    assert np.isfinite(clean).all()
    np.testing.assert_array_equal(np.delete(got, 4), np.delete(clean, 4))
    assert np.isnan(got[4]) if expected == "nan" else got[4] == -np.inf


@pytest.mark.parametrize(
    "flag, side, threshold, expected",
    [
        (LEFTCENSORED, L, nan, nan),
        (LEFTCENSORED, L, inf, 0.0),  # P(value <= inf) = 1
        (LEFTCENSORED, L, -inf, -inf),  # P(value <= -inf) = 0
        (RIGHTCENSORED, R, nan, nan),
        (RIGHTCENSORED, R, -inf, 0.0),
        (RIGHTCENSORED, R, inf, -inf),
    ],
)
def test_non_finite_density_threshold(density_model, flag, side, threshold, expected):
    model, cases = density_model
    got = densities(model, cases, flags=(1, flag, 1), **{side: with_value(side, 1, threshold)})
    np.testing.assert_array_equal(got, np.full(cases.shape[1], expected))


def test_non_finite_unused_density_thresholds(density_model):
    model, cases = density_model
    clean = densities(model, cases, flags=(1, LEFTCENSORED, 1))
    spoiled = {L: np.array([nan, -1.0, inf]), R: np.array([nan, -inf, nan])}
    np.testing.assert_array_equal(densities(model, cases, flags=(1, LEFTCENSORED, 1), **spoiled), clean)


# -- flags ----------------------------------------------------------------------------

BAD_FLAGS = [0, 5, -1, 2**31 - 1, -(2**31)]
FLAG_ROWS = [
    (method, name, flag)
    for method, name, flags in [
        ("sample", "cm", BAD_FLAGS[2:]),  # 0 and 5 in test_sample.py
        ("move_pilot", "cm", BAD_FLAGS),
        ("forecast", "pcm", BAD_FLAGS[2:]),  # 0 and 5 in test_forecast.py
        ("sample_and_forecast", "cm", BAD_FLAGS),
        ("sample_and_forecast", "pcm", [0, -1, 2**31 - 1, -(2**31)]),  # 5 in test_forecast.py
    ]
    for flag in flags
]


@pytest.mark.parametrize("method, name, flag", FLAG_ROWS, ids=[f"{m}-{n}-{f}" for m, n, f in FLAG_ROWS])
def test_illegal_flags(capfd, method, name, flag):
    model, before = fitted()
    flags = valid_args()[name]
    flags[(0, 7) if flags.ndim == 2 else 2] = flag
    refused(capfd, model, before, method, ValueError, ILLEGAL, printed=ILLEGAL_LINE, **{name: flags})


@pytest.mark.parametrize("flag", BAD_FLAGS)
@pytest.mark.parametrize("where", ["predictand", "given"])
def test_density_flags_outside_the_codes_score_as_observed(density_model, flag, where):
    """Only MISSING is refused; any other code than the censoring ones is
    scored as an observed value."""
    model, cases = density_model
    flags = [OBSERVED] * N
    flags[1 if where == "predictand" else 0] = flag
    np.testing.assert_array_equal(densities(model, cases, flags=flags), densities(model, cases))


# -- positions and integers past 32 bits ------------------------------------------------


@pytest.mark.parametrize(
    "num_vars, position, exc, match",
    [
        (1, -1, IndexError, r"^position -1 is not a variable index in 0\.\.0$"),
        (1, 1, IndexError, r"^position 1 is not a variable index in 0\.\.0$"),
        (N, -(2**31), IndexError, rf"^position {-(2**31)} is not a variable index in 0\.\.2$"),
        (N, 2**31 - 1, IndexError, rf"^position {2**31 - 1} is not a variable index in 0\.\.2$"),
        (N, -(2**31) - 1, OverflowError, None),
        (N, 2**63, OverflowError, None),
        (N, 2**64, OverflowError, None),
        (N, np.int64(2**31), OverflowError, None),
        (N, 1e10, OverflowError, None),
        (N, float("inf"), OverflowError, None),
        (N, float("nan"), ValueError, None),
    ],
    ids=["n=1, -1", "n=1, 1", "-2**31", "2**31-1", "-2**31-1", "2**63", "2**64", "np.int64 2**31", "1e10",
         "float inf", "float NaN"],
)
def test_bad_positions(capfd, num_vars, position, exc, match):
    model = PyDREL(num_vars, BURN_IN, CHAIN, 1)
    model.sample(correlated_data(num_vars, 20, seed=5), observed_flags(num_vars, 20), *open_thresholds(num_vars))
    before = fingerprint(model)
    capfd.readouterr()
    lo, hi = np.full(num_vars, -1.0), np.full(num_vars, 1.5)
    with pytest.raises(exc, match=match):
        model.calc_densities(correlated_data(num_vars, 4), np.ones(num_vars, np.int32), lo, hi, position)
    assert capfd.readouterr().out == ""
    for got, expected in zip(fingerprint(model), before):
        np.testing.assert_array_equal(got, expected)


_CONSTRUCTOR_ELSEWHERE = {(3, 2**31), (2, -(2**31) - 1)}  # in test_sample.py
CONSTRUCTOR_OVERFLOWS = [
    (position, value)
    for position in range(4)
    for value in (2**31, -(2**31) - 1, 2**63, -(2**64), np.int64(2**31), np.uint32(2**32 - 1))
    if not (type(value) is int and (position, value) in _CONSTRUCTOR_ELSEWHERE)
]


@pytest.mark.parametrize("position, value", CONSTRUCTOR_OVERFLOWS,
                         ids=[f"arg{p}={v!r}" for p, v in CONSTRUCTOR_OVERFLOWS])
def test_constructor_integer_overflow(capfd, position, value):
    args = [N, BURN_IN, CHAIN, 1]
    args[position] = value
    with pytest.raises(OverflowError):
        PyDREL(*args)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("seed", [2**31 - 1, -(2**31)])
def test_constructor_seed_extremes(seed):
    model = PyDREL(N, BURN_IN, CHAIN, seed)
    mu, cov = model.sample(correlated_data(N, 20), observed_flags(N, 20), *open_thresholds(N))
    assert np.isfinite(mu).all() and np.isfinite(np.asarray(cov)).all()


# -- chain lengths that leave no samples -----------------------------------------------


@pytest.mark.parametrize(
    "args, exc, match",
    [
        ((N, 0, -1, 1), RuntimeError, None),  # a negative number of kept samples
        ((N, -(2**31), 0, 1), ValueError, r"^The burn-in length must not be negative, got -2147483648$"),
        ((N, -5, -3, 1), ValueError, r"^The burn-in length must not be negative, got -5$"),
        ((N, 2**31 - 1, 0, 1), RuntimeError, None),
        # chain_length - burn_in outside the 32-bit range
        ((N, 1, -(2**31), 1), RuntimeError, None),
        ((N, -1, 2**31 - 1, 1), ValueError, r"^The burn-in length must not be negative, got -1$"),
    ],
    ids=["chain -1", "burn-in -2**31", "both negative", "burn-in 2**31-1, chain 0", "chain -2**31, burn-in 1",
         "chain 2**31-1, burn-in -1"],
)
def test_constructor_negative_counts(args, exc, match):
    with pytest.raises(exc, match=match):
        PyDREL(*args)


@pytest.mark.parametrize("keyword", ["reproducible", "censored_moves", "block_missing", "verbose"])
@pytest.mark.parametrize("value", ["yes", "no", "", 2, -1, 0.0, 1.0, None, [True], np.int64(5)],
                         ids=repr)
def test_boolean_keywords_refuse_what_is_not_a_bool(keyword, value):
    with pytest.raises(TypeError, match=rf"^{keyword} must be True or False \(or 0 or 1\)"):
        PyDREL(N, BURN_IN, CHAIN, 1, **{keyword: value})


@pytest.mark.parametrize("value, read", [(True, True), (False, False), (1, True), (0, False),
                                         (np.True_, True), (np.False_, False), (np.int8(1), True)], ids=repr)
def test_boolean_keywords_take_bools_numpy_bools_and_0_or_1(value, read):
    settings = PyDREL(N, BURN_IN, CHAIN, 1, reproducible=value, censored_moves=value, block_missing=value,
                      verbose=value).get_settings()
    assert settings["reproducible"] is read and settings["censored_moves"] is read
    assert settings["block_missing"] is read


def test_no_variables(capfd):
    """num_vars 0: every result array has an empty axis."""
    model = PyDREL(0, 0, 5, 1)
    empty = dict(obs=np.zeros((0, 4)), cm=np.zeros((0, 4), np.int32), predictors=np.zeros(0),
                 pcm=np.zeros(0, np.int32), leftCensorThresholds=np.zeros(0), rightCensorThresholds=np.zeros(0),
                 mu=np.zeros((5, 0)), cov=np.zeros((5, 0)))
    for method in ("sample", "sample_and_forecast", "set_samples"):
        with pytest.raises(IndexError, match=OUT_OF_BOUNDS):
            call(model, method, empty)
    with pytest.raises(RuntimeError):
        model.get_samples()
    with pytest.raises(SystemExit):
        model.gen_climatology()
    assert "Sampling using" not in capfd.readouterr().out


def test_no_kept_samples():
    model = PyDREL(N, 4, 4, 1)
    with pytest.raises(IndexError, match=OUT_OF_BOUNDS):
        call(model, "set_samples", mu=np.zeros((0, N)), cov=np.zeros((0, 6)))
    with pytest.raises(RuntimeError, match="not been fitted"):
        model.get_samples()


@pytest.mark.parametrize("method", ["forecast", "gen_climatology", "sample_and_forecast"])
def test_burn_in_past_half_the_int_range(method):
    """chain_length - 2 * burn_in with burn_in >= 2**30 leaves the 32-bit
    range: still a negative number of forecast samples, never a huge one."""
    burn_in = 2**30 + 3
    model = PyDREL(1, burn_in, burn_in + 4, 1)
    model.set_samples(np.zeros((4, 1)), np.ones((4, 1)))
    x, flags, lo, hi = np.zeros(1), np.array([MISSING], np.int32), np.array([-1.0]), np.array([1.0])
    with pytest.raises(ValueError, match="negative dimensions"):
        if method == "forecast":
            model.forecast(x, flags, lo, hi)
        elif method == "gen_climatology":
            model.gen_climatology()
        else:
            model.sample_and_forecast(np.zeros((1, 3)), np.ones((1, 3), np.int32), x, flags, lo, hi)
    # densities average over no samples
    assert np.isnan(model.calc_densities(np.zeros((1, 2)), np.ones(1, np.int32), lo, hi, 0)).all()


def test_densities_with_fewer_kept_samples_than_burn_in():
    model = PyDREL(2, 6, 10, 1)  # 4 kept samples, burn-in 6
    model.sample(correlated_data(2, 9), observed_flags(2, 9), *open_thresholds(2))
    assert np.isnan(model.calc_densities(correlated_data(2, 3), np.ones(2, np.int32), *open_thresholds(2), 0)).all()


# -- too few time periods ---------------------------------------------------------------


def too_few(n, t):
    return rf"^Too few time periods: {t} for {n} variables; at least {n + 1} are needed$"


@pytest.mark.parametrize(
    "method, periods, missing",
    [("sample", 1, False), ("sample", N, True), ("sample", 2, False), ("sample_and_forecast", N, False),
     ("sample_and_forecast", 1, True)],
    ids=["one period", "n periods with gaps", "two periods", "fit and forecast, n periods",
         "fit and forecast, one period with a gap"],
)
def test_too_few_time_periods(capfd, method, periods, missing):
    model, before = fitted()
    a = valid_args()
    obs, cm = a["obs"][:, :periods].copy(), a["cm"][:, :periods].copy()
    if missing:
        cm[0, 0], obs[0, 0] = MISSING, nan
        if periods == 1:  # variable 0 then has no value at all
            cm[0, 0] = LEFTCENSORED
            obs[0, 0] = -2.0
    refused(capfd, model, before, method, ValueError, too_few(N, periods), obs=obs, cm=cm)


def test_one_variable_one_period():
    model = PyDREL(1, 0, 3, 1)
    with pytest.raises(ValueError, match=too_few(1, 1)):
        model.sample(np.ones((1, 1)), np.ones((1, 1), np.int32), *open_thresholds(1))
    mu, _ = model.sample(np.array([[0.0, 1.0]]), np.ones((1, 2), np.int32), *open_thresholds(1))
    assert mu.shape == (3, 1)


# -- a covariance draw that is never positive definite ------------------------------------


def retry_output(periods):
    return (f"\tSampling using {periods} time periods\n"
            + "".join(f"V not positive definite - retrying attempt #{k}\n" for k in range(1, 10))
            + "could not find a positive definite V. Exiting\n")


def constant_row(a):
    a["obs"][1] = 2.5


def constant_with_gaps(a):
    a["obs"][1] = 2.5
    a["cm"][1, ::3] = MISSING
    a["obs"][1, ::3] = nan


def scaled(factor):
    def change(a):
        a["obs"] *= factor
    return change


@pytest.mark.parametrize(
    "method, change",
    [
        ("sample_and_forecast", constant_row),
        ("sample", constant_with_gaps),
        ("sample", scaled(1e200)),  # the scatter matrix overflows
        ("sample", scaled(1e-200)),  # the scatter matrix underflows to zero
        ("sample_and_forecast", scaled(1e160)),
    ],
    ids=["fit and forecast, constant", "constant observed values, gaps", "values near 1e200",
         "values near 1e-200", "fit and forecast, values near 1e160"],
)
def test_covariance_never_positive_definite(capfd, method, change):
    model, before = fitted()
    a = valid_args()
    change(a)
    refused(capfd, model, before, method, RuntimeError, NO_PD, printed=retry_output(T), obs=a["obs"], cm=a["cm"])


def test_a_fit_never_keeps_a_non_finite_sample():
    """Three time periods of two variables with censored values: the chain
    wanders to a covariance that is singular to rounding (correlation -1).
    The fit must then fail, or keep only finite samples that set_samples
    would accept; a NaN mean must not be kept."""
    obs = np.array([[1.02786517, -1.21167969, 1.63059702], [1.09214536, -1.03286101, 0.41664798]])
    cm = np.array([[OBSERVED, OBSERVED, LEFTCENSORED], [LEFTCENSORED, OBSERVED, OBSERVED]], np.int32)
    left, right = np.array([0.02147914, -1.56450759]), np.array([-0.76406587, -0.13542408])
    model = PyDREL(2, 0, 26, 43, reproducible=True)
    try:
        mu, cov = model.sample(obs, cm, left, right)
    except RuntimeError:
        with pytest.raises(SystemExit):  # nothing was kept
            model.gen_climatology()
        return
    assert np.isfinite(mu).all() and np.isfinite(np.asarray(cov)).all()
    PyDREL(2, 0, 26, 1).set_samples(mu, np.asarray(cov))


def test_one_constant_variable():
    model = PyDREL(1, 0, 4, 1)
    with pytest.raises(RuntimeError, match=NO_PD):
        model.sample(np.full((1, 6), -3.0), np.ones((1, 6), np.int32), *open_thresholds(1))
    with pytest.raises(SystemExit):  # still unfitted
        model.gen_climatology()


# -- sizes past the 32-bit index range -----------------------------------------------------


@pytest.mark.parametrize(
    "args, match",
    [
        ((70000, 0, 1, 1), r"^Too many covariance samples: 1 x 2450035000 elements exceed the 32-bit index range$"),
        ((65536, 0, 1, 1), r"^Too many covariance samples: 1 x 2147516416 elements"),
        ((N, 0, 2**31 - 1, 1), r"^Too many covariance samples: 2147483647 x 6 elements"),
        ((2, 5, 2**30 + 6, 1), r"^Too many covariance samples: 1073741825 x 3 elements"),
    ],
    ids=["70000 variables", "65536 variables", "chain 2**31-1", "kept 2**30+1 at n=2"],
)
def test_constructor_sizes_past_the_index_range(capfd, args, match):
    """Refused before any kept sample is allocated (at most after the
    sampler's two start-up lines)."""
    with pytest.raises(ValueError, match=match):
        PyDREL(*args)
    startup = f"\tThe number of variables is {args[0]}\n\tThe length of the Markov chain is {args[2]}\n"
    assert capfd.readouterr().out in ("", startup)


def zero_strided(dtype, shape, value=1):
    """A writable array of any size that occupies one element of memory."""
    return np.lib.stride_tricks.as_strided(np.full(1, value, dtype), shape=shape, strides=(0,) * len(shape))


@pytest.mark.parametrize("method", ["sample", "sample_and_forecast"])
@pytest.mark.parametrize("num_vars, periods", [(N, 2**30), (1, 2**31)], ids=["3 x 2**30", "1 x 2**31"])
def test_data_past_the_index_range(capfd, method, num_vars, periods):
    if num_vars == N:
        model, before = fitted()
    else:
        model = PyDREL(num_vars, BURN_IN, CHAIN, 1)
    obs, cm = zero_strided(np.float64, (num_vars, periods), 0.5), zero_strided(np.int32, (num_vars, periods))
    assert obs.flags.writeable and cm.flags.writeable
    x, pcm = np.zeros(num_vars), np.full(num_vars, MISSING, np.int32)
    lo, hi = np.full(num_vars, -1.0), np.full(num_vars, 1.0)
    capfd.readouterr()
    with pytest.raises(ValueError, match=rf"^obs has {num_vars * periods} elements, more than the 32-bit index range"):
        if method == "sample":
            model.sample(obs, cm, lo, hi)
        else:
            model.sample_and_forecast(obs, cm, x, pcm, lo, hi)
    assert capfd.readouterr().out == ""
    if num_vars == N:
        assert_fit_unchanged(model, before)


SANITIZED = bool(os.environ.get("DREL_SANITIZED"))


@pytest.mark.skipif(SANITIZED, reason="the address-space limit conflicts with the sanitizer's shadow memory")
def test_huge_requests_fail_cleanly_under_a_memory_limit(tmp_path):
    """Requests that pass the index checks but need tens of gigabytes end in
    MemoryError (or a ValueError, or the RuntimeError of a chain shorter than
    its burn-in), never in a crash, when the process may not have that much
    memory. Run in a child limited to 3 GiB of address space."""
    code = textwrap.dedent(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import numpy as np
        from drelmodel.pydrel import PyDREL

        def attempt(label, f):
            try:
                f()
                print(label, "accepted")
            except (MemoryError, ValueError, RuntimeError) as e:
                print(label, type(e).__name__)

        attempt("46341 variables", lambda: PyDREL(46341, 0, 1, 1))
        attempt("2**31-1 variables", lambda: PyDREL(2**31 - 1, 0, 1, 1))
        attempt("2**31-1 variables, no kept sample", lambda: PyDREL(2**31 - 1, 0, 0, 1))
        attempt("2**31-1 kept samples of one variable", lambda: PyDREL(1, 0, 2**31 - 1, 1))
        attempt("2**28 kept samples of two variables", lambda: PyDREL(2, 0, 2**28, 1))
        attempt("70000 variables, no kept sample", lambda: PyDREL(70000, 5, 5, 1))
        attempt("30000 variables, chain shorter than burn-in", lambda: PyDREL(30000, 3, 2, 1))
        m = PyDREL(3, 0, 4, 1)
        m.sample(np.random.default_rng(0).normal(size=(3, 8)), np.ones((3, 8), np.int32), np.zeros(3), np.zeros(3))
        before = m.gen_climatology()
        cases = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(3, 2**30), strides=(0, 0))
        attempt("densities of 2**30 cases", lambda: m.calc_densities(cases, np.ones(3, np.int32),
                                                                     np.zeros(3), np.zeros(3), 0))
        assert (m.gen_climatology() == before).all()
        print("done")
        """
    )
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "OMP_NUM_THREADS")}
    env["OMP_NUM_THREADS"] = "1"
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith("\t")]
    assert lines[-1] == "done"
    for line in lines[:-1]:
        assert line.endswith(("MemoryError", "ValueError", "RuntimeError")), line
