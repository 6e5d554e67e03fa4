"""The installed package's version, and the source folder imported in
its place."""

import subprocess
import sys
from pathlib import Path

import pytest

import drelmodel

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_is_the_one_written_in_pyproject():
    tomllib = pytest.importorskip("tomllib")
    with open(PYPROJECT, "rb") as f:
        assert drelmodel.__version__ == tomllib.load(f)["project"]["version"]


def test_the_source_folder_imported_without_its_engine_says_where_to_start(tmp_path):
    # Python started where a folder drelmodel/ without the compiled engine
    # is (the checkout's root), with no site-packages to find the installed one.
    (tmp_path / "drelmodel").symlink_to(Path(drelmodel.__file__).parent)
    if any(path.name.startswith("pydrel.") and path.suffix != ".pyx" for path in (tmp_path / "drelmodel").iterdir()):
        pytest.skip("the engine is built into the source folder")
    done = subprocess.run([sys.executable, "-S", "-c", "import drelmodel"], cwd=tmp_path, capture_output=True,
                          text=True)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines()[-1] == (
        f"ImportError: drelmodel was imported from {tmp_path / 'drelmodel'}, which holds no compiled engine "
        "(drelmodel.pydrel): start Python outside the source checkout's root folder, or install the checkout "
        "editable (pip install -e .), which imports from any folder")
