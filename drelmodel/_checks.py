"""Checks of a Model's input that name what they refuse: the settings, and
each variable on the model scale before a fit. Each takes input already
parsed (a Table, its flags, its values on the model scale), so every tool
that fits Models can run them.

The usable range on the model scale. The engine sums squares and products
of values over the periods (the scatter matrix of its covariance draw) and
squares standardised distances in its densities. With |z| <= 1e150 every
square stays below 1e300, eight decades below the largest double (1.8e308),
room for sums over up to 1e8 periods; with a standard deviation of at least
1e-150 a variance (at least 1e-300) is a normal double and its inverse (at
most 1e300) finite. Beyond these, measured on the engine: fits of values
scaled by 1e154 fail (their squares overflow), and spreads of 1e-154 fit
but give NaN log densities.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np
from scipy.optimize import linprog

from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from drelmodel.transforms import Identity, Log, Sqrt, YeoJohnson

# Transforms increasing by construction.
NAMED_TRANSFORMS = (Identity, Sqrt, Log, YeoJohnson)

CENSORED = (LEFTCENSORED, RIGHTCENSORED)
MAX_MAGNITUDE = 1e150
MIN_SPREAD = 1e-150


# -- settings --------------------------------------------------------------------------------

def checked_seed(seed, name: str = "seed"):
    """`seed` as numpy's SeedSequence takes it: None, a SeedSequence, a
    non-negative integer (of any size) or a sequence of them. TypeError or
    ValueError naming `name` otherwise."""
    if seed is None or isinstance(seed, np.random.SeedSequence):
        return seed
    many = isinstance(seed, (list, tuple)) or isinstance(seed, np.ndarray) and seed.ndim == 1
    for entry in (seed.tolist() if isinstance(seed, np.ndarray) else seed) if many else [seed]:
        if isinstance(entry, (bool, np.bool_)) or not isinstance(entry, (int, np.integer)):
            raise TypeError(f"{name} must be None, a non-negative integer, a sequence of them or a "
                            f"numpy.random.SeedSequence, got {seed!r}")
        if entry < 0:
            raise ValueError(f"{name} must be non-negative, got {seed!r}")
    return seed


def checked_bool(name: str, value) -> bool:
    """`value` as a bool: True, False (NumPy's too) or the integers 0 and 1.
    TypeError naming `name` for anything else, such as the string "no"."""
    if isinstance(value, (bool, np.bool_)) or isinstance(value, (int, np.integer)) and value in (0, 1):
        return bool(value)
    raise TypeError(f"{name} must be True or False, got {value!r}")


def checked_move_setting(value):
    """A Model's `censored_moves`: "auto", or True or False as `checked_bool`
    takes them; TypeError naming it for anything else."""
    if isinstance(value, str) and value == "auto":
        return value
    try:
        return checked_bool("censored_moves", value)
    except TypeError:
        raise TypeError(f"censored_moves must be True, False or 'auto', got {value!r}") from None


def checked_count(name: str, value, least: int = 1) -> int:
    """`value` as an int of at least `least`; TypeError or ValueError naming `name`."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")
    return int(value)


# -- a record before a fit ---------------------------------------------------------------------

def check_in_range(names: Sequence[str], values: np.ndarray, z: np.ndarray, index, what: str) -> None:
    """ValueError naming the variable and the period (or case) of the first
    value whose model-scale value `z` lies beyond MAX_MAGNITUDE."""
    bad = np.argwhere(np.abs(z) > MAX_MAGNITUDE)
    if bad.size:
        t, v = bad[0]
        raise ValueError(f"variable {names[v]!r}, {what} {index[t]!r}: the value {float(values[t, v])!r} "
                         f"is {z[t, v]:.3g} on the model scale, beyond its usable range "
                         f"|z| <= {MAX_MAGNITUDE:.0e}")


def check_fittable(names: Sequence[str], z: np.ndarray, codes: np.ndarray) -> None:
    """ValueError naming the first variable the engine cannot fit: one with
    no observed value and censoring on one side only (nothing says how
    spread it is), or whose values (censored ones at their threshold) do not
    vary or vary less than MIN_SPREAD on the model scale."""
    for v, name in enumerate(names):
        flags = codes[:, v]
        if not (flags == OBSERVED).any() and not ((flags == LEFTCENSORED).any() and
                                                 (flags == RIGHTCENSORED).any()):
            raise ValueError(f"variable {name!r} has no observed value: every value is censored on "
                             "the same side or missing, which leaves its spread unknown")
        present = z[flags != MISSING, v]
        spread = standard_deviation(present)
        if spread == 0:
            raise ValueError(f"variable {name!r} does not vary: every value that is not missing is "
                             f"{float(present[0])!r} on the model scale (censored ones at their threshold)")
        if spread < MIN_SPREAD:
            raise ValueError(f"variable {name!r} varies too little: its standard deviation on the model "
                             f"scale is {spread:.3g}, below the usable {MIN_SPREAD:.0e}")


