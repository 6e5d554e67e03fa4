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

from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from drelmodel.transforms import Identity, Log, Sqrt, YeoJohnson

# Transforms increasing by construction.
NAMED_TRANSFORMS = (Identity, Sqrt, Log, YeoJohnson)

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


def engine_failure(names: Sequence, error: Exception) -> RuntimeError:
    """The engine's failure to fit, as a RuntimeError naming the variables
    (exact linear dependence is refused before the fit, check_independent)."""
    return RuntimeError(f"the fit of {', '.join(map(repr, names))} failed: the variables may be nearly "
                        "linearly dependent, or too few periods observed for so many variables "
                        f"(the engine: {error})")
