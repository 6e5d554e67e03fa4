"""PyDREL's face to a reader: the flag constants, repr and str, and the help text of
every public method (arguments, shapes, errors), with its examples run."""

import doctest
import inspect
import pydoc

import pytest

import drelmodel
import drelmodel.pydrel as pydrel
from drelmodel.pydrel import PyDREL

PUBLIC = {
    # method: (arguments, words the help text must hold: shapes and errors)
    "sample": (["obs", "cm", "leftCensorThresholds", "rightCensorThresholds"],
               ["(n, T)", "(n,)", "(K, n)", "(K, n (n + 1) / 2)", "TypeError", "ValueError", "IndexError",
                "RuntimeError", "KeyboardInterrupt", "Examples"]),
    "sample_and_forecast": (["obs", "cm", "predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"],
                            ["(n, T)", "(n,)", "(K, n)", "(K, n (n + 1) / 2)", "(F, n)", "TypeError",
                             "ValueError", "IndexError", "RuntimeError", "KeyboardInterrupt"]),
    "forecast": (["predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"],
                 ["(n,)", "(F, n)", "SystemExit", "TypeError", "ValueError", "IndexError", "KeyboardInterrupt",
                  "Examples"]),
    "gen_climatology": ([], ["(F, n)", "SystemExit", "ValueError", "IndexError"]),
    "calc_densities": (["obs", "flags", "leftCensorThresholds", "rightCensorThresholds", "position"],
                       ["(n, T)", "(n,)", "(T,)", "SystemExit", "TypeError", "ValueError", "IndexError",
                        "OverflowError", "KeyboardInterrupt"]),
    "get_settings": ([], ["dict"]),
    "get_samples": ([], ["(K, n)", "(K, n (n + 1) / 2)", "RuntimeError"]),
    "set_samples": (["mu", "cov"], ["(K, n)", "(K, n (n + 1) / 2)", "TypeError", "ValueError", "IndexError"]),
}
# Keyword-only arguments, each defaulting to None.
KEYWORD_ONLY = {"sample": ["progress"], "sample_and_forecast": ["progress"], "forecast": ["seed"],
                "gen_climatology": ["seed"]}


def test_flag_constants_are_the_documented_codes():
    codes = {"OBSERVED": 1, "LEFTCENSORED": 2, "MISSING": 3, "RIGHTCENSORED": 4}
    for name, code in codes.items():
        assert getattr(pydrel, name) == code and type(getattr(pydrel, name)) is int
        assert getattr(drelmodel, name) is getattr(pydrel, name)


def test_repr_is_the_default_and_str_stays():
    model = PyDREL(3, 500, 3000, 42)
    assert repr(model).startswith("<drelmodel.pydrel.PyDREL object at 0x")
    assert str(model) == "Hey"


@pytest.mark.parametrize("method", sorted(PUBLIC))
def test_help_shows_arguments_shapes_and_errors(method):
    arguments, words = PUBLIC[method]
    keywords = KEYWORD_ONLY.get(method, [])
    function = getattr(PyDREL, method)
    assert list(inspect.signature(function).parameters) == ["self"] + arguments + keywords
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    starred = "".join(f", {k}=None" for k in keywords)
    assert f"{method}(self{''.join(', ' + a for a in arguments)}{', *' + starred if keywords else ''})" in text
    doc = inspect.getdoc(function)
    assert "%(" not in doc  # every shared part filled in
    sections = ["Returns"] + (["Parameters"] if arguments else []) + (["Raises"] if "Error" in str(words) else [])
    for section in sections:
        assert f"\n{section}\n{'-' * len(section)}\n" in doc, section
    for argument in arguments + keywords:
        assert f"\n{argument} : " in doc, argument
    for word in words:
        assert word in doc, word


def test_class_help_shows_the_constructor_and_the_packing():
    doc = inspect.getdoc(PyDREL)
    assert doc.startswith('PyDREL(num_vars, burn_in, chain_length, random_seed, *, reproducible=False, '
                          'wishart="normals", censored_moves=False, block_missing=False, verbose=True)\n')
    for word in ["num_vars : int", "burn_in : int", "chain_length : int", "random_seed : int", "reproducible : bool", "censored_moves : bool",
                 'wishart : {"normals", "bartlett"}', "verbose : bool", "KeyboardInterrupt",
                 "OverflowError", "K = chain_length - burn_in", "F = chain_length - 2 * burn_in",
                 "V[0, 0], V[0, 1], ..., V[0, n-1], V[1, 1]", "Examples"]:
        assert word in doc, word


@pytest.mark.parametrize("where", ["class", "sample", "forecast"])
def test_examples_run_as_shown(where):
    target = PyDREL if where == "class" else getattr(PyDREL, where)
    test = doctest.DocTestParser().get_doctest(inspect.getdoc(target), {}, where, None, 0)
    assert test.examples
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0

