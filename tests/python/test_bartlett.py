"""The Bartlett covariance draw (wishart="bartlett"): the posterior it samples,
its agreement with the default draw on data with gaps, reproducibility, and
refusals that match the default draw's."""

import numpy as np
import pytest
from scipy import stats

from drelmodel import MISSING, OBSERVED, unpack_covariances
from drelmodel.pydrel import PyDREL

from conftest import correlated_data, data_with_gaps, observed_flags, open_thresholds

WISHART_DRAWS = ["normals", "bartlett"]


def fit(obs, cm, left, right, wishart, burn_in, chain_length, seed=11):
    model = PyDREL(obs.shape[0], burn_in, chain_length, seed, reproducible=True, wishart=wishart)
    mu, cov = model.sample(obs, cm, left, right)
    return model, mu, unpack_covariances(cov, obs.shape[0])


# -- complete data: the closed-form posterior -------------------------------------

@pytest.mark.parametrize("wishart", WISHART_DRAWS)
def test_complete_data_posterior_marginals(wishart):
    """On complete data every sweep is an independent draw of
    V ~ inverse-Wishart(S, T - 1) and mu | V ~ N(sample mean, V / T), so
    E[V] = S / (T - n - 2), V_ii ~ inverse-gamma((T - n) / 2, S_ii / 2) and
    mu_i ~ sample mean_i + sqrt(S_ii / (T (T - n))) t(T - n).

    With 4000 draws the Kolmogorov-Smirnov test at p = 0.001 rejects a
    distribution whose median is off by a twentieth of a standard deviation,
    less than one degree of freedom more or less makes here."""
    n, t, draws = 3, 20, 4000
    obs = correlated_data(n, t, seed=9, rho=0.7, scale=2.0, shift=1.0)
    _, mu, v = fit(obs, observed_flags(n, t), *open_thresholds(n), wishart, 0, draws)
    centred = obs - obs.mean(axis=1, keepdims=True)
    scatter = centred @ centred.T

    np.testing.assert_array_less(np.abs(v.mean(axis=0) - scatter / (t - n - 2)),
                                 5 * v.std(axis=0) / np.sqrt(draws))
    for i in range(n):
        variance = stats.invgamma((t - n) / 2, scale=scatter[i, i] / 2)
        assert stats.kstest(v[:, i, i], variance.cdf).pvalue > 1e-3, f"variance {i}"
        mean = stats.t(t - n, loc=obs[i].mean(), scale=np.sqrt(scatter[i, i] / (t * (t - n))))
        assert stats.kstest(mu[:, i], mean.cdf).pvalue > 1e-3, f"mean {i}"


# -- data with gaps: both draws sample one posterior ------------------------------

def batch_estimates(samples, statistic, batches=25):
    """statistic over all samples (axis 0), and its standard error from the
    spread of the statistic over consecutive batches (batch means), which
    allows for the autocorrelation of the chain."""
    per_batch = np.array([statistic(b) for b in np.array_split(samples, batches)])
    return statistic(samples), per_batch.std(axis=0, ddof=1) / np.sqrt(batches)


def assert_same_posterior(a, b, statistic, what):
    """The two chains' estimates agree within five standard errors of their
    difference."""
    (est_a, se_a), (est_b, se_b) = batch_estimates(a, statistic), batch_estimates(b, statistic)
    bound = 5 * np.hypot(se_a, se_b)
    assert (np.abs(est_a - est_b) < bound).all(), (what, est_a, est_b, bound)


def test_bartlett_and_normals_fits_of_data_with_gaps_agree():
    """Missing, left- and right-censored values: posterior means and standard
    deviations of every mean and covariance element, and the quantiles of a
    forecast, agree between the two draws within Monte Carlo error. The
    bound (about 2 % of a variance here) is below what a degree of freedom
    more or less in the covariance draw shifts (about 3 %)."""
    n, t, burn_in, kept = 3, 40, 500, 20000
    obs, cm, left, right = data_with_gaps(n, t, seed=5)
    assert {1, 2, 3, 4} <= set(np.unique(cm))
    predictors = obs[:, 0].copy()
    pcm = np.full(n, OBSERVED, np.int32)
    pcm[2] = MISSING
    fits = {}
    for wishart in WISHART_DRAWS:
        model, mu, v = fit(obs, cm, left, right, wishart, burn_in, burn_in + kept)
        params = np.hstack([mu, v.reshape(kept, -1)])
        forecasts = model.forecast(predictors, pcm, left, right)[:, 2]
        fits[wishart] = params, forecasts
    (params_n, fc_n), (params_b, fc_b) = fits["normals"], fits["bartlett"]
    assert_same_posterior(params_n, params_b, lambda x: x.mean(axis=0), "posterior means")
    assert_same_posterior(params_n, params_b, lambda x: x.std(axis=0), "posterior standard deviations")
    assert_same_posterior(fc_n, fc_b, lambda x: np.quantile(x, [0.1, 0.5, 0.9]), "forecast quantiles")


# -- reproducibility and refusals -------------------------------------------------

def test_reproducible_bartlett_fits_are_identical_and_not_the_default_chain():
    obs, cm, left, right = data_with_gaps(4, 30, seed=2)
    (_, mu_a, v_a), (_, mu_b, v_b), (_, mu_n, v_n) = (
        fit(obs, cm, left, right, wishart, 10, 200) for wishart in ("bartlett", "bartlett", "normals"))
    np.testing.assert_array_equal(mu_a, mu_b)
    np.testing.assert_array_equal(v_a, v_b)
    assert not np.array_equal(v_a, v_n)


def test_settings_report_the_draw():
    assert PyDREL(2, 0, 5, 1).get_settings()["wishart"] == "normals"
    assert PyDREL(2, 0, 5, 1, wishart="bartlett").get_settings()["wishart"] == "bartlett"


def flat_variable():
    obs = correlated_data(3, 8, seed=4)
    obs[1] = 2.5
    return obs, observed_flags(3, 8)


def too_few_periods():
    return correlated_data(3, 3, seed=4), observed_flags(3, 3)


def all_missing():
    obs, cm = correlated_data(3, 8, seed=4), observed_flags(3, 8)
    cm[2] = MISSING
    return obs, cm


@pytest.mark.parametrize("data", [flat_variable, too_few_periods, all_missing])
def test_refusals_match_the_default_draw(capfd, data):
    """The same exception, message and console lines in both modes: a
    covariance draw that is never positive definite, too few time periods, a
    variable without values."""
    outcomes = []
    for wishart in WISHART_DRAWS:
        model = PyDREL(3, 0, 5, 1, wishart=wishart)
        capfd.readouterr()
        with pytest.raises((ValueError, RuntimeError)) as info:
            model.sample(*data(), *open_thresholds(3))
        outcomes.append((type(info.value), str(info.value), capfd.readouterr().out))
    assert outcomes[0] == outcomes[1]