def standard_deviation(x: np.ndarray) -> float:
    """The standard deviation of x, scaled by the largest deviation m from
    the mean, sd = m sd(d / m), so that the squares of tiny deviations do
    not underflow to 0."""
    deviations = x - x.mean()
    largest = np.abs(deviations).max()
    return 0.0 if largest == 0 else float(largest * np.std(deviations / largest))


def check_increasing(variables, values: np.ndarray, z: np.ndarray, codes: np.ndarray) -> None:
    """ValueError naming the first variable whose custom transform is not
    increasing on the data it is given: over its observed values and its
    thresholds, a larger value must never map to a smaller one by more than
    rounding (4 units in the last place of the larger image). The named
    transforms are increasing by construction and not checked."""
    for v, name in enumerate(variables.names):
        if type(variables.transforms[v]) in NAMED_TRANSFORMS:
            continue
        observed = codes[:, v] == OBSERVED
        y = np.concatenate([values[observed, v], [variables.left[v], variables.right[v]]])
        g = np.concatenate([z[observed, v], [variables.left_z[v], variables.right_z[v]]])
        finite = np.isfinite(y)
        order = np.argsort(y[finite], kind="stable")
        y, g = y[finite][order], g[finite][order]
        rounding = 4 * np.finfo(np.float64).eps * np.maximum(np.abs(g[:-1]), np.abs(g[1:]))
        down = np.flatnonzero((np.diff(y) > 0) & (np.diff(g) < -rounding))
        if down.size:
            k = down[0]
            raise ValueError(f"the transform of {name!r} ({variables.transforms[v]!r}) is not "
                             f"increasing on the data: it maps {float(y[k])!r} to {float(g[k])!r} but the "
                             f"larger {float(y[k + 1])!r} to {float(g[k + 1])!r}")


def check_independent(names: Sequence, z: np.ndarray, codes: np.ndarray) -> None:
    """ValueError naming the variables that are linearly dependent on the
    periods where all are observed: one a linear function of the others
    (temperature in two units, a leaked target), whose covariance is
    singular. With the columns of those periods centred and scaled, the
    smallest singular value below 1e-10 of the largest says so, whatever
    the rounding of the data (a relative 1e-16); the variables with a weight
    above 1e-6 in its right singular vector are those in the dependence.
    Too few complete periods (at most one per variable) show nothing, nor
    does a variable constant on them: its other values vary (check_fittable
    has made sure), so no linear function of the others gives it."""
    complete = z[(codes == OBSERVED).all(axis=1)]
    if len(complete) <= len(names):
        return
    centred = complete - complete.mean(axis=0)
    scale = np.abs(centred).max(axis=0)
    varying = np.flatnonzero(scale > 0)
    if len(varying) < 2:
        return
    _, singular, vt = np.linalg.svd(centred[:, varying] / scale[varying], full_matrices=False)
    if singular[-1] <= 1e-10 * singular[0]:
        dependent = [names[v] for v, w in zip(varying, vt[-1]) if abs(w) > 1e-6]
        raise ValueError(f"{', '.join(map(repr, dependent))} are linearly dependent (one a linear function "
                         f"of the others) on the {len(complete)} periods where every variable is observed: "
                         "leave one of them out")


# -- whether the record has a posterior ------------------------------------------------------
#
# The engine's chain samples the posterior of (mu, V) under the prior |V|^-(n+1)/2 (its
# covariance draw, V^-1 ~ Wishart(S^-1, T - 1) about the completed data's row means, with
# mu ~ N(row means, V / T), is that prior's complete-data posterior). Write variable v's
# part of it as its regression on the other n - 1 variables x: y = a + b'x + s e, with
# beta = (a, b) in R^n and residual scale s. In those coordinates the prior is flat in beta
# and s^(1-n) in log s (the Jacobian of V -> (V_xx, b, s^2) is |V_xx|, and |V| = |V_xx| s^2),
# and v's likelihood, with x held, is
#     prod_observed phi((y_t - beta'x~_t) / s) / s  *  prod_censored Phi(+-(c_t - beta'x~_t) / s),
# x~_t = (1, x_t). Its integral over (beta, log s) can diverge at either end of s:
# - s -> infinity. With beta = s u the observed factors become s^-1 phi(u'x~_t) each and the
#   censored ones Phi(-+u'x~_t), free of s; d beta = s^n du, so the integrand grows like
#   s^(1-n) s^n s^-k = s^(1-k) d log s with k observed values: finite only for k >= 2.
#   With k <= 1 nothing bounds the spread from above.
# - s -> 0. Where a linear function f(x) = beta'x~ passes through every observed value
#   exactly, the observed factors integrate (across the k directions off that set of exact
#   fits) to O(1), and each censored factor tends to 1 where f lies strictly on the censored
#   side of its threshold (below a left one, above a right one), to 0 where it does not. If
#   an open set of exact fits lies on the censored side everywhere (the censored periods are
#   "separated", as in a logistic regression), the integral near 0 is a positive constant
#   times the integral of s^(1-n) d log s, which diverges: nothing bounds the spread from
#   below. Otherwise each such fit leaves a factor that vanishes faster than any power of s,
#   and with no exact fit at all the observed factors do. With more observed periods (with
#   every other variable observed) than the n coefficients of beta, no exact fit exists unless
#   the variables are linearly dependent there (check_independent).
# A period in which another variable is missing or censored constrains the fits otherwise:
# its value there is integrated over all of R or beyond its threshold, which a fit passes
# through v's value (or its censored side) unless the fit's coefficients on those variables
# vanish, or have the wrong sign, on the whole set of exact fits. This test does not follow
# those conditions: for a variable v whose non-missing periods are not all periods in which
# every other variable is observed, only k >= 2 is tested. Otherwise the test of s -> 0 is
# exact: the linear program of separated_exact_fit on v's non-missing periods.
# Refused by it: the windows where the chain, which samples the posterior faithfully, drifts
# to a singular covariance and the engine's draw fails, such as a dry month with two to four
# wet days that the forecasts of rain separate from the dry ones.

