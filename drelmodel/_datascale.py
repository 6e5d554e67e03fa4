"""The variables' distributions on the scale of the data, per kept sample.

A kept sample gives each variable a normal distribution on the model scale,
Z ~ N(mu, s^2) (the latent variable: a censored value counts at its true,
unknown value); on the data scale the variable is Y = g^-1(Z), g its
increasing transform. Per kept sample this module computes Y's mean and
standard deviation, its quantiles and the probability that it exceeds a
limit, exactly or to 1e-12 relative, so that the posterior of each
(over the kept samples) can be summarised as the model-scale parameters are.

- Quantiles: g is increasing, so P(Y <= g^-1(q)) = P(Z <= q), and the p
  quantile of Y is g^-1(mu + s z_p), z_p the standard normal's, for every
  transform.
- Exceedance: P(Y > c) = P(Z > g(c)) = Phi((mu - g(c)) / s).
- Mean and standard deviation in closed form where the transform has one:
  the identity (mu, s); the log with offset a, Y = exp(Z) - a, lognormal
  shifted: E Y = exp(mu + s^2/2) - a, sd Y = exp(mu + s^2/2)
  sqrt(expm1(s^2)); the signed square root, Y = sign(Z) Z^2 (`signed_square`).
- Otherwise by quadrature (`quadrature_moments`).
"""

from __future__ import annotations

from typing import Dict, Optional, Sequence, Tuple

import numpy as np
from scipy import special

from drelmodel.transforms import Identity, Log, Sqrt, Transform, YeoJohnson

# Quadrature: 16-point Gauss-Legendre rules on panels at most PANEL_WIDTH
# wide in x = (z - mu) / s, over |x| <= TAIL + 2 s, widened where need be.
GAUSS_LEGENDRE = np.polynomial.legendre.leggauss(16)
PANEL_WIDTH = 2.0
TAIL = 10.0
# The window is widened where its ends (the last EDGE of it at either side)
# hold more than EDGE_SHARE of an integral, at most WIDENINGS times.
EDGE = 1.0
EDGE_SHARE = 1e-16
WIDENINGS = 4
# Node evaluations per block of kept samples, to bound the memory.
BLOCK_EVALUATIONS = 2 ** 19


def quantile_label(p: float) -> str:
    """The name of the p quantile's row: q0.5, q0.95, q0.025 (p with :g)."""
    return f"q{p:g}"


def summary_scale(scale, quantiles) -> Optional[Tuple[float, ...]]:
    """The quantiles of a summary on the data scale (scale "data"), or None
    for one on the model scale; ValueError naming `scale` for another, or
    `quantiles` for quantiles given on the model scale (or refused by
    `checked_quantiles`)."""
    if scale == "model":
        if quantiles is not None:
            raise ValueError("quantiles are rows of the summary on the data scale: pass scale=\"data\"")
        return None
    if scale != "data":
        raise ValueError(f"scale must be \"model\" or \"data\", got {scale!r}")
    return checked_quantiles(quantiles)


def checked_quantiles(quantiles) -> Tuple[float, ...]:
    """The probabilities of the quantiles asked for, default (0.5, 0.95);
    ValueError naming `quantiles` for any that is not a number strictly
    between 0 and 1, or for two with the same label."""
    if quantiles is None:
        return (0.5, 0.95)
    given = np.atleast_1d(np.asarray(quantiles, dtype=object))
    out = []
    for p in given.ravel():
        if isinstance(p, (bool, np.bool_)) or not isinstance(p, (int, float, np.integer, np.floating)) \
                or not 0 < p < 1:
            raise ValueError(f"quantiles must be probabilities strictly between 0 and 1, got {quantiles!r}")
        out.append(float(p))
    labels = [quantile_label(p) for p in out]
    if len(set(labels)) != len(labels):
        raise ValueError(f"quantiles must be distinct, got {quantiles!r}")
    return tuple(out)


