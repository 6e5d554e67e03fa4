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

Orthant probabilities P(W <= b) (an upper side W >= c enters as -W <= -c):
one dimension by scipy's ``log_ndtr``; two by Owen's T function and, in
the tails, Plackett's integral of the bivariate normal density over the
correlation in log space (`log_bivariate_normal_cdf`, relative error below
1e-12); three or more by Genz's separation of variables on seeded
quasi-Monte Carlo points (`log_multivariate_normal_cdf`).
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
from scipy.special import log_ndtr, logsumexp, ndtr, ndtri_exp, owens_t

from drelmodel.pydrel import LEFTCENSORED, OBSERVED, RIGHTCENSORED

LOG_2PI = np.log(2.0 * np.pi)

# The multivariate normal distribution function (three or more censored
# dimensions): quasi-Monte Carlo points and their seed.
MVN_POINTS = 64
MVN_SEED = 0

# The bivariate normal distribution function: Owen's formula down to
# OWEN_ABOVE, Plackett's integral below. Plackett's integrand exp(-E) is
# integrated on bands between the levels E_peak + PLACKETT_LEVELS on either
# side of its peak, each by Gauss-Legendre with PLACKETT_NODES; beyond the
# last level it has fallen below exp(-40) of its peak, under the precision of
# a double.
OWEN_ABOVE = 1e-3
PLACKETT_NODES = np.polynomial.legendre.leggauss(8)
PLACKETT_LEVELS = (0.1, 0.5, 2.0, 6.0, 14.0, 26.0, 40.0)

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


# -- orthant probabilities ------------------------------------------------------------------------


def log_orthant_probability(mean: np.ndarray, cov: np.ndarray, limits: np.ndarray) -> np.ndarray:
    """log P(W <= b) (K, N) for W ~ N(mean (K, N, d), cov (K, d, d)) and
    limits b (N, d): of the standardised limits (b - m) / sd under the
    correlation matrix."""
    d = limits.shape[-1]
    if d == 0:
        return np.zeros(mean.shape[:2])
    sd = np.sqrt(np.diagonal(cov, axis1=1, axis2=2))
    h = (limits - mean) / sd[:, None, :]
    if d == 1:
        return log_ndtr(h[..., 0])
    corr = cov / (sd[:, :, None] * sd[:, None, :])
    if d == 2:
        return log_bivariate_normal_cdf(h[..., 0], h[..., 1], corr[:, None, 0, 1])
    return log_multivariate_normal_cdf(h, corr)


def log_multivariate_normal_cdf(h: np.ndarray, corr: np.ndarray) -> np.ndarray:
    """log P(Z <= h) (K, N) for Z ~ N(0, R_k), limits h (K, N, d), d >= 3, by
    Genz's separation of variables on MVN_POINTS scrambled Sobol points
    (scipy.stats.qmc), shifted modulo 1 by a uniform shift for each kept
    sample so that the samples' errors are independent, all seeded by
    MVN_SEED (the same call gives the same values); in log space throughout.

    With L the Cholesky factor of R and a point u in (0, 1)^(d-1):
        e_i = Phi((h_i - sum_{j<i} L_ij y_j) / L_ii),  y_i = Phi^-1(u_i e_i),
        P(Z <= h) = E_u[prod_i e_i],
    the mean over the points taken by log-sum-exp, and Phi^-1(u e) as
    scipy's ``ndtri_exp(log u + log e)``, so that far tails keep their
    digits. The relative error of each probability is of the order of 1e-2
    (checked against exact orthant probabilities in the tests); that of a
    mean over K kept samples shrinks as 1 / sqrt(K)."""
    from scipy.stats import qmc

    d = h.shape[-1]
    lower = np.linalg.cholesky(corr)[:, None, None]                        # (K, 1, 1, d, d)
    # The points, shifted modulo 1 by a uniform shift per sample.
    rng = np.random.default_rng(MVN_SEED)
    points = qmc.Sobol(d - 1, seed=rng).random(MVN_POINTS)
    shifts = rng.random((h.shape[0], 1, 1, d - 1))
    log_u = np.log(np.clip((points + shifts) % 1.0, 1e-300, 1.0))        # (K, 1, M, d - 1)
    log_p = np.zeros(h.shape[:2] + (MVN_POINTS,))
    y = np.zeros(h.shape[:2] + (MVN_POINTS, d))
    for i in range(d):
        s = (h[..., None, i] - (y[..., :i] * lower[..., i, :i]).sum(axis=-1)) / lower[..., i, i]
        log_e = log_ndtr(s)
        log_p += log_e
        if i < d - 1:
            y[..., i] = ndtri_exp(log_u[..., i] + log_e)
    return logsumexp(log_p, axis=-1) - np.log(MVN_POINTS)


