"""The site's whole scripts (docs/scripts/, shown on the pages by
literalinclude) run as they stand: those that start worker processes among
them, which a snippet could not show."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = sorted((Path(__file__).resolve().parents[2] / "docs" / "scripts").glob("*.py"))


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda path: path.name)
def test_script_runs_as_pasted(script, tmp_path):
    # -P: the script's folder is not put on the path, as for a script pasted anywhere
    done = subprocess.run([sys.executable, "-P", str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