SEPARATION_MARGIN = 1e-9


def check_proper(names: Sequence, z: np.ndarray, codes: np.ndarray) -> None:
    """ValueError naming the first variable without a posterior (see above), with the count
    of its observed values: one with fewer than two, or, where every other variable is
    observed in its non-missing periods, one whose observed values a linear function of the
    other variables fits exactly while lying strictly on the censored side of every threshold
    it is censored at."""
    for v, name in enumerate(names):
        flags = codes[:, v]
        k = int((flags == OBSERVED).sum())
        counts = (f"{k} observed value{'' if k == 1 else 's'} ({int(np.isin(flags, CENSORED).sum())} censored, "
                  f"{int((flags == MISSING).sum())} missing)")
        if k < 2:
            raise ValueError(f"variable {name!r} has {counts}: at least two are needed, or nothing bounds its "
                             "spread from above and the model has no posterior; fit it on more periods")
        present = flags != MISSING
        if not (np.delete(codes, v, axis=1)[present] == OBSERVED).all():
            continue
        if separated_exact_fit(np.delete(z, v, axis=1)[present], z[present, v], flags[present]):
            sides = " and ".join(side for side, flag in (("below its left threshold", LEFTCENSORED),
                                                         ("above its right threshold", RIGHTCENSORED))
                                 if (flags == flag).any())
            raise ValueError(f"variable {name!r} has {counts}: a linear function of the other variables "
                             "passes through each of its observed values"
                             + (f" and lies {sides} wherever it is censored" if sides else "")
                             + ", so nothing bounds its spread from below and the model has no posterior; fit it "
                             "on more periods or with fewer other variables")


def separated_exact_fit(x: np.ndarray, y: np.ndarray, flags: np.ndarray) -> bool:
    """Whether a + x b (x one column per other variable) passes through y where `flags` is
    OBSERVED and lies strictly below y (the threshold) where LEFTCENSORED and above where
    RIGHTCENSORED. With the columns centred and scaled, the margin is maximised (up to 1)
    by a linear program, run only where the observed rows admit an exact fit at all."""
    design = np.column_stack([np.ones(len(y)), standardised(x)])
    target = standardised(y[:, None])[:, 0]
    observed = flags == OBSERVED
    if observed.any():
        fit = np.linalg.lstsq(design[observed], target[observed], rcond=None)[0]
        if np.abs(design[observed] @ fit - target[observed]).max() > SEPARATION_MARGIN:
            return False
    # Maximise the margin m: design beta = target (observed), +-(design beta - target) + m <= 0
    # (+ left-censored, - right-censored), m <= 1.
    side = np.select([flags == LEFTCENSORED, flags == RIGHTCENSORED], [1.0, -1.0], 0.0)
    censored = side != 0
    width = design.shape[1]
    result = linprog(np.r_[np.zeros(width), -1.0],
                     A_ub=np.column_stack([side[censored, None] * design[censored], np.ones(censored.sum())]),
                     b_ub=side[censored] * target[censored],
                     A_eq=np.column_stack([design[observed], np.zeros(observed.sum())]),
                     b_eq=target[observed], bounds=[(None, None)] * width + [(None, 1.0)], method="highs")
    return result.status == 0 and -result.fun > SEPARATION_MARGIN


def standardised(x: np.ndarray) -> np.ndarray:
    """The columns of x centred and divided by their largest deviation (constant ones left at 0)."""
    if not len(x):
        return x
    centred = x - x.mean(axis=0)
    largest = np.abs(centred).max(axis=0)
    return centred / np.where(largest > 0, largest, 1.0)


# The engine's failures of its covariance draw, in the Model's words.
ENGINE_FAILURES = {
    "could not find a positive definite V. Exiting": "no positive definite covariance in ten draws",
    "The covariance draw is numerically singular": "a numerically singular covariance draw",
}


def engine_failure(names: Sequence, error: Exception) -> RuntimeError:
    """The engine's failure to fit, as a RuntimeError naming the variables. Its known causes
    are refused before the fit (exact linear dependence by check_independent, a record
    without a posterior by check_proper); what remains is a guess."""
    what = ENGINE_FAILURES.get(str(error), str(error))
    return RuntimeError(f"the fit of {', '.join(map(repr, names))} failed ({what}): the variables may be "
                        "nearly linearly dependent, or have too few periods observed for so many variables (a "
                        "censored one too few values beyond its threshold)")
