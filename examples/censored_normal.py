"""The peer of the Model on the RainIbk record: a heteroscedastic censored
normal regression of the square root of the observed amount, left-censored
at 0, with its location linear in the square root of the ensemble mean and
the logarithm of its scale linear in the logarithm of the square root of the
ensemble spread, fitted by maximum likelihood (scipy.optimize, BFGS). Its
forecast of a day is the censored normal's quantiles at (k - 1/2) / M,
k = 1..M, mapped to mm.

Used by examples/rainibk.py (refitted on rolling training windows) and by
bench/bench_model.py (fitted once on the training years).
"""

import numpy as np
from scipy import optimize, stats

PEER_QUANTILES = 2000


def peer_negative_log_likelihood(params, y, location_x, log_scale_x):
    """Minus the mean log likelihood of the censored normal on the square-root
    scale, and its gradient in (a, b, c, d): mu = a + b x1, sigma =
    exp(c + d x2). A dry day (y = 0) scores log Phi(w), w = -mu / sigma, whose
    derivative in w is the inverse Mills ratio lambda = phi(w) / Phi(w); a
    wet day scores log phi(r) - log sigma, r = (sqrt(y) - mu) / sigma."""
    a, b, c, d = params
    mu = a + b * location_x
    sigma = np.exp(c + d * log_scale_x)
    dry = y <= 0
    w = -mu[dry] / sigma[dry]
    r = (np.sqrt(y[~dry]) - mu[~dry]) / sigma[~dry]
    log_likelihood = stats.norm.logcdf(w).sum() + (stats.norm.logpdf(r) - np.log(sigma[~dry])).sum()
    mills = np.exp(stats.norm.logpdf(w) - stats.norm.logcdf(w))
    # d/dmu and d/dlog(sigma) of each day's score
    d_mu = np.empty_like(mu)
    d_log_sigma = np.empty_like(mu)
    d_mu[dry], d_log_sigma[dry] = -mills / sigma[dry], -mills * w
    d_mu[~dry], d_log_sigma[~dry] = r / sigma[~dry], r * r - 1
    gradient = np.array([d_mu.sum(), (d_mu * location_x).sum(),
                         d_log_sigma.sum(), (d_log_sigma * log_scale_x).sum()])
    return -log_likelihood / y.size, -gradient / y.size


def peer_predictors(frame):
    return np.sqrt(frame["ensmean"].to_numpy()), np.log(np.sqrt(frame["spread"].to_numpy()))


def fit_peer(train, start=None):
    """The regression's (a, b, c, d) fitted to the days of `train` (columns
    rain, ensmean, spread), from `start` (by default a least-squares line
    and the spread of the square roots); RuntimeError if BFGS does not
    converge."""
    location_x, log_scale_x = peer_predictors(train)
    y = train["rain"].to_numpy()
    if start is None:
        slope, intercept = np.polyfit(location_x, np.sqrt(y), 1)
        start = np.array([intercept, slope, np.log(np.std(np.sqrt(y))), 0.0])
    result = optimize.minimize(peer_negative_log_likelihood, start, args=(y, location_x, log_scale_x),
                               jac=True, method="BFGS")
    if not result.success:
        raise RuntimeError(f"the peer's fit did not converge: {result.message}")
    return result.x


def peer_crps(params, test):
    """The CRPS of the regression's forecast of each day of `test`; each of
    a, b, c, d in `params` is one number or one per day (a fit per day)."""
    import scoringrules

    a, b, c, d = params
    location_x, log_scale_x = peer_predictors(test)
    mu, sigma = a + b * location_x, np.exp(c + d * log_scale_x)
    u = (np.arange(PEER_QUANTILES) + 0.5) / PEER_QUANTILES
    quantiles = mu[:, None] + sigma[:, None] * stats.norm.ppf(u)[None, :]
    return scoringrules.crps_ensemble(test["rain"].to_numpy(), np.maximum(quantiles, 0.0) ** 2)
