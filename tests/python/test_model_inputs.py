"""Bad and unusual input through the Model's public surface: odd frames and
dtypes, settings, transforms, cases and files, each refused with the type
and the name its message must hold; the usable range of the model scale and
log densities finite up to its edge; Model files damaged byte by byte;
saving over a protected file; and one Model shared by threads that refit
and forecast at once."""

import os
import pickle
import stat
import sys
import threading
import zipfile

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.special import logsumexp

from conftest import correlated_data
from drelmodel import LEFTCENSORED, OBSERVED, Model, ModelSet, save_fit
from drelmodel._conventions import unpack_covariances

BURN_IN, CHAIN_LENGTH = 10, 60
# Three variables whose means lie far apart, so a draw's value says whose it is.
MEANS = {"a": 0.0, "b": 100.0, "c": -100.0}


def model(**kwargs):
    settings = dict(burn_in=BURN_IN, chain_length=CHAIN_LENGTH, chains=2, seed=3, verbose=False)
    settings.update(kwargs)
    return Model(**settings)


def frame(t=40, seed=0):
    x = correlated_data(3, t, seed=seed).T + np.array(list(MEANS.values()))
    return pd.DataFrame(x, columns=list(MEANS))


@pytest.fixture(scope="module")
def data():
    return frame()


@pytest.fixture(scope="module")
def fitted(data):
    return model().fit(data)


@pytest.fixture(scope="module")
def saved(fitted, tmp_path_factory):
    """A saved Model file and its entries."""
    path = tmp_path_factory.mktemp("model") / "good.npz"
    fitted.save(path)
    with np.load(path) as archive:
        return path, {key: archive[key] for key in archive.files}


def with_column(data, name, values):
    out = data.copy()
    out[name] = values
    return out


def file_with(saved, tmp_path, **changes):
    """A copy of the saved Model file with some entries changed."""
    _, entries = saved
    path = tmp_path / "changed.npz"
    np.savez(path, **{**entries, **changes})
    return path


# -- the table of bad input ------------------------------------------------------------------
# (id, call(data, fitted, saved, tmp_path), error type, what the message must hold)

TWO_UNITS = (r"^'a', 'c' are linearly dependent \(one a linear function of the others\) on the {} periods "
             r"where every variable is observed: leave one of them out$")
CAST = r"a flag of two values is not a normal variable, and is fitted as one only when cast to numbers " \
       r"deliberately, e.g. "
SELECT = r"select the model's columns, e.g. data\[list\(model.names\)\]"

def damaged_npy_header(saved, tmp_path):
    """The saved file with the header text of one entry made unreadable
    (and the member's CRC written to match, so only the header is wrong)."""
    path = tmp_path / "header.npz"
    with zipfile.ZipFile(saved[0]) as good, zipfile.ZipFile(path, "w") as bad:
        for info in good.infolist():
            raw = good.read(info)
            if info.filename == "names.npy":
                raw = raw.replace(b"'descr'", b"'descr\"")
            bad.writestr(info.filename, raw)
    return path


