"""Tables in: DataFrames, Series, lists of records and named arrays read as
float64 values of periods by variables, and explicit flags checked against
them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Hashable, Mapping, Tuple

import numpy as np

from drelmodel._variables import Variables
from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED

FLAG_CODES = (OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED)

# A 0/1 flag is no normal variable: it is fitted as one only when asked.
BOOLEANS_REFUSED = ("a flag of two values is not a normal variable, and is fitted as one only when cast "
                    "to numbers deliberately, e.g.")


@dataclass
class Table:
    """Values (periods x variables, float64, a private copy), their labels,
    and the names of the columns the input held (cases may omit some). A
    variable's name is the label of its column as given: a str, or an int."""

    values: np.ndarray
    index: object
    names: Tuple[Hashable, ...]
    given: Tuple[Hashable, ...] = ()


def read_table(data, names=None) -> Table:
    """A DataFrame, a Series (one variable over periods, named by the
    Series), a list of records (dicts, one per period) or a 2-D array with
    `names`, as float64 values. Any real dtype, nullable ones included, and
    read-only inputs are read; nothing is modified."""
    import pandas as pd

    data = as_frame(data)
    if isinstance(data, pd.DataFrame):
        if names is not None:
            raise ValueError("names= is for arrays; a DataFrame's columns name its variables")
        labels = column_labels(data.columns)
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
        labels = checked_labels(variable_labels(names, "names holds {!r} ({}): a name is a str or an int"))
        if len(labels) != values.shape[1]:
            raise ValueError(f"names has {len(labels)} entries for {values.shape[1]} columns")
        if values.dtype.kind == "b":
            raise TypeError(f"data holds booleans: {BOOLEANS_REFUSED} data.astype(float)")
        if values.dtype.kind not in "iuf":
            raise TypeError(f"data must hold real numbers, got dtype {values.dtype}")
        values = values.astype(np.float64)
        index = pd.RangeIndex(values.shape[0])
    return Table(np.ascontiguousarray(values, dtype=np.float64), index, labels, labels)


def is_records(data) -> bool:
    """Whether `data` is a non-empty list or tuple of mappings, one per row."""
    return (isinstance(data, (list, tuple)) and len(data) > 0
            and all(isinstance(row, Mapping) for row in data))


def as_frame(data):
    """A Series or a list of records as the DataFrame it stands for; any
    other input as it is. A Series is one variable over periods: its name
    names the variable, its index the periods."""
    import pandas as pd

    if isinstance(data, pd.Series):
        if data.name is None:
            raise ValueError("a Series is read as one variable over periods, named by the Series, and "
                             "this one has no name: name it (series.rename(\"x\")), or give one case "
                             "of several variables as a DataFrame (series.to_frame().T)")
        return data.to_frame()
    if is_records(data):
        return pd.DataFrame.from_records(list(data))
    return data


def column_labels(columns) -> Tuple[Hashable, ...]:
    """The labels of a frame's columns as the names of its variables."""
    import pandas as pd

    if isinstance(columns, pd.MultiIndex):
        raise TypeError(f"the columns are a MultiIndex of {columns.nlevels} levels, but a variable is "
                        "named by one label: flatten them first, e.g. data.columns = "
                        "[\"_\".join(map(str, label)) for label in data.columns]")
    return checked_labels(variable_labels(columns, "a column label names a variable and must be a str or an "
                                                   "int, got {!r} ({}): rename the columns, e.g. "
                                                   "data.rename(columns=str)"))


def variable_labels(labels, refusal: str) -> list:
    """`labels` as the names of variables: a str as it is, an integer as a
    Python int; TypeError for anything else, `refusal` formatted with the
    label and the name of its type."""
    out = []
    for label in labels:
        if isinstance(label, (int, np.integer)) and not isinstance(label, (bool, np.bool_)):
            label = int(label)
        elif not isinstance(label, str):
            raise TypeError(refusal.format(label, type(label).__name__))
        out.append(label)
    return out


def checked_labels(labels) -> Tuple[Hashable, ...]:
    """`labels` (str and int) as a tuple; ValueError where two are the same,
    or the same text (1 and "1"), which would name the same variable in a
    file and in messages."""
    if len({str(label) for label in labels}) != len(labels):
        raise ValueError(f"names must be distinct, also as text, got {list(labels)}")
    return tuple(labels)


def real_column(column, label) -> np.ndarray:
    """A DataFrame column as a new float64 array, NA as NaN."""
    from pandas.api.types import is_bool_dtype, is_complex_dtype, is_numeric_dtype

    if is_bool_dtype(column.dtype):
        raise TypeError(f"variable {label!r} holds booleans: {BOOLEANS_REFUSED} "
                        f"data.astype({{{label!r}: float}})")
    if not is_numeric_dtype(column.dtype) or is_complex_dtype(column.dtype):
        censored = next((entry for entry in column if isinstance(entry, str) and entry.lstrip()[:1] in "<>≤≥"), None)
        hint = "" if censored is None else (
            f": it holds text such as {censored!r}; read values written with their censoring with "
            "drelmodel.parse_censored, which gives the values and the flags to fit")
        raise TypeError(f"variable {label!r} must hold real numbers, got dtype {column.dtype}{hint}")
    return column.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)


def other_order(index, data_index) -> str:
    """What to add to the refusal of flags whose `index` is not the data's:
    where it holds the data's labels in another order, that flags are
    matched to the data row by row, and how to align them; else nothing."""
    if (len(index) == len(data_index) and index.is_unique and data_index.is_unique
            and set(index) == set(data_index)):
        return (": they hold the data's labels in another order, and flags are matched to the data row by row; "
                "put them in the data's order first, flags.reindex(data.index)")
    return ""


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
        flags = flags.set_axis(column_labels(flags.columns), axis=1)
        missing = [n for n in table.names if n not in flags.columns]
        if missing:
            raise ValueError(f"flags has no column for {', '.join(map(repr, missing))}")
        flags = flags[list(table.names)]
        if not flags.index.equals(table.index):
            raise ValueError("flags must have the same index as the data" + other_order(flags.index, table.index))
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
