"""Fit files: save_fit / load_fit round trips (the loaded model is read back in
a new interpreter), the refusal of bad files and bad arguments, writing that
never leaves a half-written file, and reproducible fits."""

import os

import numpy as np
import pytest
from scipy import stats

from conftest import correlated_data, data_with_gaps, observed_flags, open_thresholds, pack_cov
from drelmodel import (FORMAT_VERSION, LEFTCENSORED, MISSING, OBSERVED,
                       LoadedFit, PyDREL, load_fit, save_fit)
from drelmodel import fitio

N, BURN_IN, CHAIN_LENGTH, SEED = 3, 30, 330, 11
NAMES = ("nwp", "rh", "gauge")


def gappy_data(n=N, t=60, seed=3):
    return data_with_gaps(n, t, seed=seed, missing_every=7)


def gappy_fit(reproducible=True, seed=SEED):
    obs, cm, left, right = gappy_data()
    model = PyDREL(N, BURN_IN, CHAIN_LENGTH, seed, reproducible=reproducible)
    mu, cov = model.sample(obs, cm, left, right)
    return model, np.asarray(mu), np.asarray(cov), left, right


# A forecast case: predictor 0 observed, predictor 1 left-censored, the last variable wanted.
CASE = np.array([0.5, -1.0, 0.0])
CASE_FLAGS = np.array([OBSERVED, LEFTCENSORED, MISSING], dtype=np.int32)


# -- round trips --------------------------------------------------------------------

def test_round_trip_in_a_new_interpreter(tmp_path, child):
    model, mu, cov, left, right = gappy_fit()
    path = tmp_path / "winter.fit"  # no .npz extension: the name is used as given
    save_fit(path, model, left, right, names=NAMES)
    assert sorted(os.listdir(tmp_path)) == ["winter.fit"]
    density_obs = correlated_data(N, 25, seed=9)
    np.savez(tmp_path / "inputs.npz", obs=density_obs, x=CASE, pcm=CASE_FLAGS)

    result = child("""
        import numpy as np
        from drelmodel import load_fit
        fit = load_fit("winter.fit")
        model, left, right, names = fit
        d = np.load("inputs.npz")
        mu, cov = model.get_samples()
        flags = np.ones(3, dtype=np.int32)
        np.savez("out.npz", mu=mu, cov=cov, left=left, right=right, names=np.array(names),
                 settings=np.array([str(sorted(model.get_settings().items()))]),
                 clim=model.gen_climatology(),
                 dens=model.calc_densities(d["obs"], flags, left, right, 2),
                 fc=model.forecast(d["x"], d["pcm"], left, right))
    """)
    assert result.returncode == 0, result.stderr
    out = np.load(tmp_path / "out.npz")

    np.testing.assert_array_equal(out["mu"], mu)
    np.testing.assert_array_equal(out["cov"], cov)
    np.testing.assert_array_equal(out["left"], left)
    np.testing.assert_array_equal(out["right"], right)
    assert tuple(out["names"]) == NAMES
    assert out["settings"][0] == str(sorted(model.get_settings().items()))
    np.testing.assert_array_equal(out["clim"], model.gen_climatology())
    flags = np.ones(N, dtype=np.int32)
    np.testing.assert_array_equal(out["dens"], model.calc_densities(density_obs, flags, left, right, 2))

    # The loaded model is exactly a fresh model with the saved settings and samples ...
    twin = PyDREL(**model.get_settings())
    twin.set_samples(mu, cov)
    np.testing.assert_array_equal(out["fc"], twin.forecast(CASE, CASE_FLAGS, left, right))
    # ... so its forecasts come from the same distribution as the fitted model's.
    original = model.forecast(CASE, CASE_FLAGS, left, right)[:, 2]
    loaded = out["fc"][:, 2]
    assert stats.ks_2samp(original, loaded).pvalue > 0.01
    assert abs(original.mean() - loaded.mean()) < 0.25 * original.std()


def test_arrays_and_settings_save_the_same_fit_as_the_model(tmp_path):
    model, mu, cov, left, right = gappy_fit()
    cov_view = memoryview(cov)
    save_fit(tmp_path / "a.npz", model, left, right)
    save_fit(tmp_path / "b.npz", (mu.tolist(), cov_view), left.tolist(), right,
             settings=model.get_settings())
    a, b = np.load(tmp_path / "a.npz"), np.load(tmp_path / "b.npz")
    assert a.files == b.files and "names" not in a.files
    for key in a.files:
        assert a[key].dtype == b[key].dtype
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    assert int(a["format_version"]) == FORMAT_VERSION
    loaded = load_fit(tmp_path / "b.npz")
    assert isinstance(loaded, LoadedFit) and loaded.names is None
    assert loaded.model.get_settings() == model.get_settings()


