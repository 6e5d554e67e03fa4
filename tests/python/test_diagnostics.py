"""Diagnostics: the kept samples as an ArviZ posterior (summary, effective
sample sizes), its argument checks, and the example's forecast picture."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import correlated_data, observed_flags, open_thresholds
from drelmodel import MISSING, PyDREL, to_inference_data, unpack_covariances

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "fit_and_forecast.py"


@pytest.fixture(scope="module")
def fit():
    """Kept samples (mu, memory view of cov) of 3 variables with gaps, 300 kept."""
    n, t = 3, 60
    obs = correlated_data(n, t, seed=2)
    cm = observed_flags(n, t)
    cm[:, 2::9] = MISSING
    model = PyDREL(n, 30, 330, 4)
    return model.sample(obs, cm, *open_thresholds(n))


@pytest.fixture
def az():
    return pytest.importorskip("arviz")


def test_posterior_summary_and_ess_of_a_fit(az, fit):
    mu, cov = fit
    names = ["nwp", "rh", "gauge"]
    data = to_inference_data(mu, cov, names)
    post = data.posterior
    assert post["mu"].dims == ("chain", "draw", "var")
    assert post["cov"].dims == ("chain", "draw", "row", "column")
    assert list(post["var"].values) == names and list(post["column"].values) == names
    np.testing.assert_array_equal(post["mu"].values[0], mu)
    np.testing.assert_array_equal(post["cov"].values[0], unpack_covariances(cov, 3))
    assert float(post["cov"].sel(row="rh", column="gauge")[0, 5]) == np.asarray(cov)[5, 4]

    summary = az.summary(data)
    assert {"mu[gauge]", "cov[nwp, rh]", "cov[rh, nwp]"} <= set(summary.index)
    assert len(summary) == 3 + 9
    np.testing.assert_allclose(summary.loc[[f"mu[{v}]" for v in names], "mean"], mu.mean(axis=0), atol=0.01)
    ess = az.ess(data)
    assert np.all(ess["mu"].values > 10) and np.all(np.isfinite(ess["cov"].values))


def test_default_names(az, fit):
    data = to_inference_data(*fit)
    assert list(data.posterior["var"].values) == ["x0", "x1", "x2"]
    assert list(data.posterior["row"].values) == ["x0", "x1", "x2"]


MU, COV = np.zeros((5, 2)), np.tile([1.0, 0.0, 1.0], (5, 1))

BAD_ARGUMENTS = [
    ("mu 1-D", (MU[:, 0], COV, None), r"mu has shape \(5,\)"),
    ("no samples", (MU[:0], COV[:0], None), r"mu has shape \(0, 2\)"),
    ("cov packed for 3 variables", (MU, np.zeros((5, 6)), None), r"cov has shape \(5, 6\), expected \(kept samples, 3\)"),
    ("sample counts differ", (MU, COV[:4], None), r"mu has 5 kept samples but cov has 4"),
    ("names short", (MU, COV, ["a"]), r"names must be 2 distinct str"),
    ("names repeated", (MU, COV, ["a", "a"]), r"names must be 2 distinct str"),
    ("names one string", (MU, COV, "ab"), r"not a single string"),
]


@pytest.mark.parametrize("args, message", [row[1:] for row in BAD_ARGUMENTS], ids=[row[0] for row in BAD_ARGUMENTS])
def test_bad_arguments(az, args, message):
    with pytest.raises(ValueError, match=message):
        to_inference_data(*args)


def test_without_arviz_the_error_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "arviz", None)
    with pytest.raises(ImportError, match="pip install arviz"):
        to_inference_data(MU, COV)


def test_unpack_covariances_is_symmetric_and_keeps_the_packed_order():
    packed = np.array([[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]])
    np.testing.assert_array_equal(unpack_covariances(packed, 3)[0], [[1, 2, 3], [2, 4, 5], [3, 5, 6]])


# -- the example's picture ------------------------------------------------------------

@pytest.mark.parametrize("case", [[], ["--date", "2019-01-12"]], ids=["new day", "day of the data"])
def test_example_writes_a_png(tmp_path, case):
    pytest.importorskip("matplotlib")
    png = tmp_path / "forecast.png"
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--burn-in", "50", "--chain-length", "300", "--plot", str(png), *case],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert f"Picture written to {png}" in result.stdout
    assert ("13.6 mm" in result.stdout) == bool(case)  # the measured amount of 2019-01-12
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 10_000
