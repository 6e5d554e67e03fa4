"""The peer the Model is measured against: a censored normal regression per
variable, and the Schaake shuffle that gives several of them a dependence.

A censored normal regression takes y on the scale where it is normal given
its predictors, y ~ N(mu, sigma^2) with mu = X a and log sigma = Z c, seen
only as "at or below" a left threshold and "at or above" a right one; a and c
are fitted by maximum likelihood (scipy.optimize, BFGS with the analytic
gradient). Its forecast of a case is M quantiles of that distribution at
(k - 1/2) / M, k = 1..M, reported at a threshold beyond it.

Forecasts of several variables so made are independent of each other. The
Schaake shuffle gives them the dependence of M vectors of training
residuals: in each case, the k-th smallest member of a variable takes the
place of that variable's k-th smallest residual. A censored training value's
residual is drawn uniformly on its side of the threshold (the randomised
PIT), then mapped back through the normal quantile function.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy import optimize, stats


def negative_log_likelihood(params, y, X, Z, left, right):
    """Minus the mean log likelihood of the censored normal and its gradient
    in (a, c): mu = X a, sigma = exp(Z c). An observed y scores
    log phi(r) - log sigma, r = (y - mu) / sigma. One at or below the left
    threshold l scores log Phi(w), w = (l - mu) / sigma, one at or above the
    right threshold h log Phi(w), w = (mu - h) / sigma; the derivative of
    log Phi(w) in w is the inverse Mills ratio phi(w) / Phi(w), and w moves
    by -/+ 1 / sigma with mu and by -w with log sigma."""
    a, c = params[:X.shape[1]], params[X.shape[1]:]
    mu = X @ a
    sigma = np.exp(Z @ c)
    low, high = y <= left, y >= right
    seen = ~(low | high)
    d_mu, d_log_sigma = np.empty_like(mu), np.empty_like(mu)
    r = (y[seen] - mu[seen]) / sigma[seen]
    log_likelihood = (stats.norm.logpdf(r) - np.log(sigma[seen])).sum()
    d_mu[seen], d_log_sigma[seen] = r / sigma[seen], r * r - 1
    for side, sign, threshold in ((low, -1.0, left), (high, 1.0, right)):
        w = sign * (mu[side] - threshold) / sigma[side]
        log_likelihood += stats.norm.logcdf(w).sum()
        mills = np.exp(stats.norm.logpdf(w) - stats.norm.logcdf(w))
        d_mu[side], d_log_sigma[side] = sign * mills / sigma[side], -mills * w
    gradient = np.concatenate([X.T @ d_mu, Z.T @ d_log_sigma])
    return -log_likelihood / y.size, -gradient / y.size


@dataclass
class CensoredNormalRegression:
    """A fitted censored normal regression: mu = X location, log sigma =
    Z log_scale, seen censored at left and right."""

    location: np.ndarray
    log_scale: np.ndarray
    left: float = -np.inf
    right: float = np.inf

    @classmethod
    def fit(cls, y, X, Z=None, left=-np.inf, right=np.inf, start=None):
        """Maximum likelihood from `start` (a regression of the same design,
        say the fit of the day before on a rolling window), by default from
        the least-squares line and the spread of y; Z defaults to a constant
        (one scale for every case)."""
        X = np.asarray(X, dtype=np.float64)
        Z = np.ones((len(y), 1)) if Z is None else np.asarray(Z, dtype=np.float64)
        if start is None:
            start_location = np.linalg.lstsq(X, y, rcond=None)[0]
            start = np.concatenate([start_location, [np.log(np.std(y))], np.zeros(Z.shape[1] - 1)])
        else:
            start = np.concatenate([start.location, start.log_scale])
        result = optimize.minimize(negative_log_likelihood, start, args=(y, X, Z, left, right),
                                   jac=True, method="BFGS")
        if not result.success:
            raise RuntimeError(f"the censored normal regression did not converge: {result.message}")
        return cls(result.x[:X.shape[1]], result.x[X.shape[1]:], left, right)

    def location_and_scale(self, X, Z=None):
        Z = np.ones((len(X), 1)) if Z is None else Z
        return X @ self.location, np.exp(Z @ self.log_scale)

    def quantiles(self, X, members, Z=None):
        """(case, members): each case's quantiles at (k - 1/2) / members, in
        increasing order, reported at a threshold beyond it."""
        mu, sigma = self.location_and_scale(X, Z)
        u = (np.arange(members) + 0.5) / members
        return np.clip(mu[:, None] + sigma[:, None] * stats.norm.ppf(u), self.left, self.right)

    def residuals(self, y, X, rng, Z=None):
        """Standard normal residuals (y - mu) / sigma, a censored y's drawn
        on its side of the threshold through the randomised PIT."""
        mu, sigma = self.location_and_scale(X, Z)
        low = stats.norm.cdf((self.left - mu) / sigma)
        high = stats.norm.cdf((self.right - mu) / sigma)
        u = rng.uniform(size=len(y))
        censored = np.where(y <= self.left, u * low, high + u * (1.0 - high))
        return np.where((y > self.left) & (y < self.right), (y - mu) / sigma, stats.norm.ppf(censored))


def schaake_shuffle(members, template):
    """Members (case, member, variable) of independent forecasts, reordered
    so that in every case each variable's members have the ranks of that
    variable's values in `template` (member, variable)."""
    ranks = np.argsort(np.argsort(template, axis=0, kind="stable"), axis=0, kind="stable")
    ordered = np.sort(members, axis=1)
    return np.take_along_axis(ordered, np.broadcast_to(ranks, members.shape), axis=1)
