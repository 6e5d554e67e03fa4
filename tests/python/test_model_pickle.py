"""A Model pickles through its own file format: fitted or not, by the standard
pickle, by copy.deepcopy and through a process pool, it comes back with the
same settings, seeds and kept samples; a custom transform travels when its
callables pickle and is named when they do not."""

import copy
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

from drelmodel import Model
from drelmodel._modelfile import model_fields, model_from_bytes
from drelmodel.fitio import archive_bytes
from test_model import BURN_IN, CHAIN_LENGTH, frame, samples


def cube_root(y):
    return np.cbrt(y)


def cube(z):
    return z ** 3


SETTINGS = dict(left={"rain": 0.0}, right={"rh": 1.0}, transform={"rain": "sqrt", "fc": (cube_root, cube)},
                burn_in=BURN_IN, chain_length=CHAIN_LENGTH, chains=2, wishart="normals",
                progress=False, verbose=False)


def settings_of(m):
    """Everything a Model is constructed with, transforms by their description."""
    return dict(left=m.left, right=m.right, burn_in=m.burn_in, chain_length=m.chain_length,
                chains=m.chains, seed=m.seed, chain_seeds=m.chain_seeds, wishart=m.wishart,
                progress=m.progress, verbose=m.verbose,
                transform={name: (t.name, t.parameter) for name, t in m.transform.items()})


def assert_same_fit(a, b, data):
    assert a.names == b.names and a.chain_seeds == b.chain_seeds and a.seed == b.seed
    assert all(np.array_equal(x, y) for x, y in zip(samples(a), samples(b)))
    for v in ("left", "right", "left_z", "right_z"):
        np.testing.assert_array_equal(getattr(a._fit.variables, v), getattr(b._fit.variables, v))
    np.testing.assert_array_equal(a.log_density(data, "rain"), b.log_density(data, "rain"))
    np.testing.assert_array_equal(a.log_density(data, "fc"), b.log_density(data, "fc"))
    np.testing.assert_array_equal(a.climatology(), b.climatology())


@pytest.fixture(scope="module")
def data():
    return frame()


ROUND_TRIPS = {"pickle": lambda m: pickle.loads(pickle.dumps(m)), "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
@pytest.mark.parametrize("seed", [None, 5, [3, 2**40]], ids=["fresh entropy", "int", "sequence"])
def test_a_fitted_model_comes_back_with_its_chains_bit_for_bit(data, seed, round_trip):
    fitted = Model(**SETTINGS, seed=seed).fit(data)
    again = round_trip(fitted)
    assert type(again) is Model and again is not fitted and again.engines[0] is not fitted.engines[0]
    assert_same_fit(again, fitted, data)
    expected = settings_of(fitted)
    # A fitted model comes back as Model.load reads its file: a threshold and
    # a transform for every variable of the fit.
    expected.update(left={"rain": 0.0, "fc": -np.inf, "rh": -np.inf}, right={"rain": np.inf, "fc": np.inf, "rh": 1.0},
                    transform={"rain": ("sqrt", None), "fc": ("custom", None), "rh": ("identity", None)})
    assert settings_of(again) == expected


@pytest.mark.parametrize("seed", [None, 11])
@pytest.mark.parametrize("extra", [{}, dict(wishart="bartlett", progress=True, verbose=True, chains=3)],
                         ids=["defaults", "other settings"])
def test_an_unfitted_model_comes_back_with_its_settings_and_fits_alike(data, seed, extra):
    template = Model(**{**SETTINGS, **extra}, seed=seed)
    again = pickle.loads(pickle.dumps(template))
    assert again._fit is None and settings_of(again) == settings_of(template)
    quiet = dict(progress=False, verbose=False)
    template.__dict__.update(quiet)
    again.__dict__.update(quiet)
    assert_same_fit(again.fit(data), template.fit(data), data)


def test_a_model_without_settings_pickles():
    plain = Model(seed=1)
    assert settings_of(pickle.loads(pickle.dumps(plain))) == settings_of(plain)


def fit_in_worker(model, data):
    return model.fit(data)


def log_density_in_worker(model, data):
    return model.log_density(data, "rain")


def test_a_process_pool_fits_a_shipped_model_and_brings_it_back(data):
    template = Model(**SETTINGS, seed=3)
    with ProcessPoolExecutor(max_workers=1) as pool:
        fitted = pool.submit(fit_in_worker, template, data).result()
        log_density = pool.submit(log_density_in_worker, fitted, data).result()
    local = Model(**SETTINGS, seed=3).fit(data)
    assert_same_fit(fitted, local, data)
    np.testing.assert_array_equal(log_density, local.log_density(data, "rain"))


def test_a_loaded_model_keeps_its_seed(data, tmp_path):
    fitted = Model(**SETTINGS).fit(data)
    fitted.save(tmp_path / "m.npz")
    assert Model.load(tmp_path / "m.npz", transform={"fc": (cube_root, cube)}).seed == fitted.seed


@pytest.mark.parametrize("fitted", [False, True], ids=["unfitted", "fitted"])
def test_a_custom_transform_whose_callables_do_not_pickle_is_named(data, fitted):
    m = Model(**{**SETTINGS, "transform": {"rh": (np.cbrt, lambda z: z ** 3)}}, seed=1)
    if fitted:
        m.fit(data)
    with pytest.raises(pickle.PicklingError, match="custom transform of 'rh' cannot be pickled.*module-level"):
        pickle.dumps(m)


def unfitted_fields(**changes):
    fields = model_fields(Model(seed=1), None)
    fields.update(changes)
    return archive_bytes(fields)


@pytest.mark.parametrize("data, message", [
    (b"not an archive", "pickled Model: not a drelmodel model file"),
    (archive_bytes({"format_version": np.int64(2)}), r"not a Model file of format version 3 \(format version 2\)"),
    (archive_bytes({"format_version": np.int64(3)}), "pickled Model: missing or malformed entry 'names'"),
    (unfitted_fields(fitted=np.int64(0)), "pickled Model: the entry 'fitted' is not a boolean"),
    (unfitted_fields(fitted=np.bool_(True)), "pickled Model: missing or malformed entry 'mu'"),
])
def test_bytes_that_are_no_model_file_are_refused(data, message):
    with pytest.raises(ValueError, match=message):
        model_from_bytes(Model, data, {}, False, False)