def test_keyword_settings_and_open_thresholds_survive(tmp_path):
    n, t = 2, 30
    obs = correlated_data(n, t, seed=4)
    left, right = open_thresholds(n)
    model = PyDREL(n, 5, 25, 7, wishart="bartlett")  # reproducible defaults to False
    model.sample(obs, observed_flags(n, t), left, right)
    save_fit(str(tmp_path / "f.npz"), model, left, right, names=["α", "b"])
    loaded = load_fit(str(tmp_path / "f.npz"))
    assert loaded.model.get_settings()["reproducible"] is False
    assert loaded.model.get_settings()["wishart"] == "bartlett"
    assert loaded.names == ("α", "b")
    assert np.isneginf(loaded.leftCensorThresholds).all() and np.isposinf(loaded.rightCensorThresholds).all()


# -- reproducible fits ----------------------------------------------------------------

@pytest.mark.parametrize("reproducible", [True, False])
def test_two_fits_with_the_same_arguments(reproducible):
    """With missing and censored values of several variables the visiting order
    of the imputation matters: fixed by the seed only when reproducible."""
    first, second = gappy_fit(reproducible), gappy_fit(reproducible)
    fc = [m.forecast(CASE, CASE_FLAGS, first[3], first[4]) for m in (first[0], second[0])]
    same = np.array_equal(first[1], second[1]) and np.array_equal(first[2], second[2])
    assert same == reproducible
    assert np.array_equal(fc[0], fc[1]) == reproducible
    if reproducible:
        different_seed = gappy_fit(True, seed=SEED + 1)
        assert not np.array_equal(first[1], different_seed[1])


# -- bad files --------------------------------------------------------------------------

def good_arrays():
    """A valid fit: 2 variables, 4 kept samples, identity covariances."""
    return {
        "format_version": np.int64(2), "num_vars": np.int64(2), "burn_in": np.int64(2),
        "chain_length": np.int64(6), "random_seed": np.int64(5), "reproducible": np.bool_(True),
        "wishart": np.str_("bartlett"),
        "left_censor_thresholds": np.array([0.0, -np.inf]),
        "right_censor_thresholds": np.array([np.inf, 100.0]),
        "names": np.array(["precip", "rh"]),
        "mu": np.arange(8.0).reshape(4, 2),
        "cov": np.tile([1.0, 0.2, 1.0], (4, 1)),
    }


def changed(**changes):
    """A writer of the valid fit with keys replaced (None: removed)."""
    def write(path):
        arrays = good_arrays()
        for key, value in changes.items():
            if value is None:
                del arrays[key]
            else:
                arrays[key] = value(arrays[key]) if callable(value) else value
        with open(path, "wb") as f:
            np.savez(f, **arrays)
    return write


def with_value(key, index, value):
    def change(array):
        array = array.copy()
        array[index] = value
        return array
    return {key: change}


def single_npy(path):
    with open(path, "wb") as f:
        np.save(f, np.zeros(3))


def truncated_npz(path):
    changed()(path)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