def log_bivariate_normal_cdf(h, k, rho) -> np.ndarray:
    """log Phi_2(h, k; rho), the standard bivariate normal distribution
    function, elementwise (broadcast), deterministic; relative error of
    Phi_2 below 1e-12 (checked against numerical integration in the tests).

    Where Phi_2 >= OWEN_ABOVE, Owen's formula by scipy's ``owens_t``
    (absolute error near 1e-16):
        Phi_2 = (Phi(h) + Phi(k)) / 2 - T(h, a_h) - T(k, a_k) - beta,
        a_h = (k - rho h) / (h s), a_k = (h - rho k) / (k s), s = sqrt(1 - rho^2),
        beta = 1/2 where h k < 0 or (h k = 0 and h + k < 0), else 0.
    Below it, where those terms would cancel, Plackett's identity
    d Phi_2 / d rho = phi_2(h, k; rho) gives Phi_2 as a term at a known
    correlation plus an integral of the density
    phi_2(h, k; r) = exp(-E(r)) / (2 pi sqrt(1 - r^2)),
    E(r) = (h^2 + k^2 - 2 h k r) / (2 (1 - r^2)), both never negative:
        rho >= 0:  Phi_2 = Phi(h) Phi(k)               + int_0^rho  phi_2 dr,
        rho <  0:  Phi_2 = max(0, Phi(h) + Phi(k) - 1) + int_-1^rho phi_2 dr,
    summed in log space, so that no digits cancel however far in a tail
    (h, k) lies.
    """
    h, k, rho = np.broadcast_arrays(*(np.asarray(a, dtype=np.float64) for a in (h, k, rho)))
    shape = h.shape
    h, k, rho = h.ravel(), k.ravel(), rho.ravel()
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.log(_owen_bivariate_normal_cdf(h, k, rho))
    tail = ~(out >= np.log(OWEN_ABOVE))
    out[tail] = _log_plackett_bivariate_normal_cdf(h[tail], k[tail], rho[tail])
    return out.reshape(shape)


def _owen_bivariate_normal_cdf(h, k, rho):
    """Phi_2(h, k; rho) by Owen's T function (see log_bivariate_normal_cdf);
    T(0, +-inf) = +-1/4 where h or k is 0."""
    s = np.sqrt((1.0 - rho) * (1.0 + rho))
    with np.errstate(divide="ignore", invalid="ignore"):
        t_h = np.where(h == 0.0, np.copysign(0.25, k - rho * h), owens_t(h, (k - rho * h) / (h * s)))
        t_k = np.where(k == 0.0, np.copysign(0.25, h - rho * k), owens_t(k, (h - rho * k) / (k * s)))
    beta = np.where((h * k < 0.0) | ((h * k == 0.0) & (h + k < 0.0)), 0.5, 0.0)
    return 0.5 * (ndtr(h) + ndtr(k)) - t_h - t_k - beta


def _log_plackett_bivariate_normal_cdf(h, k, rho):
    """log Phi_2(h, k; rho) by Plackett's identity (see log_bivariate_normal_cdf)."""
    lower = rho < 0.0
    start = np.where(lower, -1.0, 0.0)
    log_term = np.where(lower, _log_frechet_lower_bound(h, k), log_ndtr(h) + log_ndtr(k))
    return np.logaddexp(log_term, _log_plackett_integral(h, k, start, rho))


def _log_frechet_lower_bound(h, k):
    """log max(0, Phi(h) + Phi(k) - 1) = log max(0, Phi(a) - Phi(b)) with
    a = min(h, k), b = -max(h, k) <= a where positive: Phi(b) the smaller
    term, so that the difference loses no more digits than it must."""
    a, b = np.minimum(h, k), -np.maximum(h, k)
    log_a, log_b = log_ndtr(a), log_ndtr(b)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(a > b, log_a + np.log1p(-np.exp(log_b - log_a)), -np.inf)


def _plackett_exponent(h, k, r):
    """E(r) = (h^2 + k^2 - 2 h k r) / (2 (1 - r^2))."""
    return (h * h + k * k - 2.0 * h * k * r) / (2.0 * (1.0 - r * r))


def _plackett_level_roots(h, k, level):
    """The two solutions r of E(r) = level, 2 level r^2 - 2 h k r + h^2 + k^2 -
    2 level = 0, clipped to [-1, 1]; (-1, 1) where E stays below the level."""
    disc = (h * k) ** 2 - 2.0 * level * (h * h + k * k - 2.0 * level)
    root = np.sqrt(np.maximum(disc, 0.0))
    low = np.where(disc > 0.0, (h * k - root) / (2.0 * level), -1.0)
    high = np.where(disc > 0.0, (h * k + root) / (2.0 * level), 1.0)
    return np.clip(low, -1.0, 1.0), np.clip(high, -1.0, 1.0)


