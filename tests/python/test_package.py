"""The installed package's version."""

from pathlib import Path

import pytest

import drelmodel

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_one_written_in_pyproject():
    tomllib = pytest.importorskip("tomllib")
    with open(PYPROJECT, "rb") as f:
        assert drelmodel.__version__ == tomllib.load(f)["project"]["version"]
