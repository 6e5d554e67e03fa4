"""Property test of the whole PyDREL surface: an object built from generated
integer arguments is driven through a generated sequence of calls of every
method (sample, sample_and_forecast, forecast, gen_climatology,
calc_densities, set_samples, get_samples) with generated shapes, element
types, memory layouts, flags (legal and illegal), values (NaN and infinities
included) and integer arguments.

Each call must either return arrays of the documented shapes, every element
written, or raise one of the documented exceptions; SystemExit only for the
refusal before any fit. A sampling call that raises leaves the earlier fit
in place. Nothing may end the process.

Examples per run: 200 with CI set (CI=true), 50 otherwise; DREL_FUZZ_EXAMPLES
overrides both."""

import os

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from drelmodel.pydrel import PyDREL

settings.register_profile(
    "drel-fuzz-ci", max_examples=200, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "drel-fuzz-dev", max_examples=50, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
_PROFILE = settings.get_profile("drel-fuzz-ci" if os.environ.get("CI", "").lower() in ("1", "true", "yes")
                                else "drel-fuzz-dev")
if os.environ.get("DREL_FUZZ_EXAMPLES"):
    _PROFILE = settings(_PROFILE, max_examples=int(os.environ["DREL_FUZZ_EXAMPLES"]))

DOCUMENTED = (TypeError, ValueError, IndexError, OverflowError, RuntimeError, MemoryError)
FILL = -9999.0
MAX_CHAIN = 60

SIGNATURES = {
    "sample": ["obs", "cm", "left", "right"],
    "sample_and_forecast": ["obs", "cm", "predictors", "pcm", "left", "right"],
    "forecast": ["predictors", "pcm", "left", "right"],
    "gen_climatology": [],
    "calc_densities": ["obs", "flags", "left", "right", "position"],
    "set_samples": ["mu", "cov"],
    "get_samples": [],
}
NEEDS_FIT = ("forecast", "gen_climatology", "calc_densities")
KEYWORDS = {"left": "leftCensorThresholds", "right": "rightCensorThresholds"}

BIG_INTS = [2**31, -(2**31) - 1, 2**63, -(2**64)]
BAD_FLAGS = [0, 5, -1, 2**31 - 1, -(2**31)]
SPECIAL_FLOATS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, -1e300, 1e154, 1e-300, 5e-324, 2.5]


def rarely(common, rare, one_in=12):
    """`common`, except for about one draw in `one_in`, which is `rare`."""
    return st.sampled_from([False] * (one_in - 1) + [True]).flatmap(lambda r: rare if r else common)


# Integer arguments, now and then out of range. num_vars stays small: the
# sampler sizes its storage from num_vars before it knows whether any sample
# will be kept (the size checks themselves are in test_bad_inputs.py).
num_vars_st = rarely(st.integers(1, 4), st.integers(-2, 6) | st.sampled_from(BIG_INTS), one_in=30)
burn_in_st = rarely(st.integers(0, 12), st.integers(-3, 3) | st.sampled_from(BIG_INTS), one_in=30)


def chain_st(burn_in):
    usual = st.integers(burn_in, MAX_CHAIN) if 0 <= burn_in <= MAX_CHAIN else st.integers(0, MAX_CHAIN)
    return rarely(usual, st.integers(-3, 3) | st.sampled_from(BIG_INTS), one_in=30)


seed_st = rarely(st.integers(-(2**31), 2**31 - 1), st.sampled_from(BIG_INTS), one_in=30)