BAD_INPUTS = [
    # frames and dtypes
    ("rows but no columns", lambda d, f, s, p: model().fit(pd.DataFrame(index=range(10))),
     ValueError, "10 rows but no columns"),
    ("no rows", lambda d, f, s, p: model().fit(d.iloc[:0]), ValueError, "0 periods are too few"),
    ("complex column", lambda d, f, s, p: model().fit(d.astype({"b": complex})),
     TypeError, "'b' must hold real numbers"),
    ("dates", lambda d, f, s, p: model().fit(d.assign(b=pd.Timestamp("2001-01-01"))),
     TypeError, "'b' must hold real numbers"),
    ("labels 1 and '1'", lambda d, f, s, p: model().fit(d.set_axis([1, "1", "c"], axis=1)),
     ValueError, "names must be distinct"),
    ("3-D array", lambda d, f, s, p: model().fit(np.zeros((2, 40, 3)), names=list("abc")),
     ValueError, "2-D array"),
    ("constant column", lambda d, f, s, p: model().fit(d.assign(b=3.0)),
     ValueError, "'b' does not vary: every value that is not missing is 3.0"),
    ("one value, the rest missing", lambda d, f, s, p: model().fit(
        with_column(d, "b", [5.0] + [np.nan] * 39)), ValueError, "'b' does not vary"),
    ("every value left-censored", lambda d, f, s, p: model(left={"b": 200.0}).fit(d),
     ValueError, "'b' has no observed value: every value is censored on the same side"),
    ("censored or missing", lambda d, f, s, p: model(right={"b": 0.0}).fit(
        with_column(d, "b", [1.0, np.nan] * 20)), ValueError, "'b' has no observed value"),
    ("every value missing", lambda d, f, s, p: model().fit(d.assign(c=np.nan)),
     ValueError, "'c' has no usable value"),
    ("a value of 1e308", lambda d, f, s, p: model().fit(with_column(d, "a", [1e308] + [0.5] * 39)),
     ValueError, r"variable 'a', period 0: the value 1e\+308 is 1e\+308 on the model scale, "
                 r"beyond its usable range \|z\| <= 1e\+150"),
    ("a column scaled by 1e-308", lambda d, f, s, p: model().fit(d.assign(a=d["a"] * 1e-308)),
     ValueError, r"'a' varies too little: its standard deviation on the model scale is .*e-309, "
                 r"below the usable 1e-150"),
    ("a square root past the range", lambda d, f, s, p: model(transform={"a": "sqrt"}).fit(
        with_column(d, "a", [1e301] + [0.5] * 39)), ValueError, "variable 'a', period 0"),
    ("two equal columns", lambda d, f, s, p: model().fit(d.assign(c=d["a"])),
     ValueError, "'a', 'c' are linearly dependent"),
    ("a linear function of two others", lambda d, f, s, p: model().fit(d.assign(c=d["a"] - 2 * d["b"])),
     ValueError, "'a', 'b', 'c' are linearly dependent"),
    # one variable in two units, refused alike with and without gaps
    ("a variable in two units", lambda d, f, s, p: model().fit(d.assign(c=d["a"] * 1.8 + 32)),
     ValueError, TWO_UNITS.format(40)),
    ("a variable in two units, with gaps", lambda d, f, s, p: model().fit(
        with_column(d, "c", np.where(np.arange(40) % 5 == 0, np.nan, d["a"] * 1.8 + 32))),
     ValueError, TWO_UNITS.format(32)),
    ("a bool column", lambda d, f, s, p: model().fit(d.assign(w=d["a"] > 0)),
     TypeError, r"^variable 'w' holds booleans: " + CAST + r"data.astype\(\{'w': float\}\)$"),
    ("a nullable boolean column", lambda d, f, s, p: model().fit(d.assign(w=(d["a"] > 0).astype("boolean"))),
     TypeError, r"^variable 'w' holds booleans: " + CAST),
    ("an array of booleans", lambda d, f, s, p: model().fit(d.to_numpy() > 0, names=list("abc")),
     TypeError, r"^data holds booleans: " + CAST + r"data.astype\(float\)$"),
    ("MultiIndex columns", lambda d, f, s, p: model().fit(
        d.set_axis(pd.MultiIndex.from_tuples([("x", "a"), ("x", "b"), ("y", "c")]), axis=1)),
     TypeError, "the columns are a MultiIndex of 2 levels, but a variable is named by one label: flatten "
                "them first"),
    ("a float column label", lambda d, f, s, p: model().fit(d.set_axis(["a", 1.5, "c"], axis=1)),
     TypeError, r"a column label names a variable and must be a str or an int, got 1.5 \(float\)"),
    ("a Series without a name", lambda d, f, s, p: model().fit(d["a"].rename(None)),
     ValueError, "a Series is read as one variable over periods, named by the Series, and this one has no "
                 "name"),
    # settings
    ("negative seed", lambda d, f, s, p: model(seed=-1), ValueError, "seed must be non-negative, got -1"),
    ("seed in a list, negative", lambda d, f, s, p: model(seed=[1, -2]), ValueError, "seed must be non-negative"),
    ("float seed", lambda d, f, s, p: model(seed=1.5), TypeError, "seed must be None, a non-negative integer"),
    ("text seed", lambda d, f, s, p: model(seed="1"), TypeError, "seed must be None"),
    ("negative burn-in", lambda d, f, s, p: model(burn_in=-1), ValueError, "burn_in = -1"),
    ("chain length past 32 bits", lambda d, f, s, p: model(chain_length=2**31), ValueError, "chain_length"),
    ("no chains", lambda d, f, s, p: model(chains=0), ValueError, "chains must be at least 1"),
    ("float chains", lambda d, f, s, p: model(chains=2.0), TypeError, "chains must be an integer"),
    ("progress as text", lambda d, f, s, p: model(progress="no"), TypeError, "progress must be True or False"),
    ("verbose of 2", lambda d, f, s, p: model(verbose=2), TypeError, "verbose must be True or False"),
    ("unknown covariance draw", lambda d, f, s, p: model(wishart="fast"), ValueError, "wishart"),
    ("thresholds in a list", lambda d, f, s, p: model(left=[0.0]), TypeError, "left must map"),
    ("threshold as text", lambda d, f, s, p: model(left={"a": "0"}),
     ValueError, "the left threshold of 'a' must be a real number, got '0'"),
    ("threshold True", lambda d, f, s, p: model(right={"a": True}),
     ValueError, "the right threshold of 'a' must be a real number, got True"),
    ("transforms in a list", lambda d, f, s, p: model(transform=["sqrt"]), TypeError, "transform must map"),
    # transforms
    ("log offset of a list", lambda d, f, s, p: model(transform={"a": ("log", [1, 2])}),
     TypeError, r"transform for 'a': the offset of the log transform must be a real number, got \[1, 2\]"),
    ("Yeo-Johnson lambda NaN", lambda d, f, s, p: model(transform={"a": ("yeo-johnson", np.nan)}),
     ValueError, "transform for 'a': the Yeo-Johnson parameter must be finite"),
    ("unknown transform", lambda d, f, s, p: model(transform={"a": ("box-cox", 1)}),
     ValueError, "transform for 'a': unknown transform 'box-cox'"),
    ("custom forward of another shape", lambda d, f, s, p: model(
        transform={"a": (lambda y: y[:1], lambda z: z)}).fit(d),
     ValueError, r"transform of 'a' \(Transform\(custom\)\): forward returned shape \(1,\) for values of "
                 r"shape \(40,\)"),
    ("custom inverse of another shape", lambda d, f, s, p: model(
        transform={"a": (lambda y: y, lambda z: 0.0)}).fit(d).forecast(d[["b"]]),
     ValueError, "transform of 'a' .*inverse returned shape"),
    ("decreasing custom transform", lambda d, f, s, p: model(
        transform={"b": (np.negative, np.negative)}).fit(d),
     ValueError, "transform of 'b' .* is not increasing on the data: it maps"),
    ("custom transform decreasing past a threshold", lambda d, f, s, p: model(
        left={"a": -1.0}, transform={"a": (lambda y: np.where(y > 1, -y, y), lambda z: z)}).fit(d),
     ValueError, "transform of 'a' .* is not increasing"),
    # cases, scores
    ("case value past the range", lambda d, f, s, p: f.forecast(pd.DataFrame({"a": [0.0, 1e200]})),
     ValueError, r"variable 'a', period 1: the value 1e\+200 .* usable range"),
    ("predictor of 1e308", lambda d, f, s, p: f.log_density(pd.DataFrame({"a": [0.1], "b": [1e308]}), "a"),
     ValueError, r"variable 'b', period 0: the value 1e\+308"),
    ("latent as text", lambda d, f, s, p: f.forecast(d[["a"]], latent="yes"), TypeError, "latent"),
    ("error of a log density as text", lambda d, f, s, p: f.log_density(d, "a", error="yes"),
     TypeError, "error must be True or False, got 'yes'"),
    ("verify without its target", lambda d, f, s, p: f.verify(d[["a", "b"]], "c"),
     ValueError, "data has no column 'c'"),
    ("verify with a negative seed", lambda d, f, s, p: f.verify(d, "c", seed=-1),
     ValueError, "seed must be non-negative"),
    ("verify with no bins", lambda d, f, s, p: f.verify(d, "c", bins=0), ValueError, "bins must be at least 1"),
    ("verify's thresholds as text", lambda d, f, s, p: f.verify(d, "a", thresholds={"a": ["0.1"]}),
     ValueError, r"the thresholds of 'a' must be real numbers, got \['0.1'\]"),
    ("a target given by its position", lambda d, f, s, p: f.log_density(d, 0),
     ValueError, r"^0 is not a variable of the model \('a', 'b', 'c'\)$"),
    ("a target of a float", lambda d, f, s, p: f.log_density(d, 1.5),
     TypeError, r"targets must be a variable's name \(a str or an int\) or a sequence of names, got 1.5"),
    ("one extra column", lambda d, f, s, p: f.forecast(d.assign(x=1.0)),
     ValueError, r"^'x' is not a variable of the model \('a', 'b', 'c'\): " + SELECT + "$"),
    ("two extra columns", lambda d, f, s, p: f.verify(d.assign(x=1.0, y=2.0), "a"),
     ValueError, r"^'x', 'y' are not variables of the model \('a', 'b', 'c'\): " + SELECT + "$"),
    ("a case as a Series", lambda d, f, s, p: f.forecast(d.iloc[3]),
     ValueError, r"^this Series is labelled by variables of the model \('a', 'b', 'c'\): a row, one case\. "
                 r"A Series is one variable over periods, named by the Series: give one case of several "
                 r"variables as a DataFrame \(series.to_frame\(\).T\)$"),
    ("a row named by a date", lambda d, f, s, p: f.forecast(
        d.set_axis(pd.date_range("2001-01-01", periods=len(d))).iloc[0][["b", "c"]]),
     ValueError, r"^this Series is labelled by variables of the model \('b', 'c'\): a row, one case\..*"
                 r"\(series.to_frame\(\).T\)$"),
    ("forecast of a variable not in the model", lambda d, f, s, p: f.forecast(d[["a"]], variables=["x"]),
     ValueError, "'x' is not a variable of the model"),
    ("forecast of a variable twice", lambda d, f, s, p: f.forecast(d[["a"]], variables=["b", "b"]),
     ValueError, "targets must be distinct"),
    # files
    ("missing file", lambda d, f, s, p: Model.load(p / "none.npz"), FileNotFoundError, "none.npz"),
    ("a directory", lambda d, f, s, p: Model.load(p), IsADirectoryError, "Is a directory"),
    ("text file", lambda d, f, s, p: Model.load(_written(p / "t.npz", b"not a model\n")),
     ValueError, r"t.npz: not a drelmodel model or fit file \(neither a .npy array, not an .npz archive\)"),
    ("a single array with a damaged header", lambda d, f, s, p: Model.load(
        _written(p / "n.npz", b"\x93NUMPY\x01\x00\x10\x00{'descr': '<f8")),
     ValueError, "n.npz: not a drelmodel model or fit file \\(a single .npy array"),
    ("damaged npy header", lambda d, f, s, p: Model.load(damaged_npy_header(s, p)),
     ValueError, "header.npz: entry 'names' cannot be read"),
    ("repeated names", lambda d, f, s, p: Model.load(file_with(s, p, names=np.array(["a", "b", "a"]))),
     ValueError, "changed.npz: missing or malformed entry 'names': names must be distinct"),
    ("four left thresholds for three variables", lambda d, f, s, p: Model.load(
        file_with(s, p, left_thresholds=np.zeros(4))), ValueError, "entry 'left_thresholds': has shape \\(4,\\)"),
    ("one transform parameter for three variables", lambda d, f, s, p: Model.load(
        file_with(s, p, transform_parameters=np.zeros(1))), ValueError, "entry 'transform_parameters'"),
    ("chain seed of 2**40", lambda d, f, s, p: Model.load(file_with(s, p, chain_seeds=np.array([2**40, 1]))),
     ValueError, "entry 'chain_seeds': one seed in 0 .. 2\\*\\*31 - 1"),
    ("negative chain seed", lambda d, f, s, p: Model.load(file_with(s, p, chain_seeds=np.array([-1, 1]))),
     ValueError, "entry 'chain_seeds'"),
    ("three chain seeds, two chains of samples", lambda d, f, s, p: Model.load(
        file_with(s, p, chain_seeds=np.arange(3))), ValueError, "entry 'mu': has shape \\(2, 50, 3\\)"),
    ("burn-in past the chain", lambda d, f, s, p: Model.load(file_with(s, p, burn_in=np.int64(40))),
     ValueError, "entry 'chain_length': burn_in 40 and chain_length 60"),
    ("burn-in of text", lambda d, f, s, p: Model.load(file_with(s, p, burn_in=np.array("10"))),
     ValueError, "entry 'burn_in': holds <U2"),
    ("unknown covariance draw in the file", lambda d, f, s, p: Model.load(
        file_with(s, p, wishart=np.array("fast"))), ValueError, "entry 'wishart'"),
    ("unknown transform in the file", lambda d, f, s, p: Model.load(
        file_with(s, p, transform_names=np.array(["cube", "identity", "identity"]))),
     ValueError, "'transform_names', 'transform_parameters' of 'a': unknown transform"),
    ("square root with a parameter", lambda d, f, s, p: Model.load(
        file_with(s, p, transform_names=np.array(["sqrt"] * 3), transform_parameters=np.ones(3))),
     ValueError, "'transform_parameters' of 'a': the sqrt transform takes no parameter"),
    ("NaN mean", lambda d, f, s, p: Model.load(file_with(s, p, mu=np.full_like(s[1]["mu"], np.nan))),
     ValueError, "entry 'mu': holds values that are not finite"),
    ("covariance not positive definite", lambda d, f, s, p: Model.load(
        file_with(s, p, cov=-s[1]["cov"])), ValueError, "'mu', 'cov' of chain 0"),
    ("crossed thresholds in the file", lambda d, f, s, p: Model.load(
        file_with(s, p, left_thresholds=np.full(3, 5.0), right_thresholds=np.zeros(3))),
     ValueError, "entry 'right_thresholds': the thresholds of 'a' leave no room"),
    ("an entry of Python objects", lambda d, f, s, p: Model.load(
        file_with(s, p, seed=np.array([None], dtype=object))), ValueError, "entry 'seed' cannot be read"),
    ("a missing entry", lambda d, f, s, p: Model.load(_without(s, p, "cov")),
     ValueError, "missing or malformed entry 'cov': the file has no such entry"),
    ("integer_names of another length", lambda d, f, s, p: Model.load(
        file_with(s, p, integer_names=np.zeros(2, dtype=bool))), ValueError, "entry 'integer_names'"),
    ("a name that is no integer marked as one", lambda d, f, s, p: Model.load(
        file_with(s, p, integer_names=np.ones(3, dtype=bool))),
     ValueError, "entry 'integer_names': marks 'a' as an integer"),
    # each kind of file read by the other's call
    ("a set's file read as a Model's", lambda d, f, s, p: Model.load(set_file(d, p)),
     ValueError, r"set.npz: this is a set of Models written by ModelSet.save: read it with "
                 r"drelmodel.ModelSet.load$"),
    ("a fit file read as a set's", lambda d, f, s, p: ModelSet.load(fit_file(f, p)),
     ValueError, r"fit.npz: this is a fit file written by save_fit: read it with drelmodel.Model.load or "
                 r"drelmodel.load_fit$"),
]