def data_scale_draws(transforms: Sequence[Transform], mu: np.ndarray, sd: np.ndarray,
                     quantiles: Sequence[float]) -> Dict[str, np.ndarray]:
    """Per kept sample and variable, the data-scale mean, sd and quantiles
    of the variables whose model-scale means and sds are mu, sd (..., n),
    one transform per variable: {"mean": (..., n), "sd": ..., "q0.5": ...}."""
    mean, spread = np.empty(mu.shape), np.empty(mu.shape)
    for v, transform in enumerate(transforms):
        mean[..., v], spread[..., v] = moments(transform, mu[..., v], sd[..., v])
    out = {"mean": mean, "sd": spread}
    for p in quantiles:
        z = mu + sd * special.ndtri(p)
        out[quantile_label(p)] = np.stack([transform.inverse(z[..., v]) for v, transform in enumerate(transforms)],
                                          axis=-1)
    return out


def exceedance_draws(limit_z: float, mu: np.ndarray, sd: np.ndarray) -> np.ndarray:
    """P(Y > c) per kept sample, Phi((mu - g(c)) / s), c the limit on the
    data scale and `limit_z` = g(c) on the model scale."""
    return special.ndtr((mu - limit_z) / sd)


def moments(transform: Transform, mu: np.ndarray, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """E Y and sd Y of Y = g^-1(Z), Z ~ N(mu, s^2), elementwise."""
    if type(transform) is Identity:
        return mu.copy(), s.copy()
    if type(transform) is Log:
        scale = np.exp(mu + s * s / 2)
        return scale - transform.parameter, scale * np.sqrt(np.expm1(s * s))
    if type(transform) is Sqrt:
        return signed_square(mu, s)
    if type(transform) is YeoJohnson:
        lam = transform.parameter
        # For lambda < 0 the range of g is bounded above (by -1/lambda): Z
        # beyond the bound, which has positive probability, is Y = +inf,
        # so E Y = +inf; for lambda > 2 likewise below, E Y = -inf.
        if lam < 0 or lam > 2:
            return np.full(mu.shape, np.inf if lam < 0 else -np.inf), np.full(mu.shape, np.inf)
        # g^-1 is analytic on either side of z = 0, where its third
        # derivative jumps: a panel edge there.
        return quadrature_moments(transform, mu, s, kinks=(0.0,))
    return quadrature_moments(transform, mu, s, kinks=())


def signed_square(mu: np.ndarray, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """E Y and sd Y of Y = sign(Z) Z^2, Z ~ N(mu, s^2).

    Y is odd in Z, so take m = |mu| >= 0 and give the mean mu's sign. With
    t = m / s and D = E[Z^2; Z < 0] = s^2 ((t^2 + 1) Phi(-t) - t phi(t)),
    and A = E Z^2 = m^2 + s^2:

        E Y = E[Z^2; Z > 0] - E[Z^2; Z < 0] = A - 2 D,
        Var Y = E Z^4 - (A - 2 D)^2 = 4 m^2 s^2 + 2 s^4 + 4 D (A - D),

    using E Z^4 = m^4 + 6 m^2 s^2 + 3 s^4 = A^2 + 4 m^2 s^2 + 2 s^4. Every
    term of the variance is non-negative (0 <= D <= A), so nothing cancels;
    far in the tail D carries little relative precision but is negligible
    beside A."""
    m = np.abs(mu)
    t = m / s
    d = s * s * ((t * t + 1) * special.ndtr(-t) - t * np.exp(-t * t / 2) / np.sqrt(2 * np.pi))
    a = m * m + s * s
    variance = 4 * m * m * s * s + 2 * s ** 4 + 4 * d * (a - d)
    return np.sign(mu) * (a - 2 * d), np.sqrt(variance)


def quadrature_moments(transform: Transform, mu: np.ndarray, s: np.ndarray,
                       kinks: Sequence[float]) -> Tuple[np.ndarray, np.ndarray]:
    """E Y and sd Y of Y = g^-1(mu + s X), X ~ N(0, 1), by quadrature.

    E f(X) = int f(x) phi(x) dx over a window |x| <= W, cut into equal
    panels at most PANEL_WIDTH wide, and at each kink (where g^-1 is not
    smooth, x = (kink - mu) / s), each panel by a 16-point Gauss-Legendre
    rule: the integrand is analytic on every panel, so the rules converge
    geometrically: for the Yeo-Johnson maps (0 <= lambda <= 2, s up to 4),
    checked against adaptive quadrature, to 1e-12 relative with panels 2
    wide, 1e-15 with panels 1 wide at twice the work. Gauss-Hermite, whose nodes span
    the kinks, converges only algebraically there (1e-5 with 200 nodes).

    The window starts at W = TAIL + 2 s, which holds the mass of f and of
    (f - E f)^2 for any g^-1 that grows no faster than exp(|z|) (the
    Yeo-Johnson maps with 0 <= lambda <= 2 do): the mass of exp(2 s x)
    phi(x) lies around x = 2 s, and beyond 2 s + 10 is a share Phi(-10) <
    1e-23 of it. Where the window's ends (within EDGE of them) still hold
    more than EDGE_SHARE of either integral (a custom g^-1 that grows faster, such as
    10^z), the window is doubled, up to WIDENINGS times. The variance is
    the second pass E (f - E f)^2, so it does not cancel where s is small."""
    shape = mu.shape
    mu, s = mu.ravel(), s.ravel()
    mean, variance = np.empty(mu.shape), np.empty(mu.shape)
    width = TAIL + 2 * s
    pending = np.arange(len(mu))
    for _ in range(WIDENINGS + 1):
        mean[pending], variance[pending], edge = windowed_moments(transform, mu[pending], s[pending],
                                                                  width[pending], kinks)
        pending = pending[edge > EDGE_SHARE]
        if not pending.size:
            break
        width[pending] *= 2
    return mean.reshape(shape), np.sqrt(variance).reshape(shape)


def windowed_moments(transform: Transform, mu: np.ndarray, s: np.ndarray, width: np.ndarray,
                     kinks: Sequence[float]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """E f(X), E (f(X) - E f(X))^2 over |x| <= width (see
    `quadrature_moments`) for each sample, and the larger share of either
    integral (of |f| for the first) within EDGE of the window's ends."""
    mean, variance, edge = np.empty(mu.shape), np.empty(mu.shape), np.empty(mu.shape)
    # Each sample's panels depend on its own s and window alone, so that its
    # moments are the same bit for bit whichever samples are computed with it.
    panels = np.ceil(2 * width / PANEL_WIDTH).astype(np.int64)
    nodes, weights = GAUSS_LEGENDRE
    for count in np.unique(panels):
        rows = np.flatnonzero(panels == count)
        step = max(1, BLOCK_EVALUATIONS // ((count + len(kinks)) * len(nodes)))
        for start in range(0, len(rows), step):
            part = rows[start:start + step]
            m, w_x, sd = mu[part, None], width[part, None], s[part, None]
            edges = -w_x + 2 * w_x * np.arange(count + 1) / count
            if kinks:
                edges = np.sort(np.concatenate([edges, np.clip((np.array(kinks) - m) / sd, -w_x, w_x)], axis=1),
                                axis=1)
            low, high = edges[:, :-1, None], edges[:, 1:, None]
            x = (low + high) / 2 + (high - low) / 2 * nodes
            w = (high - low) / 2 * weights * np.exp(-x * x / 2) / np.sqrt(2 * np.pi)
            f = transform.inverse(m[:, :, None] + sd[:, :, None] * x)
            mean[part] = (f * w).reshape(len(part), -1).sum(axis=1)
            spread = (f - mean[part, None, None]) ** 2 * w
            variance[part] = spread.reshape(len(part), -1).sum(axis=1)
            outer = np.abs(x) > w_x[:, :, None] - EDGE
            with np.errstate(invalid="ignore", divide="ignore"):
                edge[part] = np.maximum(ends(np.abs(f) * w, outer) / (np.abs(f) * w).reshape(len(part), -1).sum(axis=1),
                                        ends(spread, outer) / variance[part])
    return mean, variance, edge


def ends(terms: np.ndarray, outer: np.ndarray) -> np.ndarray:
    """The sum of each sample's terms (sample, panel, node) at the `outer` nodes."""
    return np.where(outer, terms, 0.0).sum(axis=(1, 2))