def _log_plackett_integral(h, k, start, stop):
    """log int_start^stop phi_2(h, k; r) dr by Gauss-Legendre in the angle p
    of r = +-cos p.

    E(r) has one minimum on (-1, 1), at r* = h/k or k/h, whichever lies in
    [-1, 1]; the integrand rises towards it and falls beyond. The interval is
    split at r* (clipped to it), and either side into bands between the
    points where E exceeds its value at the split by PLACKETT_LEVELS, so
    that the nodes sit where the integrand is."""
    with np.errstate(divide="ignore", invalid="ignore"):
        minimum = np.nan_to_num(np.where(np.abs(h) <= np.abs(k), h / k, k / h), nan=0.0)
        peak = np.clip(minimum, start, stop)
        # At its minimum E = max(h^2, k^2) / 2, also where that lies at r = +-1.
        level = np.where(peak == minimum, np.maximum(h * h, k * k) / 2.0, _plackett_exponent(h, k, peak))
    roots = [_plackett_level_roots(h, k, level + depth) for depth in PLACKETT_LEVELS]
    falling = [peak] + [np.clip(low, start, peak) for low, _ in roots]
    rising = [peak] + [np.clip(high, peak, stop) for _, high in roots]
    bands = list(zip(falling[1:], falling[:-1])) + list(zip(rising[:-1], rising[1:]))
    x, w = PLACKETT_NODES
    logs, weights = [], []
    with np.errstate(divide="ignore", invalid="ignore"):
        for a, b in bands:
            # Each band measured from its nearer pole: r = s cos(p), s = -1 or 1.
            pole = np.where(a + b <= 0.0, -1.0, 1.0)[..., None]
            pa, pb = np.arccos(pole * a[..., None]), np.arccos(pole * b[..., None])
            weight = w * np.abs(pb - pa) / 2.0
            exponent = _plackett_exponent_from_pole(h[..., None], k[..., None], pole,
                                                    pa + (pb - pa) * (x + 1.0) / 2.0)
            # Empty bands may sit at r = +-1, where E is not defined.
            logs.append(np.where(weight > 0.0, -exponent, -np.inf))
            weights.append(weight)
        return logsumexp(np.concatenate(logs, axis=-1), b=np.concatenate(weights, axis=-1), axis=-1) - LOG_2PI


def _plackett_exponent_from_pole(h, k, pole, p):
    """E(r) at r = pole cos(p), pole = -1 or 1, with 1 - r^2 = sin^2 p and
    h^2 + k^2 - 2 h k r = (h - pole k)^2 + 4 pole h k sin^2(p / 2), exact
    to the last digits near the pole (dr / sqrt(1 - r^2) = dp)."""
    return ((h - pole * k) ** 2 + 4.0 * pole * h * k * np.sin(p / 2.0) ** 2) / (2.0 * np.sin(p) ** 2)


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


def pooled_log_density(mu: np.ndarray, cov: np.ndarray, z: np.ndarray, roles: Roles) -> np.ndarray:
    """log (1/K) sum_s p_s(y, D | x_o, E) per case (N,), for kept means mu
    (K, n), covariances cov (K, n, n) and cases z (N, n) on the model scale
    sharing the roles `roles`; done in blocks of cases, on a thread per core."""
    conditionals = Conditionals.of_samples(mu, cov, roles)
    per_block = max(1, BLOCK_ELEMENTS // (mu.shape[0] * _work_per_value(roles.censored.size)))
    blocks = [z[start:start + per_block] for start in range(0, len(z), per_block)]

    def pooled(block):
        return logsumexp(log_density_per_sample(conditionals, block, roles), axis=0)
    # NumPy and SciPy release the interpreter lock on arrays this large:
    # blocks on a thread per core run in parallel. On an interruption the
    # blocks not started are dropped.
    pool = ThreadPoolExecutor(max_workers=max(1, min(len(blocks), os.cpu_count() or 1)))
    try:
        out = [future.result() for future in [pool.submit(pooled, block) for block in blocks]]
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    return (np.concatenate(out) if out else np.empty(0)) - np.log(mu.shape[0])


def _work_per_value(censored: int) -> int:
    """The elements an orthant probability of `censored` dimensions holds per
    sample and case, at most."""
    if censored <= 1:
        return 8
    if censored == 2:
        return 2 * len(PLACKETT_LEVELS) * PLACKETT_NODES[0].size
    return MVN_POINTS * censored


def log_density_per_sample(conditionals: Conditionals, z: np.ndarray, roles: Roles) -> np.ndarray:
    """log p(y | x_o) + log P(D, E | y, x_o) - log P(E | x_o) (K, N) for
    each kept sample and case."""
    t, c, signs = roles.local_targets, roles.local_censored, roles.signs
    y = z[:, roles.targets]
    limits = z[:, roles.censored]
    # (y, x_c) | x_o: the regression of the free variables on the given ones.
    mean_free = conditional_mean(conditionals.mu[:, None, :], conditionals.beta, roles.given, roles.free,
                                 z[:, roles.given])
    log_p = log_normal_pdf(mean_free[..., t], conditionals.inverse_lower, conditionals.log_det, y)
    if c.size:
        mean_c = conditional_mean(mean_free, conditionals.beta_censored, t, c, y)
        log_p = log_p + log_orthant_probability(signs * mean_c, conditionals.cov_censored, signs * limits)
    if roles.events:
        e = c.size - roles.events
        log_p = log_p - log_orthant_probability(signs[e:] * mean_free[..., c[e:]], conditionals.cov_events,
                                                signs[e:] * limits[:, e:])
    return log_p