BAD_FILES = [
    ("newer version", changed(format_version=np.int64(4)), r"format version 4 by a newer"),
    ("version 0", changed(format_version=np.int64(0)), r"invalid format version 0"),
    ("version as float", changed(format_version=np.float64(1.0)), r"'format_version' is not an integer"),
    ("no version", changed(format_version=None), r"no 'format_version' key"),
    ("no cov", changed(cov=None), r"missing key\(s\): 'cov'"),
    ("no seed, no thresholds", changed(random_seed=None, right_censor_thresholds=None),
     r"missing key\(s\): 'random_seed', 'right_censor_thresholds'"),
    ("seed as array", changed(random_seed=np.array([5, 6])), r"'random_seed' is not an integer"),
    ("reproducible as 2", changed(reproducible=np.int64(2)), r"'reproducible' is not a boolean"),
    ("version 2 without wishart", changed(wishart=None), r"missing key\(s\): 'wishart'"),
    ("unknown wishart", changed(wishart=np.str_("gibbs")), r"'wishart' must be one of 'normals', 'bartlett'"),
    ("wishart as bytes", changed(wishart=np.bytes_(b"normals")), r"'wishart' is not a unicode scalar"),
    ("wishart as array", changed(wishart=np.array(["normals"])), r"'wishart' is not a unicode scalar"),
    ("censored_moves as text", changed(censored_moves=np.str_("yes")), r"'censored_moves' is not a boolean scalar"),
    ("no kept samples", changed(burn_in=np.int64(6)), r"leave no kept samples"),
    ("mu short", changed(mu=lambda a: a[:-1]), r"mu has shape \(3, 2\), expected \(4, 2\)"),
    ("mu 1-D", changed(mu=lambda a: a.ravel()), r"mu has shape \(8,\)"),
    ("cov narrow", changed(cov=lambda a: a[:, :2]), r"cov has shape \(4, 2\), expected \(4, 3\)"),
    ("chain length disagrees", changed(chain_length=np.int64(7)), r"mu has shape \(4, 2\), expected \(5, 2\)"),
    ("num_vars disagrees", changed(num_vars=np.int64(3)), r"mu has shape \(4, 2\), expected \(4, 3\)"),
    ("thresholds short", changed(left_censor_thresholds=np.array([0.0])), r"leftCensorThresholds has shape"),
    ("mu as text", changed(mu=lambda a: a.astype(str)), r"mu must hold real numbers"),
    ("NaN mean", changed(**with_value("mu", (2, 1), np.nan)), r"mu has non-finite values \(first in kept sample 2\)"),
    ("infinite covariance", changed(**with_value("cov", (1, 0), np.inf)), r"cov has non-finite values"),
    ("NaN threshold", changed(**with_value("right_censor_thresholds", 0, np.nan)), r"rightCensorThresholds has NaN"),
    ("names short", changed(names=np.array(["precip"])), r"names has 1 entries, expected num_vars = 2"),
    ("names repeated", changed(names=np.array(["rh", "rh"])), r"names must be distinct"),
    ("names as bytes", changed(names=np.array([b"precip", b"rh"])), r"'names' must be a 1-D unicode array"),
    ("names as objects", changed(names=np.array(["precip", "rh"], dtype=object)), r"allow_pickle=False"),
    ("not positive definite", changed(**with_value("cov", 3, [1.0, 2.0, 1.0])), r"Kept sample 3: "),
    ("text file", lambda p: p.write_text("num_vars,burn_in\n2,2\n"), r"not a drelmodel fit file"),
    ("empty file", lambda p: p.write_bytes(b""), r"not a drelmodel fit file"),
    ("single .npy array", single_npy, r"not an .npz archive"),
    ("truncated archive", truncated_npz, r"not a drelmodel fit file"),
]


@pytest.mark.parametrize("version, wishart", [(2, "bartlett"), (1, None)])
def test_the_valid_file_of_the_table_loads(tmp_path, version, wishart):
    """Format version 1 files, written before the covariance draw could be
    chosen, have no 'wishart' key and load with the default draw."""
    changed(format_version=np.int64(version), wishart=wishart and np.str_(wishart))(tmp_path / "fit.npz")
    model, left, right, names = load_fit(tmp_path / "fit.npz")
    assert names == ("precip", "rh") and left[0] == 0.0 and right[1] == 100.0
    assert model.get_settings() == dict(num_vars=2, burn_in=2, chain_length=6, random_seed=5, reproducible=True,
                                        wishart=wishart or "normals", censored_moves=False,
                                        block_missing=False)
    np.testing.assert_array_equal(model.get_samples()[0], good_arrays()["mu"])


@pytest.mark.parametrize("write, message", [row[1:] for row in BAD_FILES], ids=[row[0] for row in BAD_FILES])
def test_bad_files_are_refused(tmp_path, write, message):
    path = tmp_path / "fit.npz"
    write(path)
    with pytest.raises(ValueError, match=message) as info:
        load_fit(path)
    assert str(path) in str(info.value)


def test_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_fit(tmp_path / "nothing.npz")


# -- bad arguments to save_fit: nothing is written ------------------------------------

def fitted_model():
    n, t = 2, 20
    model = PyDREL(n, 2, 6, 5)
    model.sample(correlated_data(n, t), observed_flags(n, t), *open_thresholds(n))
    return model


SETTINGS = dict(num_vars=2, burn_in=2, chain_length=6, random_seed=5)
MU, COV = np.zeros((4, 2)), pack_cov(np.tile(np.eye(2), (4, 1, 1)))
LEFT, RIGHT = open_thresholds(2)

