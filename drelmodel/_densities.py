"""Log predictive densities of a joint normal model, given observed and censored variables.

For one kept sample (mean mu, covariance S) and one case, the variables fall
into four roles: observed given ones x_o, censored given ones x_c (known only
to lie beyond their thresholds c, the event E), targets observed at y, and
censored targets (known only to lie beyond theirs, the event D); missing
variables are integrated out by leaving them out (the marginal of a normal
keeps the sub-vector of mu and the sub-block of S). The log density is

    log p(y, D | x_o, E) = log p(y | x_o) + log P(D, E | y, x_o) - log P(E | x_o),

a normal log density and two log orthant probabilities of conditional
normals. Over the kept samples s = 1..K it is pooled as the log of the mean
density, log (1/K) sum_s p_s, by log-sum-exp, so that nothing is
exponentiated before it is summed and cases far in a tail keep finite
values.

Orthant probabilities P(W <= b) (an upper side W >= c enters as -W <= -c)
come from drelmodel._orthants: exact in one and two dimensions, by
deterministic quadrature with an error estimate in three, by randomised
quasi-Monte Carlo with a standard error in four or more. The per-sample
errors, relative in p_s, pool with the densities' weights w_s = p_s / sum p:
a deterministic bound b_s to sum_s w_s b_s, independent random errors of
variance v_s (independent shifts for every sample, numerator and
denominator) to the variance sum_s w_s^2 v_s. The error estimate of a log
density is the bound plus ERROR_SIGMAS standard deviations; the
quasi-Monte Carlo points are doubled for the cases whose estimate exceeds
LOG_DENSITY_TOLERANCE, up to QMC_MAX_POINTS.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
from scipy.special import logsumexp

from drelmodel._chains import runs_in_calling_thread
from drelmodel._orthants import (LOG_2PI, PLACKETT_LEVELS, PLACKETT_NODES, QMC_MAX_POINTS, QMC_POINTS,
                                 QMC_REPLICATES, log_orthant_probability)
from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED

# The error of a log density aimed at (nats), and the standard deviations of
# its random part counted in its error estimate.
LOG_DENSITY_TOLERANCE = 1e-4
ERROR_SIGMAS = 3.0

# Elements (kept samples x cases x quadrature nodes) handled at once.
BLOCK_ELEMENTS = 1 << 22


@dataclass(frozen=True)
class Roles:
    """The roles of the variables in cases that share one pattern of flags:
    indices into the model's variables. `given` are observed conditioning
    variables, `targets` observed targets, `censored` the censored targets
    and then the censored given ones (the last `events` of them), each with
    its `signs`, +1 for the lower side (z <= c) and -1 for the upper side
    (z >= c). A censored variable's limit c is its value in each case (on
    the model scale), so that cases of one pattern may have limits of their
    own."""

    given: np.ndarray
    targets: np.ndarray
    censored: np.ndarray
    events: int
    signs: np.ndarray

    @property
    def free(self) -> np.ndarray:
        """The variables not given: targets, then censored ones."""
        return np.concatenate([self.targets, self.censored])

    @property
    def local_targets(self) -> np.ndarray:
        """The targets' places among the free variables."""
        return np.arange(self.targets.size)

    @property
    def local_censored(self) -> np.ndarray:
        """The censored variables' places among the free variables."""
        return np.arange(self.targets.size, self.targets.size + self.censored.size)

    @classmethod
    def of_pattern(cls, pattern: np.ndarray, positions: np.ndarray) -> "Roles":
        """The roles in cases with flags `pattern` (n,) and targets `positions`."""
        is_target = np.zeros(pattern.size, dtype=bool)
        is_target[positions] = True
        observed = pattern == OBSERVED
        censored = (pattern == LEFTCENSORED) | (pattern == RIGHTCENSORED)
        events = np.flatnonzero(censored & ~is_target)
        order = np.concatenate([positions[censored[positions]], events])
        lower = pattern[order] == LEFTCENSORED
        return cls(given=np.flatnonzero(observed & ~is_target), targets=positions[observed[positions]],
                   censored=order, events=events.size, signs=np.where(lower, 1.0, -1.0))


# -- conditional normals ----------------------------------------------------------------------


def regression(cov: np.ndarray, given: np.ndarray, rest: np.ndarray):
    """Coefficients and residual covariance of the `rest` on the `given` of
    normals with covariances cov (K, d, d):
        B = S_rg S_gg^-1 (K, r, g),   S_r|g = S_rr - B S_gr (K, r, r)."""
    s_gg = cov[:, given[:, None], given]
    s_gr = cov[:, given[:, None], rest]
    beta = np.swapaxes(np.linalg.solve(s_gg, s_gr), 1, 2)
    return beta, cov[:, rest[:, None], rest] - beta @ s_gr


