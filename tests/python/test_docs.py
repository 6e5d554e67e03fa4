"""The Python modules' documentation: every public class and function states
its parameters and errors, and the examples in it run as written."""

import doctest
import inspect

import numpy as np
import pytest

import drelmodel
from conftest import data_with_gaps
from drelmodel import (MISSING, OBSERVED, Model, ModelSet, PyDREL, Verification, fit_many, load_fit,
                       save_fit, to_inference_data, transforms)
from drelmodel.many import run_fit
from drelmodel.transforms import as_transform
from drelmodel.verification import energy_scores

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


# The sections each public member of the Model and the transforms documents.
MODEL_LAYER_SECTIONS = {
    "Model": "Parameters Attributes Raises Examples",
    "Model.names": "Returns Raises",
    "Model.engines": "Returns Raises",
    "Model.fit": "Parameters Returns Raises Examples",
    "Model.forecast": "Parameters Returns Raises Examples",
    "Model.climatology": "Parameters Returns Raises Examples",
    "Model.log_density": "Parameters Returns Raises",
    "Model.verify": "Parameters Returns Raises Examples",
    "Model.to_inference_data": "Returns Raises",
    "Model.summary": "Parameters Returns Raises Examples",
    "Model.exceedance": "Parameters Returns Raises Examples",
    "Model.save": "Parameters Raises",
    "Model.load": "Parameters Returns Raises Examples",
    "ModelSet": "Parameters Attributes Raises Examples",
    "ModelSet.errors": "Returns",
    "ModelSet.group_seed": "Parameters Returns Raises Examples",
    "ModelSet.draw_seed": "Parameters Returns Raises",
    "ModelSet.fit": "Parameters Returns Raises Examples",
    "ModelSet.rolling": "Parameters Returns Raises Examples",
    "ModelSet.backtest": "Parameters Returns Raises Examples",
    "ModelSet.forecast": "Parameters Returns Raises Examples",
    "ModelSet.log_density": "Parameters Returns Raises",
    "ModelSet.verify": "Parameters Returns Raises Examples",
    "ModelSet.climatology": "Parameters Returns Raises",
    "ModelSet.summary": "Parameters Returns Raises",
    "ModelSet.diagnostics": "Parameters Returns Raises Examples",
    "ModelSet.save": "Parameters Raises",
    "ModelSet.load": "Parameters Returns Raises Examples",
    "SetVerification": "Attributes",
    "Verification": "Attributes",
    "Verification.crps": "Returns",
    "Verification.crps_climatology": "Returns",
    "Verification.crps_skill": "Returns",
    "Verification.log_score": "Returns",
    "Verification.targets": "Returns",
    "Verification.joint_and_independent": "Returns Raises",
    "Verification.worth": "Returns Raises",
    "Verification.exceedance_scores": "Returns Raises",
    "Verification.plot": "Returns Raises",
    "energy_scores": "Parameters Returns Raises Examples",
    "variogram_scores": "Parameters Returns Raises",
    "dependence_removed": "Parameters Returns Raises",
    "average_ranks": "Parameters Returns Raises",
    "exceedance_probabilities": "Parameters Returns Raises",
    "brier_scores": "Parameters Returns Raises",
    "threshold_weighted_crps": "Parameters Returns Raises",
    "reliability_table": "Parameters Returns Raises",
    "Transform": "Parameters Attributes Raises",
    "Transform.forward": "Parameters Returns",
    "Transform.inverse": "Parameters Returns",
    "Transform.log_derivative": "Parameters Returns",
    "Identity": "",
    "Sqrt": "",
    "Log": "Parameters Raises",
    "YeoJohnson": "Parameters Raises",
    "named_transform": "Parameters Returns Raises",
    "as_transform": "Parameters Returns Raises Examples",
    "describe": "Parameters Returns",
}


def public_members(cls):
    """The public methods and properties that `cls` defines itself."""
    for attr, member in vars(cls).items():
        if attr.startswith("_"):
            continue
        if isinstance(member, property):
            yield attr, member
        elif inspect.isfunction(member) or isinstance(member, classmethod):
            yield attr, getattr(cls, attr)


def model_layer():
    """Every public class, function, method and property of the Model and the
    transforms, by qualified name."""
    found = {}
    for module in (drelmodel.model, drelmodel.modelset, drelmodel.verification, transforms):
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
                continue
            found[name] = obj
            if inspect.isclass(obj):
                found.update((f"{name}.{attr}", member) for attr, member in public_members(obj))
    return found


def test_the_table_of_sections_covers_the_model_layer():
    assert sorted(model_layer()) == sorted(MODEL_LAYER_SECTIONS)


@pytest.mark.parametrize("name", sorted(MODEL_LAYER_SECTIONS))
def test_the_model_layer_documents_each_member(name):
    doc = inspect.getdoc(model_layer()[name])
    assert doc, name
    for section in MODEL_LAYER_SECTIONS[name].split():
        assert has_section(doc, section), (name, section)


def run_example(obj, globs, clear_globs=True):
    """Runs the examples of `obj`'s docstring with a copy of `globs`;
    returns the doctest with the names the examples left behind."""
    (example,) = doctest.DocTestFinder(recurse=False).find(obj, globs=globs)
    assert example.examples, f"{obj.__qualname__} has no example"
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    result = runner.run(example, clear_globs=clear_globs)
    assert result.failed == 0
    return example


@pytest.fixture(scope="module")
def example_globals():
    """What the examples take as given: the package's public names, a data set
    of 3 variables with gaps, a model fitted to it, and a case whose last
    variable is to be forecast."""
    obs, cm, left, right = data_with_gaps(3, 200)
    model = PyDREL(3, 500, 3000, 42, verbose=False)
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
    run_example(obj, example_globals)


@pytest.fixture(scope="module")
def model_example_globals():
    """What the examples of the Model's methods take as given: the public
    names and what the class's own example leaves behind, the days `train`
    and `test` and a `model` fitted to `train`."""
    return run_example(Model, dict(PUBLIC), clear_globs=False).globs


@pytest.mark.parametrize("obj", [Model, Model.fit, Model.forecast, Model.verify, Model.summary, Model.exceedance,
                                 Model.load, as_transform, energy_scores],
                         ids=lambda obj: obj.__qualname__)
def test_model_examples_run_as_written(obj, model_example_globals, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_example(obj, model_example_globals)


@pytest.fixture(scope="module")
def modelset_example_globals():
    """What the examples of the set's methods take as given: what the class's
    own example leaves behind, the two stations' `days`, the `template` and
    the set `stations` fitted to them."""
    return run_example(ModelSet, dict(PUBLIC), clear_globs=False).globs


@pytest.mark.parametrize("obj", [ModelSet.group_seed, ModelSet.fit, ModelSet.rolling, ModelSet.backtest,
                                 ModelSet.forecast, ModelSet.verify, ModelSet.diagnostics, ModelSet.load],
                         ids=lambda obj: obj.__qualname__)
def test_modelset_examples_run_as_written(obj, modelset_example_globals, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_example(obj, modelset_example_globals)
