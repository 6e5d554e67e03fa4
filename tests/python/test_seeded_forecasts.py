"""Repeatable forecasts. The engine's `seed` option draws a forecast from a
source of its own, as a new engine of that seed would, and leaves the
object's stream alone. The Model's `seed` gives each case and chain the
documented seed, so that forecasts, climatology and verification are the
same whatever was called before, in another process, and from a loaded or
unpickled copy; without a seed everything is as before."""

import pickle

import numpy as np
import pytest

from conftest import data_with_gaps
from drelmodel import Model, PyDREL
from drelmodel._verifyparts import randomised_pit
from test_model import BURN_IN, CHAIN_LENGTH, frame, model, model_scale_case

N, T = 3, 80


def engine_pair(seed=5):
    """Two engines fitted alike (seeded visiting order) to data with gaps."""
    obs, cm, left, right = data_with_gaps(N, T)
    engines = []
    for _ in range(2):
        engine = PyDREL(N, BURN_IN, CHAIN_LENGTH, seed, reproducible=True, verbose=False)
        engine.sample(obs, cm, left, right)
        engines.append(engine)
    return engines, left, right


# A case with a left-censored and a missing variable: the visiting order matters.
CASE = np.array([0.3, -1.0, np.nan])
FLAGS = np.array([1, 2, 3], dtype=np.int32)


def test_a_seeded_engine_forecast_is_that_of_a_new_engine_of_the_seed():
    (engine, twin), left, right = engine_pair()
    before = engine.forecast(CASE, FLAGS, left, right)
    seeded = engine.forecast(CASE, FLAGS, left, right, seed=99)
    after = engine.forecast(CASE, FLAGS, left, right)
    again = engine.forecast(CASE, FLAGS, left, right, seed=99)

    new = PyDREL(N, BURN_IN, CHAIN_LENGTH, 99, reproducible=True, verbose=False)
    new.set_samples(*(np.ascontiguousarray(a) for a in engine.get_samples()))
    np.testing.assert_array_equal(seeded, new.forecast(CASE, FLAGS, left, right))
    np.testing.assert_array_equal(again, seeded)
    # The object's own stream went on as if no seeded forecast had been drawn.
    np.testing.assert_array_equal(twin.forecast(CASE, FLAGS, left, right), before)
    np.testing.assert_array_equal(twin.forecast(CASE, FLAGS, left, right), after)
    assert not np.array_equal(after, before)


def test_a_seeded_engine_climatology_replaces_the_fixed_seed_five():
    (engine, _), _, _ = engine_pair()
    np.testing.assert_array_equal(engine.gen_climatology(seed=5), engine.gen_climatology())
    assert not np.array_equal(engine.gen_climatology(seed=6), engine.gen_climatology())


ENGINE_ERRORS = [
    ("text seed", lambda e, l, r: e.forecast(CASE, FLAGS, l, r, seed="1"), TypeError),
    ("seed beyond 32 bits", lambda e, l, r: e.forecast(CASE, FLAGS, l, r, seed=2**31), OverflowError),
    ("text climatology seed", lambda e, l, r: e.gen_climatology(seed="1"), TypeError),
    ("climatology seed beyond 32 bits", lambda e, l, r: e.gen_climatology(seed=-2**31 - 1), OverflowError),
    ("positional seed", lambda e, l, r: e.gen_climatology(3), TypeError),
]


@pytest.mark.parametrize("call, error", [e[1:] for e in ENGINE_ERRORS], ids=[e[0] for e in ENGINE_ERRORS])
def test_the_engine_refuses_a_bad_seed(call, error):
    (engine, _), left, right = engine_pair()
    with pytest.raises(error):
        call(engine, left, right)


# -- the Model ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def data():
    return frame()


@pytest.fixture(scope="module")
def fitted(data):
    return model(transform={"rain": "sqrt"}).fit(data.iloc[:45])


@pytest.fixture(scope="module")
def cases(data):
    return data.iloc[45:].assign(rain=np.nan)


def engine_seed(seed, key, word):
    """The engine seed the documented derivation gives: state word `word`,
    top bit cleared, of SeedSequence(seed) spawned along `key`."""
    sequence = np.random.SeedSequence(seed)
    for k in key:
        sequence = sequence.spawn(k + 1)[k]
    return int(sequence.generate_state(word + 1, np.uint32)[word]) & 0x7FFFFFFF


def test_seeded_draws_come_from_the_seed_of_their_chain_and_position(fitted, cases):
    forecast = fitted.forecast(cases, seed=7, latent=True)
    per_chain = CHAIN_LENGTH - 2 * BURN_IN
    v = fitted._fit.variables
    for i in (0, len(cases) - 1):
        z, codes = model_scale_case(fitted, cases.iloc[i].to_numpy())
        for c, engine in enumerate(fitted.engines):
            draws = engine.forecast(z, codes, v.left_z, v.right_z, seed=engine_seed(7, [c], i))
            np.testing.assert_array_equal(forecast[i, c * per_chain:(c + 1) * per_chain, 0],
                                          v.to_data_scale(draws, True)[:, 0])
    climate = fitted.climatology(seed=7, latent=True)
    for c, engine in enumerate(fitted.engines):
        np.testing.assert_array_equal(climate[c * per_chain:(c + 1) * per_chain],
                                      v.to_data_scale(engine.gen_climatology(seed=engine_seed(7, [c, 0], 0)), True))


