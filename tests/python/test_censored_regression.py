"""The examples' peer: the censored normal regression's likelihood gradient
against finite differences, its fit recovering known coefficients from data
censored on either side, its residuals, and the Schaake shuffle's ranks."""

import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import optimize, stats

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from censored_regression import CensoredNormalRegression, negative_log_likelihood, schaake_shuffle  # noqa: E402

A, C = np.array([0.5, 1.0]), np.array([-0.3, 0.4])


def censored_sample(n, left, right, seed=0):
    """y = X A + exp(Z C) e, e standard normal, reported at a threshold beyond it."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    X, Z = np.column_stack([np.ones(n), x]), np.column_stack([np.ones(n), x])
    y = X @ A + np.exp(Z @ C) * rng.normal(size=n)
    return np.clip(y, left, right), X, Z


@pytest.mark.parametrize("left, right", [(0.0, np.inf), (-np.inf, 1.0), (0.0, 1.0), (-np.inf, np.inf)])
def test_the_gradient_is_that_of_the_likelihood(left, right):
    y, X, Z = censored_sample(300, left, right)
    params = np.array([0.3, 0.8, -0.1, 0.2])
    error = optimize.check_grad(lambda p: negative_log_likelihood(p, y, X, Z, left, right)[0],
                                lambda p: negative_log_likelihood(p, y, X, Z, left, right)[1], params)
    assert error < 1e-6


@pytest.mark.parametrize("left, right", [(0.0, np.inf), (0.0, 1.5)])
def test_the_fit_recovers_the_coefficients_of_censored_data(left, right):
    y, X, Z = censored_sample(20000, left, right, seed=1)
    assert ((y <= left) | (y >= right)).mean() > 0.2
    peer = CensoredNormalRegression.fit(y, X, Z, left=left, right=right)
    np.testing.assert_allclose(peer.location, A, atol=0.05)
    np.testing.assert_allclose(peer.log_scale, C, atol=0.05)


def test_residuals_of_the_true_model_are_standard_normal_censored_ones_included():
    y, X, Z = censored_sample(20000, 0.0, 1.5, seed=2)
    residuals = CensoredNormalRegression(A, C, 0.0, 1.5).residuals(y, X, np.random.default_rng(0), Z)
    assert stats.kstest(residuals, "norm").pvalue > 0.01


def test_quantiles_are_increasing_and_reported_at_the_thresholds():
    q = CensoredNormalRegression(np.array([0.0]), np.array([0.0]), -1.0, 1.0).quantiles(np.ones((2, 1)), 100)
    assert (np.diff(q, axis=1) >= 0).all() and q.min() == -1.0 and q.max() == 1.0
    np.testing.assert_allclose(q[0, 40:60], stats.norm.ppf((np.arange(40, 60) + 0.5) / 100))


def test_the_schaake_shuffle_gives_each_variable_the_ranks_of_the_template():
    rng = np.random.default_rng(3)
    members, template = rng.normal(size=(4, 50, 3)), rng.normal(size=(50, 3))
    shuffled = schaake_shuffle(members, template)
    np.testing.assert_array_equal(np.sort(shuffled, axis=1), np.sort(members, axis=1))
    np.testing.assert_array_equal(np.argsort(shuffled, axis=1), np.broadcast_to(np.argsort(template, axis=0),
                                                                                shuffled.shape))