def conditional_mean(mean: np.ndarray, beta: np.ndarray, given: np.ndarray, rest: np.ndarray,
                     values: np.ndarray) -> np.ndarray:
    """m_r + (x_g - m_g) B^T (K, N, r), for means (K, M, d) with M = 1 or N
    and given values x_g (N, g)."""
    return mean[..., rest] + (values - mean[..., given]) @ np.swapaxes(beta, 1, 2)


def log_normal_pdf(mean: np.ndarray, inverse_lower: np.ndarray, log_det: np.ndarray,
                   values: np.ndarray) -> np.ndarray:
    """log N(x; m, S) = -(d log 2 pi + log det S + |L^-1 (x - m)|^2) / 2
    (K, N), for means (K, N, d), values (N, d) and, of the covariances
    S = L L' (K, d, d), the inverse Cholesky factors L^-1 and log det S."""
    white = np.einsum("kij,knj->kni", inverse_lower, values - mean)
    return -0.5 * (values.shape[-1] * LOG_2PI + log_det[:, None] + (white * white).sum(axis=-1))


# -- the pooled log density -------------------------------------------------------------------------


@dataclass(frozen=True)
class Conditionals:
    """What the densities of cases of one pattern need of each kept sample,
    whatever the cases' values: the regression `beta` of the free variables
    (targets, then censored ones) on the given ones; of the targets' normal
    given them the inverse Cholesky factor and log determinant of its
    covariance; the regression `beta_censored` of the censored variables on
    the targets and its residual covariance; the covariance of the censored
    given variables (the event) given the given ones. Covariances of
    censored variables are signed: an upper side enters as -z <= -c."""

    mu: np.ndarray
    beta: np.ndarray
    inverse_lower: np.ndarray
    log_det: np.ndarray
    beta_censored: np.ndarray
    cov_censored: np.ndarray
    cov_events: np.ndarray

    @classmethod
    def of_samples(cls, mu: np.ndarray, cov: np.ndarray, roles: Roles) -> "Conditionals":
        t, c = roles.local_targets, roles.local_censored
        beta, cov_free = regression(cov, roles.given, roles.free)
        lower = np.linalg.cholesky(cov_free[:, t[:, None], t])
        inverse_lower = np.linalg.inv(lower)
        log_det = 2.0 * np.log(np.diagonal(lower, axis1=1, axis2=2)).sum(axis=1)
        beta_censored, cov_censored = regression(cov_free, t, c)
        e, signs = c[c.size - roles.events:], roles.signs
        return cls(mu, beta, inverse_lower, log_det, beta_censored, cov_censored * np.outer(signs, signs),
                   cov_free[:, e[:, None], e] * np.outer(signs[signs.size - roles.events:],
                                                         signs[signs.size - roles.events:]))


def pooled_log_density(mu: np.ndarray, cov: np.ndarray, z: np.ndarray, roles: Roles):
    """log (1/K) sum_s p_s(y, D | x_o, E) per case (N,) and its error
    estimate (N,), for kept means mu (K, n), covariances cov (K, n, n) and
    cases z (N, n) on the model scale sharing the roles `roles`; done in
    blocks of cases, on a thread per core."""
    conditionals = Conditionals.of_samples(mu, cov, roles)
    blocks = _blocks(np.arange(len(z)), mu.shape[0], roles.censored.size, QMC_POINTS)

    def pooled(rows):
        return _pooled_to_tolerance(conditionals, z[rows], roles)
    if len(blocks) <= 1 or runs_in_calling_thread():
        # One block, or a set's worker (whose set spreads its members over
        # the cores): no threads of its own.
        out = [pooled(rows) for rows in blocks]
    else:
        # NumPy and SciPy release the interpreter lock on arrays this large:
        # blocks on a thread per core run in parallel. On an interruption the
        # blocks not started are dropped.
        pool = ThreadPoolExecutor(max_workers=max(1, min(len(blocks), os.cpu_count() or 1)))
        try:
            out = [future.result() for future in [pool.submit(pooled, rows) for rows in blocks]]
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
    values, errors = (np.concatenate(part) if out else np.empty(0) for part in ([v for v, _ in out],
                                                                            [e for _, e in out]))
    return values - np.log(mu.shape[0]), errors


def given_all_others(pattern: np.ndarray, positions: np.ndarray) -> bool:
    """Whether cases of flags `pattern` have one target and every other
    variable observed: the density the engine's `calc_densities` takes."""
    others = np.delete(pattern, positions)
    return positions.size == 1 and pattern[positions[0]] != MISSING and (others == OBSERVED).all()