@pytest.mark.parametrize("variables", [["rain"], "fc", ["rh", "rain"], ["rain", "fc", "rh"]])
def test_a_forecast_of_some_variables_is_that_of_all_of_them_cut_down(fitted, cases, variables):
    """The same draws whichever variables are returned, the conditioned-on
    ones (fc, rh) at their values."""
    some = fitted.forecast(cases, seed=7, variables=variables)
    assert some.equals(fitted.forecast(cases, seed=7).sel(variable=np.atleast_1d(variables).tolist()))


def test_seeded_results_are_the_same_whatever_was_called_before(fitted, data, cases):
    forecast = fitted.forecast(cases, seed=7)
    climate = fitted.climatology(seed=7)
    scores = fitted.verify(data.iloc[45:], "rain", seed=7).scores
    fitted.forecast(cases)
    fitted.forecast(cases.iloc[::-1], seed=7)
    fitted.verify(data.iloc[45:], "rain")
    assert fitted.forecast(cases, seed=7).equals(forecast)
    assert fitted.climatology(seed=7).equals(climate)
    assert fitted.verify(data.iloc[45:], "rain", seed=7).scores.equals(scores)
    assert not fitted.forecast(cases, seed=8).equals(forecast)
    assert fitted.forecast(cases, seed=np.random.SeedSequence(7)).equals(forecast)


COPIES = {
    "pickled": lambda m, path: pickle.loads(pickle.dumps(m)),
    "loaded": lambda m, path: (m.save(path), Model.load(path))[1],
}


@pytest.mark.parametrize("copy", COPIES.values(), ids=COPIES.keys())
def test_a_copy_issues_the_same_seeded_results(fitted, data, cases, copy, tmp_path):
    again = copy(fitted, tmp_path / "m.npz")
    assert again.forecast(cases, seed=7).equals(fitted.forecast(cases, seed=7))
    assert again.climatology(seed=7).equals(fitted.climatology(seed=7))
    assert again.verify(data.iloc[45:], "rain", seed=7).scores.equals(
        fitted.verify(data.iloc[45:], "rain", seed=7).scores)


def test_a_fresh_process_fits_and_issues_the_same_seeded_forecast(fitted, data, cases, child, tmp_path):
    data.to_pickle(tmp_path / "data.pkl")
    fitted.save(tmp_path / "m.npz")
    result = child(f"""
        import numpy as np, pandas as pd
        from drelmodel import Model
        data = pd.read_pickle("data.pkl")
        cases = data.iloc[45:].assign(rain=np.nan)
        refit = Model(left={{"rain": 0.0}}, right={{"rh": 1.0}}, transform={{"rain": "sqrt"}},
                      burn_in={BURN_IN}, chain_length={CHAIN_LENGTH}, chains=2, seed=5).fit(data.iloc[:45])
        np.save("refit.npy", refit.forecast(cases, seed=7).to_numpy())
        np.save("loaded.npy", Model.load("m.npz").forecast(cases, seed=7).to_numpy())
    """)
    assert result.returncode == 0, result.stderr
    expected = fitted.forecast(cases, seed=7).to_numpy()
    np.testing.assert_array_equal(np.load(tmp_path / "refit.npy"), expected)
    np.testing.assert_array_equal(np.load(tmp_path / "loaded.npy"), expected)


def test_without_a_seed_verify_draws_as_before_and_its_pit_uniforms_come_from_seed_zero(data):
    test = data.iloc[45:]
    result = model(transform={"rain": "sqrt"}).fit(data.iloc[:45]).verify(test, "rain")
    twin = model(transform={"rain": "sqrt"}).fit(data.iloc[:45])
    draws = twin.forecast(test.assign(rain=np.nan)).sel(variable="rain").to_numpy()
    np.testing.assert_array_equal(result.forecasts, draws)
    uniforms = np.random.default_rng(0).uniform(size=len(test))
    np.testing.assert_array_equal(result.scores.pit, randomised_pit(test.rain.to_numpy(), draws, uniforms))


MODEL_ERRORS = [
    ("negative", lambda m, d: m.forecast(d, seed=-1), ValueError, "seed must be non-negative"),
    ("text", lambda m, d: m.climatology(seed="7"), TypeError, "seed must be None, a non-negative int"),
    ("bool", lambda m, d: m.verify(d, "rain", seed=True), TypeError, "seed must be None"),
    ("float", lambda m, d: m.forecast(d, seed=7.0), TypeError, "seed must be None"),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in MODEL_ERRORS], ids=[e[0] for e in MODEL_ERRORS])
def test_the_model_refuses_a_bad_seed(fitted, data, call, error, message):
    with pytest.raises(error, match=message):
        call(fitted, data.iloc[45:])
