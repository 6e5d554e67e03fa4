"""Orthant probabilities of multivariate normals, log P(Z <= h), with error estimates.

For Z ~ N(0, R), R a correlation matrix, and limits h (an upper side
W >= c of a variable enters as -W <= -c), in log space throughout so that
far tails keep their digits:

- one dimension: scipy's ``log_ndtr``, exact to rounding;
- two: `log_bivariate_normal_cdf`, deterministic, relative error below
  1e-12 (Owen's T function, and Plackett's integral in the tails);
- three: `log_trivariate_normal_cdf`, deterministic: Plackett's identity
  reduces Phi_3 to a bivariate value and a one-dimensional integral,
  taken by adaptive Gauss-Kronrod quadrature to a relative error of
  TRIVARIATE_TOLERANCE, with its error estimate;
- four or more (and the rare three-dimensional value the quadrature cannot
  resolve): Genz's separation of variables on randomly shifted scrambled
  Sobol points, QMC_REPLICATES independent shifts of which give a standard
  error (`log_normal_cdf_qmc`).

Each result is a `LogProbability`: the log probability, a bound on the
error of its deterministic part and the variance of its random part (both
in log P, that is relative to P).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.special import log_ndtr, logsumexp, ndtr, ndtri_exp, owens_t

LOG_2PI = np.log(2.0 * np.pi)

# The bivariate normal distribution function: Owen's formula down to
# OWEN_ABOVE, Plackett's integral below. Plackett's integrand exp(-E) is
# integrated on bands between the levels E_peak + PLACKETT_LEVELS on either
# side of its peak, each by Gauss-Legendre with PLACKETT_NODES; beyond the
# last level it has fallen below exp(-40) of its peak, under the precision of
# a double. BIVARIATE_ERROR bounds its relative error.
OWEN_ABOVE = 1e-3
PLACKETT_NODES = np.polynomial.legendre.leggauss(8)
PLACKETT_LEVELS = (0.1, 0.5, 2.0, 6.0, 14.0, 26.0, 40.0)
BIVARIATE_ERROR = 1e-12

# The trivariate normal distribution function: the relative error aimed at,
# the most bisections of [0, 1] an element's integral may take, the
# estimated relative error above which a value is taken by quasi-Monte Carlo
# instead (where terms of both signs cancel), and the
# 7-point Gauss and 15-point Kronrod rules on [-1, 1] (exact for polynomials
# of degree 13 and 22; nodes and weights of the nonnegative half, the
# Gauss nodes being every other Kronrod node from the second).
TRIVARIATE_TOLERANCE = 1e-10
TRIVARIATE_DEPTH = 12
TRIVARIATE_FALLBACK = 1e-6
_KRONROD_HALF = np.array([0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
                          0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
                          0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
                          0.207784955007898467600689403773245, 0.0])
_KRONROD_HALF_WEIGHTS = np.array([0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
                                  0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
                                  0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
                                  0.204432940075298892414161999234649, 0.209482141084727828012999174891714])
_GAUSS_HALF_WEIGHTS = np.array([0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                0.381830050505118944950369775488975, 0.417959183673469387755102040816327])
KRONROD_NODES = np.concatenate([-_KRONROD_HALF[:-1], _KRONROD_HALF[::-1]])
KRONROD_WEIGHTS = np.concatenate([_KRONROD_HALF_WEIGHTS[:-1], _KRONROD_HALF_WEIGHTS[::-1]])
GAUSS_WEIGHTS = np.zeros(15)
GAUSS_WEIGHTS[1::2] = np.concatenate([_GAUSS_HALF_WEIGHTS[:-1], _GAUSS_HALF_WEIGHTS[::-1]])

# Quasi-Monte Carlo: the seed of the scrambled Sobol points and of the
# shifts, the independent shifts (replicates) of each value, and the points
# per replicate, first and at most (powers of 2).
QMC_SEED = 0
QMC_REPLICATES = 8
QMC_POINTS = 16
QMC_MAX_POINTS = 4096
# The most elements (values x replicates x points x dimensions) that
# quasi-Monte Carlo takes at once.
QMC_ELEMENTS = 1 << 22


@dataclass(frozen=True)
class LogProbability:
    """log P (K, N) with its error estimates, both in log P (relative to P):
    `bound` bounds the error of the deterministic computation, `variance`
    is the variance of the random one (zero where there is none)."""

    value: np.ndarray
    bound: np.ndarray
    variance: np.ndarray

    @classmethod
    def exact(cls, value: np.ndarray, bound: float = 0.0) -> "LogProbability":
        """A deterministic value, its error below `bound`."""
        return cls(value, np.full(value.shape, bound), np.zeros(value.shape))


def log_orthant_probability(mean: np.ndarray, cov: np.ndarray, limits: np.ndarray, points: int = QMC_POINTS,
                            stream: int = 0) -> LogProbability:
    """log P(W <= b) (K, N) for W ~ N(mean (K, N, d), cov (K, d, d)) and
    limits b (N, d) or (d,): of the standardised limits (b - m) / sd under the
    correlation matrix. Random estimates (see `log_normal_cdf_qmc`) take
    `points` per replicate and the shifts of `stream`, one stream per
    probability that must be independent of another, over chunks of samples
    of at most QMC_ELEMENTS elements of work."""
    d = limits.shape[-1]
    if d == 0:
        return LogProbability.exact(np.zeros(mean.shape[:2]))
    sd = np.sqrt(np.diagonal(cov, axis1=1, axis2=2))
    h = (limits - mean) / sd[:, None, :]
    if d == 1:
        return LogProbability.exact(log_ndtr(h[..., 0]))
    corr = cov / (sd[:, :, None] * sd[:, None, :])
    if d == 2:
        return LogProbability.exact(log_bivariate_normal_cdf(h[..., 0], h[..., 1], corr[:, None, 0, 1]),
                                    BIVARIATE_ERROR)
    if d == 3:
        return log_trivariate_normal_cdf(h, corr, points, stream)
    shifts = qmc_shifts(h.shape[0], d, stream)[:, None]
    per_chunk = max(1, QMC_ELEMENTS // (h.shape[1] * QMC_REPLICATES * points * d))
    parts = [log_normal_cdf_qmc(*most_restrictive_first(h[k:k + per_chunk], corr[k:k + per_chunk, None]),
                                shifts[k:k + per_chunk], points)
             for k in range(0, h.shape[0], per_chunk)]
    value, variance = (np.concatenate(part) for part in zip(*parts))
    return LogProbability(value, np.zeros(value.shape), variance)


# -- three dimensions -----------------------------------------------------------------------------


def log_trivariate_normal_cdf(h: np.ndarray, corr: np.ndarray, points: int = QMC_POINTS,
                              stream: int = 0) -> LogProbability:
    """log Phi_3(h; R) (K, N) for limits h (K, N, 3) and correlation
    matrices R (K, 3, 3), deterministic, by Plackett's identity and
    quadrature (`_log_plackett_trivariate`), the variables ordered so that
    the two most correlated keep their correlation through the integral
    (the sharpest dependence then lies in the bivariate function, which is
    exact). A value whose estimated error exceeds TRIVARIATE_FALLBACK
    (nearly singular R, or limits deep in a tail where negative correlations
    make the integral cancel the bivariate term) is taken by
    `log_normal_cdf_qmc` instead, with its sample's shifts of `stream` and
    `points`, at most QMC_ELEMENTS elements of work at a time."""
    samples, cases = h.shape[:2]
    # The variable outside the most correlated pair comes first.
    outside = np.argmax(np.abs(corr[:, [1, 0, 0], [2, 2, 1]]), axis=1)
    order = np.column_stack([outside, np.where(outside == 0, 1, 0), np.where(outside == 2, 1, 2)])
    ordered = np.take_along_axis(h, order[:, None, :], axis=2)
    rows = np.arange(samples)
    r = [corr[rows, order[:, i], order[:, j]] for i, j in ((0, 1), (0, 2), (1, 2))]
    limits = [ordered[..., i].ravel() for i in range(3)]
    value, relative = _log_plackett_trivariate(*limits, *(np.repeat(c, cases) for c in r))
    variance = np.zeros(value.size)
    missed = np.flatnonzero(~(relative <= TRIVARIATE_FALLBACK))
    if missed.size:
        shifts = qmc_shifts(samples, 3, stream)
        per_chunk = max(1, QMC_ELEMENTS // (QMC_REPLICATES * points * 3))
        for chunk in (missed[start:start + per_chunk] for start in range(0, missed.size, per_chunk)):
            sample = chunk // cases
            value[chunk], variance[chunk] = log_normal_cdf_qmc(
                *most_restrictive_first(h.reshape(-1, 3)[chunk], corr[sample]), shifts[sample], points)
        relative[missed] = 0.0
    return LogProbability(*(a.reshape(samples, cases) for a in (value, relative, variance)))


def _log_plackett_trivariate(h1, h2, h3, r12, r13, r23):
    """log Phi_3(h; R) and an estimate of its relative error, elementwise
    (E,), inf where the quadrature failed.

    Plackett's identity d Phi_3 / d r_ij = phi_2(h_i, h_j; r_ij) Phi(u_k),
    u_k the standardised limit of variable k given X_i = h_i, X_j = h_j,
    integrated along R(t) with correlations (t r12, t r13, r23), t in
    [0, 1] (R(t) = (1 - t) R(0) + t R is positive definite throughout, as
    R(0) and R are), from R(0), where X1 is independent of the others:

        Phi_3(h; R) = Phi(h1) Phi_2(h2, h3; r23) + int_0^1 g_2(t) + g_3(t) dt,
        g_j(t) = r1j phi_2(h1, hj; t r1j) Phi(u_k(t))   ({j, k} = {2, 3}).

    The terms are summed relative to the largest of them at the first nodes
    (the element's scale), so that none underflows. The integral is taken
    by the Gauss-Kronrod 7-15 pair on [0, 1], bisecting an interval while
    |K15 - G7| exceeds its share (its width) of TRIVARIATE_TOLERANCE times
    the value, and more than the rounding of its terms, at most
    TRIVARIATE_DEPTH times. The error estimate is the sum of |K15 - G7| over
    the intervals (the error of G7, far above that of the K15 value taken),
    the rounding of the sum, 16 eps times the integral of the terms'
    magnitudes (large where terms of both signs cancel), and BIVARIATE_ERROR
    of the bivariate term, over the value."""
    size = h1.size
    coefficients = _plackett_coefficients(h1, h2, h3, r12, r13, r23)
    signs = np.sign(np.column_stack([r12, r13]))
    log_a = log_ndtr(h1) + log_bivariate_normal_cdf(h2, h3, r23)
    element, a, b = np.arange(size), np.zeros(size), np.ones(size)
    logs = _plackett_integrand_logs(coefficients, _kronrod_nodes(a, b))
    with np.errstate(invalid="ignore"):
        scale = np.max([log_a, logs[0].max(axis=1), logs[1].max(axis=1)], axis=0)
    scale = np.where(np.isfinite(scale), scale, 0.0)
    total = np.exp(log_a - scale)
    magnitude, error = total.copy(), np.zeros(size)
    rounding = 16.0 * np.finfo(float).eps
    for depth in range(TRIVARIATE_DEPTH + 1):
        if depth:
            logs = _plackett_integrand_logs([c[element] for c in coefficients], _kronrod_nodes(a, b))
        kronrod, gauss, absolute = _kronrod_rules(logs, signs[element], scale[element], (b - a) / 2.0)
        estimate = total + np.bincount(element, kronrod, minlength=size)
        interval_error = np.abs(kronrod - gauss)
        with np.errstate(invalid="ignore"):
            done = ~(interval_error > np.maximum(TRIVARIATE_TOLERANCE * np.abs(estimate[element]) * (b - a),
                                                 rounding * absolute)) | (depth == TRIVARIATE_DEPTH)
        for accumulated, part in ((total, kronrod), (error, interval_error), (magnitude, absolute)):
            accumulated += np.bincount(element[done], part[done], minlength=size)
        element, a, b = element[~done], a[~done], b[~done]
        if not element.size:
            break
        middle = (a + b) / 2.0           # each interval split in two halves, side by side
        element, a, b = (np.repeat(element, 2), np.column_stack([a, middle]).ravel(),
                         np.column_stack([middle, b]).ravel())
    with np.errstate(divide="ignore", invalid="ignore"):
        bivariate = BIVARIATE_ERROR * np.exp(log_a - scale)
        relative = np.where(total > 0.0, (error + rounding * magnitude + bivariate) / total, np.inf)
        return scale + np.log(total), relative


def _kronrod_nodes(a, b):
    """The 15 Kronrod nodes on [a, b] (M, 15)."""
    return ((a + b) / 2.0)[:, None] + ((b - a) / 2.0)[:, None] * KRONROD_NODES


def _kronrod_rules(logs, signs, scale, half):
    """K15 and G7 of g_2 + g_3 and K15 of |g_2| + |g_3| on intervals of
    half-width `half`, from the terms' logs (two (M, 15)) and signs (M, 2),
    relative to exp(scale)."""
    terms = [np.exp(log - scale[:, None]) for log in logs]
    g = signs[:, :1] * terms[0] + signs[:, 1:] * terms[1]
    return half * (g @ KRONROD_WEIGHTS), half * (g @ GAUSS_WEIGHTS), half * ((terms[0] + terms[1]) @ KRONROD_WEIGHTS)


def _plackett_coefficients(h1, h2, h3, r12, r13, r23) -> list:
    """What `_plackett_integrand_logs` needs of each element, as (E, 1)
    columns: h1, det R(t) = d0 - q t^2 with d0 = 1 - r23^2 and
    q = r12^2 + r13^2 - 2 r12 r13 r23, then for g_2 and for g_3 (j, k = 2, 3
    and 3, 2) the polynomials in t of `_log_plackett_term`."""
    columns = [h1, (1.0 - r23) * (1.0 + r23), r12 * r12 + r13 * r13 - 2.0 * r12 * r13 * r23]
    for hj, hk, r1j, r1k in ((h2, h3, r12, r13), (h3, h2, r13, r12)):
        with np.errstate(divide="ignore"):
            columns += [np.log(np.abs(r1j)) - LOG_2PI, r1j * r1j, r1j * hj, hj * hj, hk - r23 * hj,
                        -(r1k - r1j * r23) * h1, r1j * (r1k * hj - r1j * hk)]
    return [c[:, None] for c in columns]


def _plackett_integrand_logs(coefficients, t):
    """log |g_2(t)|, log |g_3(t)| at t (M, 15) for elements with
    `_plackett_coefficients` (each (M, 1))."""
    h1, d0, q = coefficients[:3]
    tt = t * t
    det = d0 - q * tt
    with np.errstate(divide="ignore", invalid="ignore"):
        return tuple(_log_plackett_term(h1, coefficients[start:start + 7], t, tt, det) for start in (3, 10))


def _log_plackett_term(h1, coefficients, t, tt, det):
    """log |r1j| + log phi_2(h1, hj; t r1j) + log Phi(u_k) at t, with
    log phi_2(h1, hj; r) = -((h1 - r hj)^2 / (1 - r^2) + hj^2) / 2 - log(2 pi sqrt(1 - r^2))
    (the quadratic form split so that it keeps its digits), and, of the
    regression of X_k on (X1, Xj) = (h1, hj) under R(t),
        u_k = (hk (1 - t^2 r1j^2) - t (r1k - r1j r23) h1 - (r23 - t^2 r1j r1k) hj) / sqrt((1 - t^2 r1j^2) det R(t))
            = (c0 + c1 t + c2 t^2) / sqrt((1 - t^2 r1j^2) det R(t)),
    c0 = hk - r23 hj, c1 = -(r1k - r1j r23) h1, c2 = r1j (r1k hj - r1j hk).
    `coefficients`: log |r1j| - log 2 pi, r1j^2, r1j hj, hj^2, c0, c1, c2."""
    constant, square, slope, hj2, c0, c1, c2 = coefficients
    one_minus = 1.0 - square * tt
    exponent = h1 - slope * t
    exponent *= exponent
    exponent /= one_minus
    exponent += hj2
    u = c2 * t
    u += c1
    u *= t
    u += c0
    u /= np.sqrt(one_minus * det)
    out = log_ndtr(u)
    out -= 0.5 * exponent
    out -= 0.5 * np.log(one_minus)
    out += constant
    return out


# -- four or more dimensions: quasi-Monte Carlo -------------------------------------------------------


def qmc_shifts(samples: int, d: int, stream: int) -> np.ndarray:
    """Uniform shifts (samples, QMC_REPLICATES, d - 1) of the quasi-Monte
    Carlo points, independent for each kept sample and replicate, seeded by
    QMC_SEED and `stream`: the same for every block of cases and every
    number of points."""
    return np.random.default_rng([QMC_SEED, stream]).random((samples, QMC_REPLICATES, d - 1))


def most_restrictive_first(h: np.ndarray, corr: np.ndarray):
    """The limits h (..., d) in increasing order and the Cholesky factors of
    the correlation matrices corr (..., d, d) (leading dimensions broadcast)
    with their variables in that order: Genz's separation of variables
    varies least when the variable least likely to lie below its limit
    comes first."""
    order = np.argsort(h, axis=-1)
    ordered = np.take_along_axis(np.take_along_axis(corr, order[..., :, None], axis=-2), order[..., None, :], axis=-1)
    return np.take_along_axis(h, order, axis=-1), np.linalg.cholesky(ordered)


def log_normal_cdf_qmc(h: np.ndarray, lower: np.ndarray, shifts: np.ndarray, points: int):
    """log P(Z <= h) and the variance of that estimate, for limits h
    (..., d), the Cholesky factors L of the correlation matrices (..., d, d)
    and shifts (..., R, d - 1) (leading dimensions broadcast; R
    replicates, QMC_REPLICATES from `qmc_shifts`), by Genz's separation of
    variables on `points` scrambled Sobol points (scipy.stats.qmc), shifted
    modulo 1 by each replicate's shift; in log space throughout.

    With a point u in (0, 1)^(d-1):
        e_i = Phi((h_i - sum_{j<i} L_ij y_j) / L_ii),  y_i = Phi^-1(u_i e_i),
        P(Z <= h) = E_u[prod_i e_i],
    each replicate r's mean P_r over the points taken by log-sum-exp, and
    Phi^-1(u e) as scipy's ``ndtri_exp(log u + log e)``, so that far tails
    keep their digits. The replicates are independent unbiased estimates:
    the estimate is their mean P, and the variance of its log
    var(P_r / P) / R (NaN for a single replicate)."""
    from scipy.stats import qmc

    d = h.shape[-1]
    sobol = qmc.Sobol(d - 1, seed=np.random.default_rng(QMC_SEED)).random(points)
    log_u = np.log(np.clip((sobol + shifts[..., None, :]) % 1.0, 1e-300, 1.0))    # (..., R, M, d - 1)
    h, lower = h[..., None, None, :], lower[..., None, None, :, :]
    log_p = np.zeros(np.broadcast_shapes(h.shape[:-1], log_u.shape[:-1]))
    y = np.zeros(log_p.shape + (d,))
    for i in range(d):
        s = (h[..., i] - (y[..., :i] * lower[..., i, :i]).sum(axis=-1)) / lower[..., i, i]
        log_e = log_ndtr(s)
        log_p += log_e
        if i < d - 1:
            y[..., i] = ndtri_exp(log_u[..., i] + log_e)
    replicates = logsumexp(log_p, axis=-1) - np.log(points)
    count = replicates.shape[-1]
    value = logsumexp(replicates, axis=-1) - np.log(count)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = np.exp(replicates - value[..., None])
        return value, ((ratio - 1.0) ** 2).sum(axis=-1) / (count * (count - 1))


# -- two dimensions ------------------------------------------------------------------------------------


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
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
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
