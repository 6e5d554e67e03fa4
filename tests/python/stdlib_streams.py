"""Pure Python/NumPy model of the engine's random variate streams.

The engine draws every variate from one ``std::mt19937`` engine shared by a
``std::normal_distribution<double>`` (mean 0, sd 1) and a
``std::uniform_real_distribution<double>(1e-10, 0.999999999)``, both long-lived
members, in call order.  This module reproduces the values libstdc++ (GCC 12)
gives for that arrangement, so tests can check the engine's exact draws, and
builds on it small reference computations of a chain on fully observed data,
of a one-variable forecast and of climatology samples.

libstdc++ arithmetic reproduced here:

* ``generate_canonical<double, 53>`` on a 32-bit engine takes two engine
  outputs, low word first: ``(double(u0) + double(u1) * 2**32) / 2**64``.  The
  sum is rounded once to double (round half to even), so it can round up to
  2**64; a result >= 1 is replaced by ``nextafter(1, 0)``.
* ``uniform_real_distribution(a, b)`` returns ``c * (b - a) + a`` with ``c``
  the canonical variate and ``b - a`` formed in double.
* ``normal_distribution`` is Marsaglia's polar method: ``x = 2c - 1`` then
  ``y = 2c - 1`` (two canonical variates each, so four engine outputs per
  attempt), rejected while ``r2 = x*x + y*y`` is > 1 or == 0; with
  ``m = sqrt(-2 log(r2) / r2)`` it returns ``y*m`` and caches ``x*m`` for the
  next call.  The cache belongs to the distribution object, so uniform draws
  between two normal draws do not disturb it.

These are the values of a build without floating-point contraction (the
default x86-64 target, or ``-ffp-contract=off``).  A build that lets the
compiler fuse multiply-adds (for example ``-march=native`` on a CPU with FMA)
rounds ``x*x + y*y`` and ``c*(b - a) + a`` differently, and its draws differ in
the last bits.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = [
    "DEFAULT_SEED",
    "UNIFORM_LOW",
    "UNIFORM_HIGH",
    "StdStreams",
    "erfinv",
    "normal_quantile",
    "normal_cdf",
    "normal_pdf",
    "conditional_mean",
    "reference_chain",
    "reference_forecast",
    "reference_climatology",
]

DEFAULT_SEED = 5
UNIFORM_LOW = 1e-10
UNIFORM_HIGH = 0.999999999

_TWO32 = 4294967296.0
_TWO64 = 18446744073709551616.0
_BELOW_ONE = math.nextafter(1.0, 0.0)
_RAW_BLOCK = 1248  # two MT19937 state refreshes per block


def _init_genrand(seed: int) -> np.ndarray:
    """MT19937 state words of the standard seeding procedure (init_genrand)."""
    key = np.empty(624, dtype=np.uint32)
    prev = seed & 0xFFFFFFFF
    key[0] = prev
    for i in range(1, 624):
        prev = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        key[i] = prev
    return key


class StdStreams:
    """Uniform, normal, multivariate-normal and Wishart variates of one seed.

    ``seed`` is taken modulo 2**32, as the engine does when it converts its int
    seed to the generator's unsigned 32-bit seed (so -1 means 4294967295).
    All operations share one MT19937 stream and one cached normal variate.
    """

    def __init__(self, seed: int = DEFAULT_SEED):
        self.seed = int(seed) & 0xFFFFFFFF
        self._bitgen = np.random.MT19937()
        # pos 624: the first output triggers a refresh of the whole state,
        # exactly as after std::mt19937::seed.
        self._bitgen.state = {
            "bit_generator": "MT19937",
            "state": {"key": _init_genrand(self.seed), "pos": 624},
        }
        self._raw: list[int] = []
        self._raw_pos = 0
        self._saved: float | None = None
        self.raw_count = 0  # engine outputs consumed so far

    # -- engine -----------------------------------------------------------
    def raw(self) -> int:
        """Next 32-bit output of the engine."""
        if self._raw_pos == len(self._raw):
            self._raw = [int(v) for v in self._bitgen.random_raw(_RAW_BLOCK)]
            self._raw_pos = 0
        value = self._raw[self._raw_pos]
        self._raw_pos += 1
        self.raw_count += 1
        return value

    def canonical(self) -> float:
        """generate_canonical<double, 53>: a double in [0, 1) from two outputs."""
        low = self.raw()
        high = self.raw()
        # float(low) + float(high) * 2**32 rounds once, like the int below.
        value = float(low + (high << 32)) / _TWO64
        if value >= 1.0:
            value = _BELOW_ONE
        return value

    # -- variates -----------------------------------------------------------
    def uniform(self) -> float:
        """One variate of uniform_real_distribution(1e-10, 0.999999999)."""
        return self.canonical() * (UNIFORM_HIGH - UNIFORM_LOW) + UNIFORM_LOW

    def _standard_normal(self) -> float:
        if self._saved is not None:
            value = self._saved
            self._saved = None
            return value
        while True:
            x = 2.0 * self.canonical() - 1.0
            y = 2.0 * self.canonical() - 1.0
            r2 = x * x + y * y
            if not (r2 > 1.0 or r2 == 0.0):
                break
        mult = math.sqrt(-2.0 * math.log(r2) / r2)
        self._saved = x * mult
        return y * mult

    def normal(self, mean: float | None = None, sd: float | None = None) -> float:
        """A standard normal variate, or mean + sd * z when both are given."""
        z = self._standard_normal()
        if mean is None and sd is None:
            return z
        if mean is None or sd is None:
            raise TypeError("normal() takes no arguments or both mean and sd")
        return mean + sd * z

    def normals(self, count: int) -> np.ndarray:
        """``count`` standard normal variates in draw order."""
        return np.array([self._standard_normal() for _ in range(count)], dtype=float)

    def mvn(self, mu, cov) -> np.ndarray:
        """mu + L z, L the lower Cholesky factor of cov, z drawn in index order."""
        mu = np.asarray(mu, dtype=float).reshape(-1)
        factor = np.linalg.cholesky(np.asarray(cov, dtype=float))
        z = self.normals(mu.shape[0])
        return mu + factor @ z

    def wishart(self, scale, df: int) -> np.ndarray:
        """L A A^T L^T with L the lower Cholesky factor of scale.

        A has n rows and ``df`` columns and is filled row by row
        (A[0, 0], A[0, 1], ..., A[1, 0], ...).  Only the first attempt is
        modelled: callers pass scale matrices whose draws are positive
        definite, where the engine makes no retry.
        """
        scale = np.asarray(scale, dtype=float)
        n = scale.shape[0]
        factor = np.linalg.cholesky(scale)
        a = self.normals(n * df).reshape(n, df)  # C order: row by row
        return ((factor @ a) @ a.T) @ factor.T

    @property
    def has_saved_normal(self) -> bool:
        """True when the next normal variate is the cached half of a pair."""
        return self._saved is not None


# -- standard normal functions --------------------------------------------

_ERFINV_A = (0.886226899, -1.645349621, 0.914624893, -0.140543331)
_ERFINV_B = (-2.118377725, 1.442710462, -0.329097515, 0.012229801)
_ERFINV_C = (-1.970840454, -1.624906493, 3.429567803, 1.641345311)
_ERFINV_D = (3.5438892, 1.6370678)
_ERFINV_Y0 = 0.7
_TWO_OVER_SQRT_PI = 1.1283791670955126
_SQRT2 = 1.4142135623730951
_INV_SQRT_2PI = 0.3989422804014327


def erfinv(y: float) -> float:
    """Inverse error function: rational first guess, two Newton steps."""
    a, b, c, d = _ERFINV_A, _ERFINV_B, _ERFINV_C, _ERFINV_D
    if y < -1.0 or y > 1.0:
        raise ValueError("erfinv(y) argument out of range")
    if abs(y) == 1.0:
        return y * math.inf
    if y < -_ERFINV_Y0:
        z = math.sqrt(-math.log((1.0 + y) / 2.0))
        x = -(((c[3] * z + c[2]) * z + c[1]) * z + c[0]) / ((d[1] * z + d[0]) * z + 1.0)
    elif y < _ERFINV_Y0:
        z = y * y
        x = y * (((a[3] * z + a[2]) * z + a[1]) * z + a[0]) / (
            (((b[3] * z + b[2]) * z + b[1]) * z + b[0]) * z + 1.0
        )
    else:
        z = math.sqrt(-math.log((1.0 - y) / 2.0))
        x = (((c[3] * z + c[2]) * z + c[1]) * z + c[0]) / ((d[1] * z + d[0]) * z + 1.0)
    for _ in range(2):
        x = x - (math.erf(x) - y) / (_TWO_OVER_SQRT_PI * math.exp(-x * x))
    return x


def normal_quantile(p: float) -> float:
    """Standard normal quantile: sqrt(2) * erfinv(2p - 1)."""
    return _SQRT2 * erfinv(2.0 * p - 1.0)


def normal_cdf(x: float) -> float:
    """Standard normal distribution function: (erf(x / sqrt(2)) + 1) / 2."""
    return (math.erf(x / _SQRT2) + 1.0) * 0.5


def normal_pdf(x: float) -> float:
    """Standard normal density."""
    return math.exp(-x * x / 2.0) * _INV_SQRT_2PI


# -- reference computations -----------------------------------------------

def _as_streams(streams_or_seed) -> StdStreams:
    if isinstance(streams_or_seed, StdStreams):
        return streams_or_seed
    return StdStreams(int(streams_or_seed))


def conditional_mean(i: int, cov, mu, a) -> float:
    """mu_i + S_i,-i S_-i,-i^{-1} (a_-i - mu_-i); a[i] is not used."""
    cov = np.asarray(cov, dtype=float)
    mu = np.asarray(mu, dtype=float).reshape(-1)
    a = np.asarray(a, dtype=float).reshape(-1)
    rest = [j for j in range(mu.shape[0]) if j != i]
    if not rest:
        return float(mu[i])
    cov12 = cov[i, rest]
    cov22_inv = np.linalg.inv(cov[np.ix_(rest, rest)])
    return float(mu[i] + (cov12 @ cov22_inv) @ (a[rest] - mu[rest]))


def reference_chain(obs, streams, burn_in: int, chain_length: int):
    """Kept (mu, V) samples of the chain on fully observed data.

    ``obs`` is n x T (variables by time periods), every entry observed, so the
    completed data never change and the data update draws nothing.  Each sweep
    draws W = wishart(inv(S), T - 1) with S the scatter matrix about the row
    means, V = inv(W), then mu = mvn(row means, V / T).  Sweeps ``burn_in`` to
    ``chain_length - 1`` are kept.

    ``streams`` is a StdStreams instance (continued in place, so later draws
    can follow the chain) or an int seed.  Returns ``(mu, V)`` with shapes
    (kept, n) and (kept, n, n).
    """
    rng = _as_streams(streams)
    z = np.array(obs, dtype=float, copy=True)
    if z.ndim == 1:
        z = z.reshape(1, -1)
    n, t = z.shape
    z_mean = z.mean(axis=1)
    centred = z - z_mean[:, None]
    scatter = centred @ centred.T
    scatter_inv = np.linalg.inv(scatter)
    kept = max(chain_length - burn_in, 0)
    mu_kept = np.empty((kept, n))
    v_kept = np.empty((kept, n, n))
    for sweep in range(chain_length):
        precision = rng.wishart(scatter_inv, t - 1)
        v = np.linalg.inv(precision)
        mu = rng.mvn(z_mean, v / float(t))
        if sweep >= burn_in:
            mu_kept[sweep - burn_in] = mu
            v_kept[sweep - burn_in] = v
    return mu_kept, v_kept


def reference_forecast(mu_kept, v_kept, x, missing_index: int, streams, burn_in: int):
    """Forecast of one missing variable, every other variable observed.

    For each kept sample s in order the missing entry is drawn as
    normal(condMean, condSd), condMean = conditional_mean under (mu_s, V_s)
    given the observed values in ``x``, condSd = sqrt(1 / inv(V_s)[i, i]).
    Every kept sample costs one normal variate; the draws under samples
    ``burn_in`` and later are returned, as full cases (rows of n values whose
    observed entries equal ``x``), shape (kept - burn_in, n).

    ``streams`` is the StdStreams instance of the fit, continued in place.
    """
    rng = _as_streams(streams)
    mu_kept = np.asarray(mu_kept, dtype=float)
    v_kept = np.asarray(v_kept, dtype=float)
    case = np.array(x, dtype=float, copy=True).reshape(-1)
    i = missing_index
    out = []
    for s in range(mu_kept.shape[0]):
        mu = mu_kept[s]
        v = v_kept[s]
        cond_sd = math.sqrt(1.0 / np.linalg.inv(v)[i, i])
        cond_mean = conditional_mean(i, v, mu, case)
        case[i] = rng.normal(cond_mean, cond_sd)
        if s >= burn_in:
            out.append(case.copy())
    n = case.shape[0]
    return np.array(out, dtype=float).reshape(-1, n)


def reference_climatology(mu_kept, v_kept, burn_in: int):
    """Climatology samples: a fresh stream of the default seed, one mvn
    variate per kept sample 0 .. kept - burn_in - 1; shape (kept - burn_in, n)."""
    rng = StdStreams(DEFAULT_SEED)
    mu_kept = np.asarray(mu_kept, dtype=float)
    v_kept = np.asarray(v_kept, dtype=float)
    count = max(mu_kept.shape[0] - burn_in, 0)
    n = mu_kept.shape[1] if mu_kept.ndim == 2 else 0
    out = [rng.mvn(mu_kept[s], v_kept[s]) for s in range(count)]
    return np.array(out, dtype=float).reshape(count, n)
