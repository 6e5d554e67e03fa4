"""Censored values as laboratories write them: "<0.5" (below a detection
limit of 0.5), ">750000" (above the upper limit of a method), "0.8" or a
number (measured), "" or NaN (not measured), read into values and flags
that `drelmodel.Model` takes."""

from __future__ import annotations

import re

import numpy as np

from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED

__all__ = ["parse_censored"]

# An optional side, "<" or ">", then a decimal number, blanks allowed
# around each.
_ENTRY = re.compile(r"\s*(?P<side>[<>]?)\s*(?P<number>[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*")
_SIDES = {"": OBSERVED, "<": LEFTCENSORED, ">": RIGHTCENSORED}


def parse_censored(data):
    """Read values written with their censoring into values and flags.

    Each entry is one of: text "<c" or "< c" (left-censored: the true value
    lies at or below c), ">c" (right-censored: at or above c), a number or
    its text (observed), or "", None, NaN or NA (missing). A number is
    written in decimal, with an optional sign and exponent ("1e-3"); blanks
    around the sign and the number are ignored. With the flags, a
    `drelmodel.Model` censors each value at its own limit.

    Parameters
    ----------
    data : pandas.DataFrame or pandas.Series
        The entries, one variable per column (a Series is one variable),
        of any dtype: object columns of text and numbers, or numeric ones.

    Returns
    -------
    values : pandas.DataFrame or pandas.Series of float64
        The numbers: the limit of a censored entry, NaN where missing; with
        the index and columns (or name) of `data`.
    flags : pandas.DataFrame or pandas.Series of int32
        Per entry OBSERVED, LEFTCENSORED, RIGHTCENSORED or MISSING (the codes
        of `drelmodel.pydrel`), labelled alike.

    Raises
    ------
    TypeError
        If `data` is neither a DataFrame nor a Series.
    ValueError
        Naming the column and the row's label, for an entry that is none of
        the above: text without a number ("<", "ND"), with something else
        beside it ("<abc", "1.2.3", "<<2"), a non-finite number, or a
        value that is neither text nor a real number (True, say).

    Examples
    --------
    >>> import pandas as pd
    >>> from drelmodel import parse_censored
    >>> lab = pd.DataFrame({"lead": ["<0.5", "0.8", None], "zinc": [">750000", "12", "< 1e-3"]},
    ...                    index=["s1", "s2", "s3"])
    >>> values, flags = parse_censored(lab)
    >>> values
        lead        zinc
    s1   0.5  750000.000
    s2   0.8      12.000
    s3   NaN       0.001
    >>> flags                               # 1 observed, 2 left-, 3 missing, 4 right-censored
        lead  zinc
    s1     2     4
    s2     1     1
    s3     3     2
    """
    import pandas as pd

    if isinstance(data, pd.Series):
        values, flags = parse_censored(pd.DataFrame({data.name: data}))
        return values.iloc[:, 0], flags.iloc[:, 0]
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame or Series, got {type(data).__name__}")
    values = np.empty(data.shape)
    flags = np.empty(data.shape, dtype=np.int32)
    for k, column in enumerate(data.columns):
        for t, (label, entry) in enumerate(data.iloc[:, k].items()):
            values[t, k], flags[t, k] = _parsed(entry, column, label)
    return (pd.DataFrame(values, index=data.index, columns=data.columns),
            pd.DataFrame(flags, index=data.index, columns=data.columns))


def _parsed(entry, column, label):
    """(value, flag) of one entry; ValueError naming its column and row."""
    import pandas as pd

    if isinstance(entry, str):
        if not entry.strip():
            return np.nan, MISSING
        match = _ENTRY.fullmatch(entry)
        number = float(match["number"]) if match else np.nan
        if np.isfinite(number):
            return number, _SIDES[match["side"]]
    elif entry is None or entry is pd.NA or entry is pd.NaT:
        return np.nan, MISSING
    elif isinstance(entry, (int, float, np.integer, np.floating)) and not isinstance(entry, (bool, np.bool_)):
        if np.isnan(entry):
            return np.nan, MISSING
        if np.isfinite(entry):
            return float(entry), OBSERVED
    raise ValueError(f"column {column!r}, row {label!r}: cannot read {entry!r} as a value, \"<limit\", "
                     "\">limit\" or a missing entry")