class Case:
    """The arguments of one call, drawn around a model of n variables."""

    def __init__(self, data, n, kept):
        self.data, self.n, self.kept = data, max(n, 0), max(kept, 0)
        self.rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1), label="values seed"))
        self.nobs = data.draw(rarely(st.integers(self.n + 1, 25), st.integers(0, self.n + 1), one_in=6),
                              label="time periods")

    def draw(self, strategy, label):
        return self.data.draw(strategy, label=label)

    def base(self, name):
        """Valid-looking values and the declared element type of argument `name`."""
        n, t, rng = self.n, self.nobs, self.rng
        if name == "obs":
            scale = self.draw(st.sampled_from([1.0, 1.0, 1e-3, 1e3, 1e100]), "scale")
            return rng.normal(size=(n, t)) * scale, np.float64
        if name == "cm":
            return rng.choice([OBSERVED] * 5 + [LEFTCENSORED, MISSING, RIGHTCENSORED], size=(n, t)), np.int32
        if name == "pcm":
            return rng.choice([OBSERVED, OBSERVED, LEFTCENSORED, MISSING, MISSING, RIGHTCENSORED], size=n), np.int32
        if name == "flags":
            return rng.choice([OBSERVED] * 6 + [LEFTCENSORED, RIGHTCENSORED, MISSING], size=n), np.int32
        if name == "predictors":
            return rng.normal(size=n), np.float64
        if name == "left":
            return rng.normal(size=n) - 1.0, np.float64
        if name == "right":
            return rng.normal(size=n) + 1.0, np.float64
        if name == "mu":
            return rng.normal(size=(self.kept, n)), np.float64
        if name == "cov":
            a = rng.normal(size=(self.kept, n, n))
            v = a @ a.transpose(0, 2, 1) + np.eye(n)
            rows, cols = np.triu_indices(n)
            return v[:, rows, cols], np.float64
        raise AssertionError(name)

    def array(self, name, broken):
        """Argument `name`: the right shape and element type in some memory
        layout, values sometimes spoilt (NaN, infinities, extreme values,
        illegal flags); when `broken`, also in a wrong form."""
        values, dtype = self.base(name)
        form = "array"
        if broken:
            form = self.draw(st.sampled_from(["None", "list", "read-only", "0-d", "other shape", "other dtype"]),
                             f"{name} form")
        if form == "None":
            return None
        if form == "other shape":
            shape = tuple(self.draw(st.lists(st.integers(0, 5), max_size=3), f"{name} shape"))
            values = self.rng.normal(size=shape) if values.dtype.kind == "f" else np.ones(shape, np.int64)
        if form == "other dtype":
            dtype = self.draw(st.sampled_from([np.float64, np.float32, np.int32, np.int64]), f"{name} dtype")
        if np.issubdtype(dtype, np.floating):
            values = values.astype(dtype)
        else:
            values = np.clip(np.round(values), -(2**31), 2**31 - 1).astype(dtype)
        if values.size:
            specials = SPECIAL_FLOATS if values.dtype.kind == "f" else BAD_FLAGS
            spoilers = rarely(st.just([]), st.lists(st.tuples(st.integers(0, 10**6), st.sampled_from(specials)),
                                                    min_size=1, max_size=3), one_in=6)
            for position, value in self.draw(spoilers, f"{name} specials"):
                with np.errstate(over="ignore"):  # 1e300 in float32 is inf
                    values.flat[position % values.size] = value
        layout = self.draw(st.sampled_from(["C", "C", "F", "strided", "reversed"]), f"{name} layout")
        if values.ndim and values.size:
            if layout == "F":
                values = np.asfortranarray(values)
            elif layout == "strided":
                values = np.repeat(values, 2, axis=-1)[..., ::2]
            elif layout == "reversed":
                values = np.ascontiguousarray(values[::-1])[::-1]
        if form == "list":
            return values.tolist()
        if form == "read-only":
            values.flags.writeable = False
        if form == "0-d":
            zero_d = np.array(values.reshape(-1)[:1].reshape(()) if values.size else np.zeros((), values.dtype))
            return zero_d if self.draw(st.booleans(), f"{name} 0-d array?") else zero_d[()]  # array or scalar
        return values

    def position(self, broken):
        if not broken:
            return self.draw(st.integers(0, max(self.n - 1, 0)), "position")
        return self.draw(st.integers(-2, self.n + 1) | st.sampled_from(BIG_INTS)
                         | st.sampled_from([None, "1", [0], 1.0, 1.5, float("nan"), float("inf")]), "position")

    def arguments(self, method):
        """Positional and keyword arguments of one call: about half the calls
        have every argument in the right form, the others one argument in a
        wrong one; a few are called with one argument too many or too few."""
        names = SIGNATURES[method]
        broken = self.draw(st.sampled_from(names + [None] * max(len(names), 1)), "broken argument")
        values = [self.position(name == broken) if name == "position" else self.array(name, name == broken)
                  for name in names]
        style = self.draw(rarely(st.just("positional"), st.sampled_from(["keyword", "extra argument", "one short"]),
                                 one_in=5), "call style")
        if style == "keyword":
            return [], {KEYWORDS.get(k, k): v for k, v in zip(names, values)}
        if style == "extra argument":
            return values + [None], {}
        if style == "one short":
            return values[:-1], {}
        return values, {}