def set_file(data, tmp_path):
    """The file of a set of two Models, one per half of `data`."""
    path = tmp_path / "set.npz"
    ModelSet(model(chains=1), "half").fit(data.assign(half=np.arange(40) // 20)).save(path)
    return path


def fit_file(fitted, tmp_path):
    path = tmp_path / "fit.npz"
    save_fit(path, fitted.engines[0], np.full(3, -np.inf), np.full(3, np.inf))
    return path


def _written(path, content: bytes):
    path.write_bytes(content)
    return path


def _without(saved, tmp_path, key):
    _, entries = saved
    path = tmp_path / "without.npz"
    np.savez(path, **{k: v for k, v in entries.items() if k != key})
    return path


@pytest.mark.parametrize("call, error, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_input_is_refused_with_the_name_it_concerns(data, fitted, saved, tmp_path, call, error, message):
    with pytest.raises(error, match=message):
        call(data, fitted, saved, tmp_path)


def test_a_variable_constant_where_every_variable_is_observed_is_not_dependent(data):
    """'c' is 5 on every period where all three are observed, and varies on
    those where 'a' is missing."""
    gaps = np.arange(40) % 4 == 0
    odd = data.assign(a=np.where(gaps, np.nan, data["a"]), c=np.where(gaps, data["c"], 5.0))
    assert model().fit(odd).names == ("a", "b", "c")


@pytest.mark.parametrize("seed", [0, 2**31, 2**200, [1, 2, 3], np.uint64(7), np.random.SeedSequence(4)])
def test_any_seed_numpy_takes_is_taken(data, seed):
    assert model(seed=seed, chains=1).fit(data).names == ("a", "b", "c")


def test_a_refused_fit_keeps_the_fit_before_it(data, fitted):
    m = model().fit(data)
    before = [e.get_samples()[0].copy() for e in m.engines]
    with pytest.raises(ValueError, match="linearly dependent"):
        m.fit(data.assign(c=data["a"]))
    assert all(np.array_equal(e.get_samples()[0], b) for e, b in zip(m.engines, before))


# -- how tables are read ------------------------------------------------------------------------

def same_samples(a, b):
    return all(np.array_equal(x, y) for e, f in zip(a.engines, b.engines)
               for x, y in zip(e.get_samples(), f.get_samples()))


def test_a_series_is_one_variable_over_periods(data, fitted):
    assert same_samples(model().fit(data["a"]), model().fit(data[["a"]]))
    assert fitted.forecast(data["b"], seed=1).equals(fitted.forecast(data[["b"]], seed=1))


def test_a_list_of_records_is_read_as_rows(data, fitted):
    records = [{"b": 100.5, "a": 0.1}, {"c": -99.0}]
    assert fitted.forecast(records, seed=1).equals(fitted.forecast(pd.DataFrame(records), seed=1))
    assert same_samples(model().fit(data.to_dict("records")), model().fit(data))


def test_integer_labels_stay_integers_in_names_thresholds_results_and_files(data, saved, tmp_path):
    """A frame of integer column labels (an array as a DataFrame) fits as
    the same frame with names: the labels are only labels."""
    named = model(left={"a": -1.0}).fit(data)
    cases = pd.DataFrame(data.to_numpy())
    numbered = model(left={0: -1.0}).fit(cases)
    assert numbered.names == (0, 1, 2) and all(type(name) is int for name in numbered.names)
    assert same_samples(numbered, named)
    forecast = numbered.forecast(cases[[1, 2]], seed=1)
    assert forecast["variable"].values.tolist() == [0, 1, 2]
    np.testing.assert_array_equal(forecast, named.forecast(data[["b", "c"]], seed=1))
    density = numbered.log_density(cases, 0)
    assert density.name == 0 and density.equals(named.log_density(data, "a").rename(0))
    flags = pd.DataFrame(OBSERVED, index=cases.index, columns=cases.columns)
    flags[0] = np.where(cases[0] <= -1.0, LEFTCENSORED, OBSERVED)
    # flagged censored without a value: at the threshold, as the derived flags censor it
    assert numbered.log_density(cases.mask(flags == LEFTCENSORED), 0, flags).equals(density)
    joint = numbered.verify(cases, [0, 2], seed=1, thresholds={0: [0.5]})
    assert joint.targets == (0, 2) and len(joint.exceedances.loc[(0, 0.5)]) == len(cases)
    np.testing.assert_array_equal(joint.scores,
                                  named.verify(data, ["a", "c"], seed=1, thresholds={"a": [0.5]}).scores)
    numbered.save(tmp_path / "numbered.npz")
    for again in (Model.load(tmp_path / "numbered.npz"), pickle.loads(pickle.dumps(numbered))):
        assert again.names == (0, 1, 2) and again.left[0] == -1.0 and same_samples(again, numbered)
    assert "integer_names" not in saved[1]        # a file of names alone is written as before


# -- the usable range ---------------------------------------------------------------------------

@pytest.mark.parametrize("scale", [1e-149, 1e140])
def test_values_near_the_edges_of_the_usable_range_fit(data, scale):
    m = model(chains=1).fit(data.assign(a=data["a"] * scale))
    draws = m.forecast(data[["b", "c"]].iloc[:3]).sel(variable="a")
    assert np.isfinite(draws).all() and np.isfinite(m.log_density(data.assign(a=data["a"] * scale), "a")).all()


def scipy_log_density(m, target_value, given, censored_at=None):
    """log of the mean normal density of 'a' at `target_value` given 'b' =
    given[0] and 'c' = given[1] (or, `censored_at` a threshold, of the
    probability of 'a' at or below it), over the kept samples that the
    engine's densities average (those after the first burn_in) of every chain."""
    logs = []
    for engine in m.engines:
        mu, cov = engine.get_samples()
        full = unpack_covariances(cov, 3)
        for mean, sigma in zip(mu[BURN_IN:], full[BURN_IN:]):
            weights = np.linalg.solve(sigma[1:, 1:], sigma[1:, 0])
            centre = mean[0] + weights @ (np.asarray(given) - mean[1:])
            spread = np.sqrt(sigma[0, 0] - weights @ sigma[1:, 0])
            logs.append(stats.norm.logpdf(target_value, centre, spread) if censored_at is None
                        else stats.norm.logcdf(censored_at, centre, spread))
    return logsumexp(logs) - np.log(len(logs))


@pytest.mark.parametrize("target, predictor", [
    (0.0, 1e3), (0.0, 1e50), (0.0, 1e150), (0.0, -1e150), (1e150, 100.0), (-1e150, 100.0), (1e100, 1e100),
])
def test_log_densities_far_in_the_tails_are_finite_and_match_scipy(fitted, target, predictor):
    cases = pd.DataFrame({"a": [target], "b": [predictor], "c": [-100.0]})
    got = fitted.log_density(cases, "a").iloc[0]
    assert np.isfinite(got)
    np.testing.assert_allclose(got, scipy_log_density(fitted, target, [predictor, -100.0]), rtol=1e-9)


@pytest.mark.parametrize("predictor", [1e3, 1e50, 1e150])
def test_log_probabilities_of_a_censored_target_far_in_the_tail_are_finite_and_match_scipy(data, predictor):
    m = model(left={"a": -1.0}).fit(data)
    cases = pd.DataFrame({"a": [-1.0], "b": [predictor], "c": [-100.0]})
    got = m.log_density(cases, "a").iloc[0]
    assert np.isfinite(got)
    np.testing.assert_allclose(got, scipy_log_density(m, -1.0, [predictor, -100.0], censored_at=-1.0),
                               rtol=1e-9)


# -- files ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small_file(tmp_path_factory):
    """A small Model's file (so that it has few bytes to change) and the Model read back."""
    small = Model(burn_in=2, chain_length=8, chains=1, seed=1, transform={"y": ("yeo-johnson", 0.5)},
                  left={"x": -1.0}).fit(pd.DataFrame(correlated_data(2, 12, seed=3).T, columns=["x", "y"]))
    path = tmp_path_factory.mktemp("small") / "small.npz"
    small.save(path)
    return path, Model.load(path)


def zip_structure(path):
    """Offsets of the bytes of the zip structure: each member's local header
    and the central directory with the end record; and the members, as
    (ZipInfo, offset of its data)."""
    raw = path.read_bytes()
    with zipfile.ZipFile(path) as archive:
        members, central = archive.infolist(), archive.start_dir
    offsets, data = [], []
    for info in members:
        start = info.header_offset
        name_length, extra_length = (int.from_bytes(raw[k:k + 2], "little") for k in (start + 26, start + 28))
        data.append((info, start + 30 + name_length + extra_length))
        offsets.extend(range(start, data[-1][1]))
    offsets.extend(range(central, len(raw)))
    return offsets, data


def same_model(a, b):
    return (a.names == b.names and a.left == b.left and a.right == b.right
            and [(t.name, t.parameter) for t in a.transform.values()] ==
                [(t.name, t.parameter) for t in b.transform.values()]
            and (a.burn_in, a.chain_length, a.chain_seeds, a.wishart, str(a.seed)) ==
                (b.burn_in, b.chain_length, b.chain_seeds, b.wishart, str(b.seed))
            and all(np.array_equal(x, y) for e, f in zip(a.engines, b.engines)
                    for x, y in zip(e.get_samples(), f.get_samples())))


def assert_refused_naming_it_or_same(path, reference, where):
    try:
        loaded = Model.load(path)
    except ValueError as exc:
        assert str(path) in str(exc), (where, str(exc))
        return "refused"
    assert same_model(loaded, reference), where
    return "same"


def test_a_file_with_a_byte_of_its_zip_structure_changed_is_refused_naming_it_or_loads_the_same_model(
        small_file, tmp_path):
    """Every byte of the local headers, the central directory and the end
    record, and a sample of the members' bytes (each member under its CRC-32)."""
    good, reference = small_file
    raw = good.read_bytes()
    structure, _ = zip_structure(good)
    members = sorted(set(range(len(raw))) - set(structure))[::29]
    damaged = tmp_path / "damaged.npz"
    outcomes = []
    for offset in structure + members:
        changed = bytearray(raw)
        changed[offset] ^= 0xFF
        damaged.write_bytes(changed)
        outcomes.append(assert_refused_naming_it_or_same(damaged, reference, offset))
    assert outcomes.count("refused") > len(outcomes) / 2


@pytest.mark.parametrize("flip", [0xFF, 0x01], ids=["all bits", "lowest bit"])
def test_a_file_with_a_byte_of_an_npy_header_changed_is_refused_naming_the_entry_or_loads_the_same_model(
        small_file, tmp_path, flip):
    """Every byte of every entry's .npy header (magic, version, length and the
    header text up to its closing brace), written back with a matching
    CRC-32, so that the .npy reader itself meets the damage: every bit
    flipped (text becomes bytes no header holds), or the lowest (a digit of
    a shape or a length, a letter of a type becomes another)."""
    good, reference = small_file
    _, members = zip_structure(good)
    damaged = tmp_path / "damaged.npz"
    with zipfile.ZipFile(good) as archive:
        contents = {info.filename: archive.read(info) for info, _ in members}
    refused = 0
    for name, raw in contents.items():
        for offset in range(raw.index(b"}") + 1):
            changed = bytearray(raw)
            changed[offset] ^= flip
            with zipfile.ZipFile(damaged, "w") as archive:
                for other, content in contents.items():
                    archive.writestr(other, bytes(changed) if other == name else content)
            if assert_refused_naming_it_or_same(damaged, reference, (name, offset)) == "refused":
                refused += 1
    assert refused > 0


def test_save_does_not_replace_a_file_protected_from_writing(fitted, tmp_path):
    path = tmp_path / "kept.npz"
    path.write_bytes(b"an older file")
    path.chmod(stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)     # the owner may not write (root neither)
    with pytest.raises(PermissionError, match="kept.npz"):
        fitted.save(path)
    assert path.read_bytes() == b"an older file"
    assert sorted(os.listdir(tmp_path)) == ["kept.npz"]     # no temporary file left behind
    path.chmod(stat.S_IRUSR | stat.S_IWUSR)
    fitted.save(path)
    assert Model.load(path).names == fitted.names


# -- threads --------------------------------------------------------------------------------------

def test_refits_on_one_thread_and_forecasts_on_another_never_mix_variables(tmp_path):
    """One thread refits the Model with the columns in other orders and sets;
    another forecasts every variable of whatever fit it finds, draws its
    climatology, takes log densities and saves it. Every draw labelled "b"
    must lie near b's mean, and so on: a forecast that mixed two fits would
    put one variable's draws under another's label."""
    data = frame(t=30)
    m = model(chains=2).fit(data)
    column_sets = [["a", "b", "c"], ["c", "a", "b"], ["b", "c"], ["c", "a"], ["b", "a", "c"], ["a", "c"]]
    errors, checked = [], []
    done = threading.Event()

    def refit():
        try:
            for k in range(10_000):
                if done.is_set():
                    break
                m.fit(data[column_sets[k % len(column_sets)]])
        except Exception as exc:  # reported by the test below
            errors.append(exc)

    def assert_labelled_right(draws):
        for name in draws["variable"].values:
            values = draws.sel(variable=name).values
            assert (np.abs(values - MEANS[name]) < 30).all(), name

    def use():
        try:
            for k in range(80):
                assert_labelled_right(m.forecast(pd.DataFrame(index=range(2))))
                assert_labelled_right(m.climatology())
                names = m.names
                case = pd.DataFrame({name: [MEANS[name]] for name in names})
                try:
                    assert np.isfinite(m.log_density(case, names[0])).all()
                except ValueError as exc:   # refitted without one of these columns meanwhile
                    assert "is not a variable of the model" in str(exc)
                if k % 10 == 0:
                    m.save(tmp_path / "shared.npz")
                    assert_labelled_right(Model.load(tmp_path / "shared.npz").climatology())
                checked.append(names)
        except Exception as exc:
            errors.append(exc)
        finally:
            done.set()

    threads = [threading.Thread(target=refit), threading.Thread(target=use)]
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)     # the threads take turns often, so calls overlap refits
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=300)
    finally:
        sys.setswitchinterval(switch_interval)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    assert not errors, errors
    assert len(set(map(tuple, checked))) > 1          # the forecasts saw several fits
