"""Censoring limits per value: the flags of a table of values and the limit
at which each censored value lies, on the scale of the data and of the
model.

Without explicit flags a value at or beyond its variable's threshold is
censored at that threshold. With explicit flags a censored value is censored
at its own value: left-censored means the true value lies at or below it,
right-censored at or above it (a laboratory's "<0.5" is 0.5 flagged
left-censored). A censored entry whose value is missing lies at its
variable's threshold. Transforms are increasing, so a value below its limit
on the data scale lies below the transformed limit on the model scale: the
limits are transformed as the values are.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Tuple

import numpy as np

from drelmodel._chains import runs_in_calling_thread
from drelmodel._tables import Table, explicit_flags
from drelmodel._variables import Variables, mapped
from drelmodel.pydrel import LEFTCENSORED, RIGHTCENSORED


@dataclass(frozen=True)
class Censoring:
    """Flags and limits of a table's `values` (periods x variables). `left`/`right`
    hold each censored value's limit on the data scale and the variable's
    threshold (-inf/inf where none) elsewhere; `left_z`/`right_z` the same
    on the model scale; `z` the values on the model scale, censored ones at
    their limit (the engine's starting value), missing ones NaN."""

    values: np.ndarray
    codes: np.ndarray
    left: np.ndarray
    right: np.ndarray
    left_z: np.ndarray
    right_z: np.ndarray
    z: np.ndarray

    def engine_thresholds(self) -> Tuple[np.ndarray, np.ndarray]:
        """The engine's thresholds of these values: one per variable (n,)
        where every period has the same limits, else one per value (n, T).
        Both forms give the same draws where they hold the same numbers."""
        if (self.left_z == self.left_z[:1]).all() and (self.right_z == self.right_z[:1]).all():
            return self.left_z[0].copy(), self.right_z[0].copy()
        return np.ascontiguousarray(self.left_z.T), np.ascontiguousarray(self.right_z.T)

    def own_limits(self, variables: Variables) -> np.ndarray:
        """Where a value (periods x variables) is censored at a limit of its
        own rather than at its variable's threshold."""
        return (self.left != variables.left) | (self.right != variables.right)

    def reported(self, v: int) -> np.ndarray:
        """The values of variable v as a forecast reports them: a censored
        value at its limit, the others as given."""
        codes = self.codes[:, v]
        return np.where(codes == LEFTCENSORED, self.left[:, v],
                        np.where(codes == RIGHTCENSORED, self.right[:, v], self.values[:, v]))


def censoring(variables: Variables, table: Table, flags=None) -> Censoring:
    """The flags of `table`'s values (from `flags`, checked as
    `explicit_flags` checks them, or derived from the thresholds) and the
    limit of each censored value. ValueError naming the variable and the
    period for a censored value with neither a value nor a threshold on its
    side, or a limit outside the domain of the variable's transform."""
    values = table.values
    shape = values.shape
    if flags is None:
        codes = variables.flags(values)
        left, right = np.broadcast_to(variables.left, shape), np.broadcast_to(variables.right, shape)
        left_z, right_z = np.broadcast_to(variables.left_z, shape), np.broadcast_to(variables.right_z, shape)
    else:
        codes = explicit_flags(flags, table, variables)
        left, left_z = _own_limits(variables, table, codes, LEFTCENSORED, variables.left, variables.left_z)
        right, right_z = _own_limits(variables, table, codes, RIGHTCENSORED, variables.right, variables.right_z)
    z = variables.to_model_scale(values, codes, table.index, left_z, right_z)
    return Censoring(values, codes, left, right, left_z, right_z, z)


def _own_limits(variables: Variables, table: Table, codes: np.ndarray, flag: int, thresholds: np.ndarray,
                thresholds_z: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Limits (data scale, model scale) on one side: a value flagged `flag`
    at its own value, or at its variable's threshold where it has none; the
    thresholds elsewhere."""
    values = table.values
    censored = codes == flag
    limits = np.where(censored & ~np.isnan(values), values, thresholds)
    limits_z = np.array(np.broadcast_to(thresholds_z, values.shape))
    for v, name in enumerate(variables.names):
        rows = np.flatnonzero(censored[:, v] & ~np.isnan(values[:, v]))
        if not rows.size:
            continue
        limits_z[rows, v] = mapped(variables.transforms[v], "forward", limits[rows, v], name)
        bad = rows[~np.isfinite(limits_z[rows, v])]
        if bad.size:
            side = "left" if flag == LEFTCENSORED else "right"
            raise ValueError(f"variable {name!r}, period {table.index[bad[0]]!r}: the {side}-censored value "
                             f"{float(values[bad[0], v])!r} lies outside the domain of its transform "
                             f"{variables.transforms[v]!r}")
    return limits, limits_z


def warn_without_flags(limits_per_value: Tuple, table: Table, flags) -> None:
    """A UserWarning, once, where `table` gives values of variables fitted
    with limits per value (by name) and `flags` is None: without flags each
    value is read against its variable's thresholds, a limit such as the 0.1
    of "<0.1" as a measured 0.1. Not in a set's worker: the set warns once
    for its call."""
    if flags is not None or not limits_per_value or runs_in_calling_thread():
        return
    given = [name for name in limits_per_value
             if name in table.given and not np.isnan(table.values[:, table.names.index(name)]).all()]
    if given:
        listed = ", ".join(map(repr, given))
        warnings.warn(f"{listed} {'was' if len(given) == 1 else 'were'} fitted with censoring limits per value "
                      "(explicit flags), but these data have no flags=: each value is read against its "
                      "variable's thresholds, and one equal to a limit (0.1 of \"<0.1\") as measured. Pass "
                      "flags= (drelmodel.parse_censored gives them) to censor values at their own limits.",
                      UserWarning, stacklevel=3)
