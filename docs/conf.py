"""Sphinx configuration of drelmodel's documentation site.

The API reference is written at build time from ``drelmodel.__all__`` (and
the public names of ``drelmodel.transforms``), so that a name added to the
package appears on the site without editing a page. The gallery executes the
scripts in ``gallery/``, which import the functions of ``examples/``.
"""

import doctest
import inspect
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS.parent / "examples"))  # the gallery imports the examples' functions

import drelmodel  # noqa: E402

project = "drelmodel"
author = "the drelmodel developers"
copyright = "the drelmodel developers"
version = release = drelmodel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
]

source_suffix = {".rst": "restructuredtext"}
exclude_patterns = ["_build", "gallery/README.rst"]  # the gallery's README heads its index
templates_path = ["_templates"]
default_role = "autolink"  # `name` in a docstring links to the name where it can
html_theme = "pydata_sphinx_theme"
html_title = f"drelmodel {release}"
html_theme_options = {"navigation_with_keys": False, "show_toc_level": 2,
                      "header_links_before_dropdown": 3, "secondary_sidebar_items": ["page-toc"]}
html_sidebars = {"**": []}  # the pages are one level deep: no section navigation
html_show_sourcelink = False
html_context = {"default_mode": "light"}
html_static_path = ["_static"]
html_favicon = "_static/favicon.svg"

# -- the API reference -----------------------------------------------------------------

autosummary_generate = True
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
# The validation of the public API: every check but those listed (README,
# "Documentation"): the extended summary (ES01), See Also (SA01) and
# Examples (EX01) are optional, and a summary may wrap onto a second line
# (SS06).
numpydoc_validation_checks = {"all", "ES01", "SA01", "EX01", "SS06"}
numpydoc_validation_overrides = {
    # Records (dataclasses, named tuples) document their fields as Attributes.
    "PR01": [r"^(?![\s\S]*\n\s*Parameters\n)[\s\S]*\n\s*Attributes\n"],
    # An extension type's docstring opens with its constructor's signature,
    # which cannot be introspected.
    "PR02": [r"^PyDREL\("],
}


def skip_named_tuple_fields(app, what, name, obj, skip, options):
    """Leaves out the fields of named tuples, which the class's Attributes
    section documents; their own docstrings say only "Alias for field"."""
    if (obj.__doc__ or "").startswith("Alias for field number"):
        return True
    return None


def setup(app):
    app.connect("autodoc-skip-member", skip_named_tuple_fields)


API_PAGE = DOCS / "api" / "index.rst"
# What the package's constants mean (a constant cannot carry a docstring).
CONSTANTS = {
    "OBSERVED": "Flag code of a value observed exactly.",
    "LEFTCENSORED": "Flag code of a value at or below its variable's left threshold.",
    "MISSING": "Flag code of an unknown value; the number stored is ignored.",
    "RIGHTCENSORED": "Flag code of a value at or above its variable's right threshold.",
    "FORMAT_VERSION": "The format version of the fit files `save_fit` writes.",
    "ENERGY_SCORE_DRAWS": "The most draws an energy score is taken on, evenly spaced over the pooled chains.",
}


def autosummary_block(module, names):
    """An autosummary table with a page for each class and function among
    `names`, and the other objects (the constants) as data with their value."""
    documented = [n for n in names if callable(getattr(module, n))]
    constants = [n for n in names if n not in documented and not inspect.ismodule(getattr(module, n))]
    lines = [f".. currentmodule:: {module.__name__}", "", ".. autosummary::", "   :toctree: generated",
             "   :nosignatures:", ""]
    lines += [f"   {name}" for name in documented]
    lines.append("")
    if constants:
        lines += ["Constants:", ""]
    for name in constants:
        lines += [f".. data:: {name}", f"   :value: {getattr(module, name)!r}", "",
                  f"   {CONSTANTS.get(name, '')}", ""]
    return lines


def own_names(module):
    """The public names of `module` but those the package exports itself
    (`drelmodel.verification.Verification` is `drelmodel.Verification`),
    which have their page under the package's name."""
    return [n for n in module.__all__ if getattr(drelmodel, n, None) is not getattr(module, n)]


def write_api_page():
    """Writes api/index.rst: one section for the package, one for each of
    its public modules, each an autosummary of the module's own public names."""
    package_names = drelmodel.__all__
    modules = [getattr(drelmodel, n) for n in package_names if inspect.ismodule(getattr(drelmodel, n))]
    lines = ["API reference", "=============", "",
             "Generated from the docstrings of the names the package exports. The flag",
             "codes are described in :doc:`/engine`.", "",
             "drelmodel", "---------", ""]
    lines += autosummary_block(drelmodel, package_names)
    for module in modules:
        summary = (module.__doc__ or "").split("\n\n")[0]
        lines += [module.__name__, "-" * len(module.__name__), "", summary, ""]
        lines += autosummary_block(module, own_names(module))
    API_PAGE.parent.mkdir(exist_ok=True)
    text = "\n".join(lines) + "\n"
    if not API_PAGE.exists() or API_PAGE.read_text() != text:
        API_PAGE.write_text(text)


write_api_page()

# -- executed pages: the gallery, the figures, the doctests -----------------------------

sphinx_gallery_conf = {
    "examples_dirs": "gallery",
    "gallery_dirs": "auto_gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "reset_modules": ("matplotlib",),
}

plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 96)]

# The pages' snippets run under `sphinx-build -b doctest`; the docstrings'
# examples need the fixtures of tests/python/test_docs.py and run there.
doctest_test_doctest_blocks = ""
# Sphinx's default flags less IGNORE_EXCEPTION_DETAIL: the messages on the
# pages are checked too.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
doctest_global_setup = """
import numpy as np
import pandas as pd
import drelmodel
"""
