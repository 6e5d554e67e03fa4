"""The Python modules' documentation: every public class and function states
its parameters and errors, and the examples in it run as written."""

import doctest
import inspect

import numpy as np
import pytest

import drelmodel
from conftest import data_with_gaps
from drelmodel import MISSING, OBSERVED, PyDREL, fit_many, load_fit, save_fit, to_inference_data
from drelmodel.many import run_fit

PUBLIC = {name: getattr(drelmodel, name) for name in drelmodel.__all__}
PUBLIC["run_fit"] = run_fit
PYTHON_PUBLIC = {name: obj for name, obj in PUBLIC.items()
                 if inspect.isfunction(obj) or (inspect.isclass(obj) and obj is not PyDREL)}


def has_section(doc, title):
    """Whether the dedented numpydoc docstring `doc` has the section `title`."""
    return f"\n{title}\n{'-' * len(title)}\n" in doc


@pytest.mark.parametrize("name", sorted(PYTHON_PUBLIC))
def test_public_names_document_their_arguments_and_errors(name):
    obj = PYTHON_PUBLIC[name]
    doc = inspect.getdoc(obj)
    if inspect.isclass(obj):
        assert has_section(doc, "Parameters") or has_section(doc, "Attributes"), name
    else:
        assert has_section(doc, "Parameters") and has_section(doc, "Raises"), name


@pytest.fixture(scope="module")
def example_globals():
    """What the examples take as given: the package's public names, a data set
    of 3 variables with gaps, a model fitted to it, and a case whose last
    variable is to be forecast."""
    obs, cm, left, right = data_with_gaps(3, 200)
    model = PyDREL(3, 500, 3000, 42)
    model.sample(obs, cm, left, right)
    return dict(PUBLIC, np=np, obs=obs, cm=cm, left=left, right=right, model=model,
                case=np.array([0.8, 0.3, 0.0]),
                flags=np.array([OBSERVED, OBSERVED, MISSING], dtype=np.int32))


@pytest.mark.parametrize("obj", [drelmodel.unpack_covariances, save_fit, load_fit, to_inference_data, fit_many],
                         ids=lambda obj: obj.__name__)
def test_examples_run_as_written(obj, example_globals, tmp_path, monkeypatch):
    if obj is to_inference_data:
        pytest.importorskip("arviz")
    monkeypatch.chdir(tmp_path)
    (example,) = doctest.DocTestFinder(recurse=False).find(obj, globs=example_globals)
    assert example.examples, f"{obj.__name__} has no example"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    result = runner.run(example)
    assert result.failed == 0
