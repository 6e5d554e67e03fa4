"""Shared helpers of the Python tests: data sets, open thresholds, packing of
covariance samples as the sampler returns them, and a child interpreter for
console output."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, PyDREL

# Agreement expected between the sampler and the pure Python reference.
EXACT = dict(rtol=1e-9, atol=1e-12)


def correlated_data(n, t, seed=0, rho=0.6, scale=1.0, shift=0.0):
    """n x t values, columns drawn from N(shift, scale^2 * rho^|i-j|), C-ordered."""
    idx = np.arange(n)
    cov = scale**2 * rho ** np.abs(idx[:, None] - idx[None, :])
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.multivariate_normal(np.full(n, shift), cov, size=t).T)


def observed_flags(n, t):
    return np.full((n, t), OBSERVED, dtype=np.int32)


def open_thresholds(n):
    """Thresholds that censor nothing: (-inf, ..., -inf) and (inf, ..., inf)."""
    return np.full(n, -np.inf), np.full(n, np.inf)


def data_with_gaps(n, t, seed=0, missing_every=7):
    """Correlated data with missing (NaN; every `missing_every`-th period from
    the second on), left-censored (at -1) and right-censored (at 1.2) values;
    returns obs, flags, left and right thresholds."""
    obs = correlated_data(n, t, seed=seed)
    cm = observed_flags(n, t)
    cm[obs <= -1.0] = LEFTCENSORED
    cm[obs >= 1.2] = RIGHTCENSORED
    cm[:, 1::missing_every] = MISSING
    obs[cm == MISSING] = np.nan
    return obs, cm, np.full(n, -1.0), np.full(n, 1.2)


def pack_cov(v):
    """(samples, n, n) -> (samples, n(n+1)/2), the layout the sampler returns;
    drelmodel.unpack_covariances is its inverse."""
    v = np.asarray(v)
    rows, cols = np.triu_indices(v.shape[-1])
    return v[:, rows, cols]


def fit_all_observed(n, burn_in, chain_length, t, seed, data_seed=0):
    """A model fitted to t fully observed time periods; (model, obs, mu, cov)."""
    obs = correlated_data(n, t, seed=data_seed)
    model = PyDREL(n, burn_in, chain_length, seed)
    mu, cov = model.sample(obs, observed_flags(n, t), *open_thresholds(n))
    return model, obs, mu, cov


def run_child(code, tmp_dir):
    """Runs `code` in a fresh unbuffered interpreter away from the source tree,
    so that C-level and Python-level output keep their order."""
    return subprocess.run(
        [sys.executable, "-u", "-c", textwrap.dedent(code)],
        cwd=tmp_dir,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def child(tmp_path):
    return lambda code: run_child(code, tmp_path)