def packed(n):
    return n * (n + 1) // 2


def check_result(method, result, n, burn_in, chain_length, nobs_of_call):
    kept, forecasts = chain_length - burn_in, chain_length - 2 * burn_in
    expected = {
        "sample": [(kept, n), (kept, packed(n))],
        "sample_and_forecast": [(kept, n), (kept, packed(n)), (forecasts, n)],
        "forecast": [(forecasts, n)],
        "gen_climatology": [(forecasts, n)],
        "calc_densities": [(nobs_of_call,)],
        "get_samples": [(kept, n), (kept, packed(n))],
    }[method]
    results = list(result) if isinstance(result, tuple) else [result]
    assert [np.asarray(r).shape for r in results] == expected
    for r in results:
        r = np.asarray(r)
        assert r.dtype == np.float64
        assert not (r == FILL).any(), f"{method} left elements unwritten"
    if method in ("sample", "sample_and_forecast", "get_samples"):
        # kept parameters are finite, with positive variances
        mu, cov = (np.asarray(r) for r in results[:2])
        assert np.isfinite(mu).all() and np.isfinite(cov).all()
        rows, cols = np.triu_indices(n)
        assert (cov[:, rows == cols] > 0).all()


@_PROFILE
@given(data=st.data())
def test_every_call_returns_documented_shapes_or_raises_documented_errors(data):
    n = data.draw(num_vars_st, label="num_vars")
    burn_in = data.draw(burn_in_st, label="burn_in")
    chain_length = data.draw(chain_st(burn_in), label="chain_length")
    seed = data.draw(seed_st, label="random_seed")
    try:
        # a visiting order fixed by the seed, so that a failing example replays
        model = PyDREL(n, burn_in, chain_length, seed, reproducible=True)
    except DOCUMENTED as e:
        event(f"constructor: {type(e).__name__}")
        return
    # construction succeeded: the integers fit 32 bits and the counts are sane
    assert 0 <= burn_in <= chain_length <= MAX_CHAIN and n >= 0
    fit = None  # (mu, cov) of the latest fit
    for step in range(data.draw(st.integers(1, 6), label="calls")):
        method = data.draw(st.sampled_from(list(SIGNATURES)), label=f"method {step}")
        case = Case(data, n, chain_length - burn_in)
        args, kwargs = case.arguments(method)
        obs = kwargs.get("obs", args[0] if method == "calc_densities" and args else None)
        try:
            result = getattr(model, method)(*args, **kwargs)
        except SystemExit as e:
            event(f"{method}: SystemExit")
            assert method in NEEDS_FIT and fit is None and e.code == 1, (method, e.code)
            continue
        except BufferError as e:
            # NumPy scalars export read-only buffers; the buffer request's own
            # exception passes through.
            assert any(isinstance(v, np.generic) for v in list(args) + list(kwargs.values())), repr(e)
            event(f"{method}: BufferError")
            continue
        except DOCUMENTED as e:
            event(f"{method}: {type(e).__name__}")
            if method == "get_samples" and not isinstance(e, TypeError):
                assert fit is None and isinstance(e, RuntimeError), repr(e)
            if fit is not None:  # a refused call keeps the earlier fit
                mu, cov = model.get_samples()
                np.testing.assert_array_equal(mu, fit[0])
                np.testing.assert_array_equal(cov, fit[1])
            continue
        event(f"{method}: returned")
        if method == "set_samples":
            assert result is None
            given_mu, given_cov = args if args else (kwargs["mu"], kwargs["cov"])
            fit = model.get_samples()
            np.testing.assert_array_equal(fit[0], given_mu)
            np.testing.assert_array_equal(fit[1], given_cov)
            continue
        assert method not in NEEDS_FIT + ("get_samples",) or fit is not None
        nobs_of_call = np.shape(obs)[1] if method == "calc_densities" else None
        check_result(method, result, n, burn_in, chain_length, nobs_of_call)
        if method in ("sample", "sample_and_forecast"):
            fit = (result[0].copy(), np.asarray(result[1]).copy())
            mu, cov = model.get_samples()
            np.testing.assert_array_equal(mu, fit[0])
            np.testing.assert_array_equal(cov, fit[1])
