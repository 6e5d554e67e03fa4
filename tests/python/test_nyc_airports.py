"""The airports job's report of how well its chains mixed: each parameter
of ArviZ's summary found by its label, the smallest effective sizes and the
largest r_hat named, the slowest parameter's autocorrelation at the lags
its chains reach and "not available" beyond them."""

import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from drelmodel import Model

arviz = pytest.importorskip("arviz")
pytest.importorskip("scoringrules")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from nyc_airports import mixing_report, parameter_draws  # noqa: E402


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(0)
    x = rng.multivariate_normal([0.0, 1.0, 2.0], [[1.0, 0.5, 0.2], [0.5, 1.0, 0.3], [0.2, 0.3, 1.0]], size=80)
    return Model(burn_in=100, chain_length=350, chains=4, seed=1).fit(pd.DataFrame(x, columns=["a", "b", "c"]))


def test_every_parameter_is_found_by_its_label(model):
    posterior = model.to_inference_data().posterior
    summary = arviz.summary(posterior, round_to="none")
    assert {label.split("[")[0] for label in summary.index} == {"mu", "sd", "corr"}
    for label, row in summary.iterrows():
        draws = parameter_draws(posterior, label)
        assert draws.shape == (4, 250)
        assert draws.mean() == pytest.approx(row["mean"], rel=1e-12, abs=1e-15), label


def test_the_report_names_the_extremes_and_the_slowest_parameter_s_autocorrelation(model):
    posterior = model.to_inference_data().posterior
    summary = arviz.summary(posterior, round_to="none")
    slowest = summary["ess_bulk"].idxmin()
    rho = arviz.autocorr(parameter_draws(posterior, slowest), axis=-1).mean(axis=0)
    assert mixing_report(model).splitlines() == [
        f"Smallest bulk ESS {summary['ess_bulk'].min():.0f} ({slowest}), smallest tail ESS "
        f"{summary['ess_tail'].min():.0f} ({summary['ess_tail'].idxmin()}), largest r_hat "
        f"{summary['r_hat'].max():.2f} ({summary['r_hat'].idxmax()}) in 1,000 kept draws.",
        f"Autocorrelation of {slowest} (ArviZ's, each chain's about its own mean, averaged over the 4 chains): "
        f"lag 1 {rho[1]:.2f}, lag 100 {rho[100]:.2f}, lag 1,000 not available (chains of 250 kept draws)."]