BAD_SAVES = [
    ("model and settings", lambda: (fitted_model(), LEFT, RIGHT, None, SETTINGS), ValueError, "settings are taken"),
    ("unfitted model", lambda: (PyDREL(2, 2, 6, 5), LEFT, RIGHT, None, None), RuntimeError, "not been fitted"),
    ("arrays, no settings", lambda: ((MU, COV), LEFT, RIGHT, None, None), ValueError, "settings are required"),
    ("not a pair", lambda: (MU, LEFT, RIGHT, None, SETTINGS), ValueError, "fitted PyDREL or a pair"),
    ("settings lack the seed", lambda: ((MU, COV), LEFT, RIGHT, None, dict(num_vars=2, burn_in=2, chain_length=6)),
     ValueError, r"missing \['random_seed'\]"),
    ("misspelt setting", lambda: ((MU, COV), LEFT, RIGHT, None, dict(SETTINGS, reproducable=True)),
     ValueError, r"unknown \['reproducable'\]"),
    ("seed too large", lambda: ((MU, COV), LEFT, RIGHT, None, dict(SETTINGS, random_seed=2**31)),
     ValueError, "32-bit"),
    ("unknown wishart", lambda: ((MU, COV), LEFT, RIGHT, None, dict(SETTINGS, wishart="Bartlett")),
     ValueError, r"'wishart' must be one of 'normals', 'bartlett', got 'Bartlett'"),
    ("settings disagree", lambda: ((MU, COV), LEFT, RIGHT, None, dict(SETTINGS, burn_in=1)),
     ValueError, r"mu has shape \(4, 2\), expected \(5, 2\)"),
    ("NaN mean", lambda: ((np.where(np.eye(4, 2) > 0, np.nan, MU), COV), LEFT, RIGHT, None, SETTINGS),
     ValueError, "mu has non-finite"),
    ("not positive definite", lambda: ((MU, np.where(np.arange(3) == 1, 5.0, COV)), LEFT, RIGHT, None, SETTINGS),
     ValueError, "Kept sample 0: "),
    ("thresholds short", lambda: ((MU, COV), LEFT[:1], RIGHT, None, SETTINGS), ValueError, "leftCensorThresholds"),
    ("names short", lambda: ((MU, COV), LEFT, RIGHT, ["a"], SETTINGS), ValueError, "names has 1 entries"),
    ("names one string", lambda: ((MU, COV), LEFT, RIGHT, "ab", SETTINGS), ValueError, "not a single string"),
    ("names not str", lambda: ((MU, COV), LEFT, RIGHT, ["a", 2], SETTINGS), ValueError, "names must be str"),
]


@pytest.mark.parametrize("args, error, message", [row[1:] for row in BAD_SAVES], ids=[row[0] for row in BAD_SAVES])
def test_bad_saves_leave_the_old_file_alone(tmp_path, args, error, message):
    path = tmp_path / "fit.npz"
    changed()(path)
    before = path.read_bytes()
    model_or_arrays, left, right, names, settings = args()
    with pytest.raises(error, match=message):
        save_fit(path, model_or_arrays, left, right, names=names, settings=settings)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["fit.npz"]


def test_a_crash_while_writing_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    path = tmp_path / "fit.npz"
    changed()(path)
    before = path.read_bytes()

    def crash(f, **arrays):
        f.write(b"PK\x03\x04 half an archive")
        raise OSError("No space left on device")

    monkeypatch.setattr(fitio.np, "savez", crash)
    with pytest.raises(OSError, match="No space"):
        save_fit(path, (MU, COV), LEFT, RIGHT, settings=SETTINGS)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["fit.npz"]


def _saved_model(path):
    from drelmodel import Model

    data = correlated_data(2, 30).T
    Model(burn_in=5, chain_length=20, chains=1, seed=1).fit(data, names=["a", "b"]).save(path)


@pytest.mark.parametrize("save", [lambda path: save_fit(path, (MU, COV), LEFT, RIGHT, settings=SETTINGS),
                                  _saved_model], ids=["save_fit", "Model.save"])
@pytest.mark.parametrize("where, error, message", [
    ("", IsADirectoryError, "is a folder: give the path of a file to write"),
    ("missing/fit.npz", FileNotFoundError, "there is no folder .*missing to write it in"),
], ids=["a folder", "into a missing folder"])
def test_file_errors_name_the_path_given(tmp_path, save, where, error, message):
    given = os.path.join(str(tmp_path), where) if where else str(tmp_path)
    with pytest.raises(error, match=message) as caught:
        save(given)
    assert caught.value.filename == given and ".tmp" not in str(caught.value)
    assert os.listdir(tmp_path) == []
