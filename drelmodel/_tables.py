"""Tables in: DataFrames, Series and named arrays read as float64 values of
periods by variables, and explicit flags checked against them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

import numpy as np

from drelmodel._conventions import checked_names
from drelmodel._variables import Variables
from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED

FLAG_CODES = (OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED)


@dataclass
class Table:
    """Values (periods x variables, float64, a private copy), their labels,
    and the names of the columns the input held (cases may omit some)."""

    values: np.ndarray
    index: object
    names: Tuple[str, ...]
    given: Tuple[str, ...] = ()


def read_table(data, names=None) -> Table:
    """A DataFrame (or a Series, one case), or a 2-D array with `names`, as
    float64 values. Any real dtype, nullable ones included, and read-only
    inputs are read; nothing is modified."""
    import pandas as pd

    if isinstance(data, pd.Series):
        data = data.to_frame().T
    if isinstance(data, pd.DataFrame):
        if names is not None:
            raise ValueError("names= is for arrays; a DataFrame's columns name its variables")
        labels = checked_names([str(c) for c in data.columns])
        columns = [real_column(data.iloc[:, k], label) for k, label in enumerate(labels)]
        values = np.column_stack(columns) if columns else np.empty((len(data), 0))
        index = data.index
    else:
        values = np.array(data, copy=True)
        if values.ndim == 1:
            values = values[np.newaxis]
        if values.ndim != 2:
            raise ValueError(f"data must be a DataFrame or a 2-D array (periods x variables), "
                             f"got {values.ndim}-D")
        if names is None:
            raise ValueError("an array needs names=: one name per column")
        labels = checked_names([str(n) for n in names])
        if len(labels) != values.shape[1]:
            raise ValueError(f"names has {len(labels)} entries for {values.shape[1]} columns")
        if values.dtype.kind not in "biuf":
            raise TypeError(f"data must hold real numbers, got dtype {values.dtype}")
        values = values.astype(np.float64)
        index = pd.RangeIndex(values.shape[0])
    return Table(np.ascontiguousarray(values, dtype=np.float64), index, labels, labels)


def real_column(column, label: str) -> np.ndarray:
    """A DataFrame column as a new float64 array, NA as NaN."""
    from pandas.api.types import is_bool_dtype, is_complex_dtype, is_numeric_dtype

    if not (is_numeric_dtype(column.dtype) or is_bool_dtype(column.dtype)) or is_complex_dtype(column.dtype):
        raise TypeError(f"variable {label!r} must hold real numbers, got dtype {column.dtype}")
    return column.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)


def check_finite_or_nan(table: Table) -> None:
    bad = np.argwhere(np.isinf(table.values))
    if bad.size:
        t, v = bad[0]
        raise ValueError(f"variable {table.names[v]!r}, period {table.index[t]!r}: the value "
                         f"{table.values[t, v]} is not finite (use NaN for a missing value)")


def explicit_flags(flags, table: Table, variables: Variables) -> np.ndarray:
    """A frame (or array) of flag codes for `table`, checked: the four codes
    only, a value wherever one is flagged observed, a value or a threshold
    wherever one is flagged censored (its limit, drelmodel._limits)."""
    import pandas as pd

    if isinstance(flags, pd.DataFrame):
        missing = [n for n in table.names if n not in map(str, flags.columns)]
        if missing:
            raise ValueError(f"flags has no column for {', '.join(map(repr, missing))}")
        flags = flags.rename(columns=str)[list(table.names)]
        if not flags.index.equals(table.index):
            raise ValueError("flags must have the same index as the data")
    codes = np.asarray(flags)
    if codes.shape != table.values.shape:
        raise ValueError(f"flags has shape {codes.shape}, the data {table.values.shape}")
    if codes.dtype.kind not in "iu" or not np.isin(codes, FLAG_CODES).all():
        raise ValueError("flags must hold the codes 1 (observed), 2 (left-censored), "
                         "3 (missing), 4 (right-censored)")
    codes = codes.astype(np.int32)
    for v, name in enumerate(table.names):
        nan = np.isnan(table.values[:, v])
        for code, needs, what in ((OBSERVED, nan, "NaN but flagged observed"),
                                  (LEFTCENSORED, nan & np.isinf(variables.left[v]),
                                   "flagged left-censored with no value, and the variable has no left "
                                   "threshold"),
                                  (RIGHTCENSORED, nan & np.isinf(variables.right[v]),
                                   "flagged right-censored with no value, and the variable has no right "
                                   "threshold")):
            bad = np.flatnonzero((codes[:, v] == code) & needs)
            if bad.size:
                raise ValueError(f"variable {name!r}, period {table.index[bad[0]]!r}: {what}")
    return codes


def check_usable(table: Table, codes: np.ndarray) -> None:
    n = len(table.names)
    if n == 0:
        raise ValueError(f"the data have {len(table.values)} rows but no columns: a fit needs at least "
                         "one variable")
    if len(table.values) < n + 1:
        raise ValueError(f"{len(table.values)} periods are too few for {n} variables: need at least {n + 1}")
    for v, name in enumerate(table.names):
        if (codes[:, v] == MISSING).all():
            raise ValueError(f"variable {name!r} has no usable value: every period is missing")