def chains_log_density(engines, z: np.ndarray, pattern: np.ndarray, position: int) -> np.ndarray:
    """log (1/K) sum_s p_s(y | x) per case (N,) of the target `position`
    given every other variable observed, for cases z (N, n) on the model
    scale (a censored target at its limit) sharing the flags `pattern`.

    Each chain's engine gives l_c = log (1/M) sum_{s in c} p_s over its M
    kept samples after the burn-in (`PyDREL.calc_densities`: the target's
    conditional normal given the others from each sample's precision matrix,
    the log density of an observed value or the log probability of a
    censored side, summed in log space), without the interpreter lock. The
    C chains keep M samples each, so the pooled mean over K = C M samples is
    log (1/K) sum_s p_s = log sum_c exp(l_c) - log C, summed by logaddexp
    (nothing exponentiated alone). Exact: no error term."""
    obs = np.ascontiguousarray(z.T)
    flags = np.ascontiguousarray(pattern, dtype=np.int32)
    # Limits per case, read only for a censored target (its own value).
    limits = np.ascontiguousarray(np.broadcast_to(z[:, position], obs.shape))
    per_chain = np.array([engine.calc_densities(obs, flags, limits, limits, position) for engine in engines])
    return np.logaddexp.reduce(per_chain, axis=0) - np.log(len(engines))


def _blocks(rows: np.ndarray, samples: int, censored: int, points: int) -> list:
    """`rows` in blocks of at most BLOCK_ELEMENTS elements of work."""
    per_block = max(1, BLOCK_ELEMENTS // (samples * _work_per_value(censored, points)))
    return [rows[start:start + per_block] for start in range(0, len(rows), per_block)]


def _work_per_value(censored: int, points: int) -> int:
    """The elements an orthant probability of `censored` dimensions holds per
    sample and case, at most (three dimensions: the bivariate function's
    nodes; quasi-Monte Carlo bounds its own work in chunks of samples)."""
    if censored <= 1:
        return 8
    if censored <= 3:
        return 2 * len(PLACKETT_LEVELS) * PLACKETT_NODES[0].size
    return QMC_REPLICATES * points * censored


def _pooled_to_tolerance(conditionals: "Conditionals", z: np.ndarray, roles: Roles):
    """`_pooled` of the cases z, the quasi-Monte Carlo points doubled for
    the cases whose error estimate exceeds LOG_DENSITY_TOLERANCE while a
    random part remains, up to QMC_MAX_POINTS."""
    points = QMC_POINTS
    value, error, random = _pooled(conditionals, z, roles, points)
    while points < QMC_MAX_POINTS:
        redo = np.flatnonzero(random & (error > LOG_DENSITY_TOLERANCE))
        if not redo.size:
            break
        points *= 2
        for rows in _blocks(redo, conditionals.mu.shape[0], roles.censored.size, points):
            value[rows], error[rows], random[rows] = _pooled(conditionals, z[rows], roles, points)
    return value, error


def _pooled(conditionals: "Conditionals", z: np.ndarray, roles: Roles, points: int):
    """log sum_s p_s per case (N,), its error estimate (see the module's
    description) and whether a random part enters it, with `points`
    quasi-Monte Carlo points per replicate."""
    log_p, bound, variance = log_density_per_sample(conditionals, z, roles, points)
    value = logsumexp(log_p, axis=0)
    with np.errstate(invalid="ignore"):
        weight = np.exp(log_p - value)
        error = (weight * bound).sum(axis=0) + ERROR_SIGMAS * np.sqrt((weight * weight * variance).sum(axis=0))
    return value, np.where(np.isfinite(value), error, 0.0), (variance > 0.0).any(axis=0)


def log_density_per_sample(conditionals: Conditionals, z: np.ndarray, roles: Roles, points: int = QMC_POINTS):
    """log p(y | x_o) + log P(D, E | y, x_o) - log P(E | x_o) (K, N) for
    each kept sample and case, with its error bound and variance (K, N),
    relative in p_s. The numerator and denominator draw independent
    quasi-Monte Carlo shifts; an unbiased estimate of the denominator
    P(E | x_o) with relative variance v gives 1 / P a relative bias of
    about v, which is added to the bound."""
    t, c, signs = roles.local_targets, roles.local_censored, roles.signs
    y = z[:, roles.targets]
    limits = z[:, roles.censored]
    # (y, x_c) | x_o: the regression of the free variables on the given ones.
    mean_free = conditional_mean(conditionals.mu[:, None, :], conditionals.beta, roles.given, roles.free,
                                 z[:, roles.given])
    log_p = log_normal_pdf(mean_free[..., t], conditionals.inverse_lower, conditionals.log_det, y)
    bound, variance = np.zeros(log_p.shape), np.zeros(log_p.shape)
    if c.size:
        mean_c = conditional_mean(mean_free, conditionals.beta_censored, t, c, y)
        numerator = log_orthant_probability(signs * mean_c, conditionals.cov_censored, signs * limits,
                                            points, stream=0)
        log_p = log_p + numerator.value
        bound, variance = bound + numerator.bound, variance + numerator.variance
    if roles.events:
        e = c.size - roles.events
        denominator = log_orthant_probability(signs[e:] * mean_free[..., c[e:]], conditionals.cov_events,
                                              signs[e:] * limits[:, e:], points, stream=1)
        log_p = log_p - denominator.value
        bound = bound + denominator.bound + denominator.variance
        variance = variance + denominator.variance
    return log_p, bound, variance
