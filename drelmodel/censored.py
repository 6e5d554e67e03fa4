"""Censored values as laboratories write them: "<0.5", "<=0.5" or "≤0.5"
(below a detection limit of 0.5), ">750000" (above the upper limit of a
method), "0.5 U" (a qualifier after the value: U, not detected at 0.5),
"0.8" or a number (measured), "" or NaN (not measured), with a decimal point
or a decimal comma, read into values and flags that `drelmodel.Model`
takes."""

from __future__ import annotations

import numbers
import re
from decimal import Decimal

import numpy as np

from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED

__all__ = ["parse_censored"]

# A side, then a decimal number (its decimal mark given), then a qualifier
# (letters) where qualifiers are read; blanks allowed around each.
_SIDE = r"(?P<side><=|>=|[<>≤≥]?)"
_NUMBER = r"(?P<number>[+-]?(?:\d+{mark}?\d*|{mark}\d+)(?:[eE][+-]?\d+)?)"
_QUALIFIER = r"(?P<qualifier>[^\W\d_]+)?"
_SIDES = {"": OBSERVED, "<": LEFTCENSORED, "<=": LEFTCENSORED, "≤": LEFTCENSORED,
          ">": RIGHTCENSORED, ">=": RIGHTCENSORED, "≥": RIGHTCENSORED}
_QUALIFIED = {"left": LEFTCENSORED, "right": RIGHTCENSORED, "observed": OBSERVED}


def parse_censored(data, *, decimal=".", qualifiers=None):
    """Read values written with their censoring into values and flags.

    Each entry is one of: text "<c", "<=c" or "≤c" (left-censored: the true
    value lies at or below c), ">c", ">=c" or "≥c" (right-censored: at or
    above c), a number or its text (observed), or "", None, NaN or NA
    (missing). A number is written in decimal, with an optional sign and
    exponent ("1e-3"); blanks around the sign, the number and a qualifier
    are ignored. With `qualifiers`, a qualifier may follow the number ("0.1
    U", "0.1U", "0.1 u"), as laboratory exports write a result's qualifier
    beside its value. With the flags, a `drelmodel.Model` censors each value
    at its own limit.

    Parameters
    ----------
    data : pandas.DataFrame or pandas.Series
        The entries, one variable per column (a Series is one variable),
        of any dtype: object columns of text and numbers (``decimal.Decimal``
        included), or numeric ones.
    decimal : {".", ","}, default "."
        The decimal mark of numbers written as text: with "," the text
        "<0,1" is left-censored at 0.1 and "1,5" is 1.5 (and a "." in text
        is refused, as it may separate thousands).
    qualifiers : dict of str to {"left", "right", "observed"}, optional
        Qualifiers written after the number and what each says: {"U":
        "left"} reads "0.1 U" as left-censored at 0.1 (not detected at
        0.1); "observed" reads a value so qualified ("J", estimated) as
        measured. Letters only, matched in any case. By default text after
        the number is refused.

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
        If `data` is neither a DataFrame nor a Series, or `qualifiers` is
        not a dict.
    ValueError
        Naming the column and the row's label, for an entry that is none of
        the above: text without a number ("<", "ND"), with something else
        beside it ("<abc", "1.2.3", "<<2", "0.5 mg" without a qualifier
        "mg"), a qualifier that is not in `qualifiers` or contradicts the
        side written before the number ("<0.1 J" with J observed), a
        non-finite number, or a value that is neither text nor a real
        number (True, say); also for a `decimal` other than "." and ",", or
        a qualifier that is not letters or says something else than
        "left", "right" or "observed".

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

    A decimal comma and qualifiers after the value:

    >>> export = pd.Series(["0,12 U", "1,5", "≤0,2", "0,3 j"], name="nickel")
    >>> values, flags = parse_censored(export, decimal=",", qualifiers={"U": "left", "J": "observed"})
    >>> values.tolist(), flags.tolist()
    ([0.12, 1.5, 0.2, 0.3], [2, 1, 2, 1])
    """
    import pandas as pd

    reading = _Reading.of(decimal, qualifiers)
    if isinstance(data, pd.Series):
        values, flags = parse_censored(pd.DataFrame({data.name: data}), decimal=decimal, qualifiers=qualifiers)
        return values.iloc[:, 0], flags.iloc[:, 0]
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame or Series, got {type(data).__name__}")
    values = np.empty(data.shape)
    flags = np.empty(data.shape, dtype=np.int32)
    for k, column in enumerate(data.columns):
        for t, (label, entry) in enumerate(data.iloc[:, k].items()):
            values[t, k], flags[t, k] = reading.parsed(entry, column, label)
    return (pd.DataFrame(values, index=data.index, columns=data.columns),
            pd.DataFrame(flags, index=data.index, columns=data.columns))


class _Reading:
    """How a call reads its entries: the pattern of a text entry (with the
    call's decimal mark, and a qualifier where there are any) and the flag
    of each qualifier, by its letters in upper case."""

    def __init__(self, pattern, mark: str, qualified: dict):
        self.pattern, self.mark, self.qualified = pattern, mark, qualified

    @classmethod
    def of(cls, decimal, qualifiers) -> "_Reading":
        """The reading of `decimal` and `qualifiers`, checked (naming them)."""
        if decimal not in (".", ","):
            raise ValueError(f"decimal must be \".\" or \",\", got {decimal!r}")
        if qualifiers is not None and not isinstance(qualifiers, dict):
            raise TypeError(f"qualifiers must map qualifiers to \"left\", \"right\" or \"observed\", "
                            f"got {type(qualifiers).__name__}")
        qualified = {}
        for letters, meaning in (qualifiers or {}).items():
            if not isinstance(letters, str) or not re.fullmatch(r"[^\W\d_]+", letters):
                raise ValueError(f"qualifiers: a qualifier is letters, such as \"U\", got {letters!r}")
            if meaning not in _QUALIFIED:
                raise ValueError(f"qualifiers: {letters!r} must say \"left\", \"right\" or \"observed\", "
                                 f"got {meaning!r}")
            if qualified.get(letters.upper(), _QUALIFIED[meaning]) != _QUALIFIED[meaning]:
                raise ValueError(f"qualifiers: {letters!r} is given twice (in another case) with different "
                                 "meanings")
            qualified[letters.upper()] = _QUALIFIED[meaning]
        number = _NUMBER.format(mark=re.escape(decimal))
        pattern = re.compile(rf"\s*{_SIDE}\s*{number}\s*{_QUALIFIER if qualified else ''}\s*")
        return cls(pattern, decimal, qualified)

    def parsed(self, entry, column, label):
        """(value, flag) of one entry; ValueError naming its column and row."""
        import pandas as pd

        if isinstance(entry, str):
            if not entry.strip():
                return np.nan, MISSING
            match = self.pattern.fullmatch(entry)
            number = float(match["number"].replace(self.mark, ".")) if match else np.nan
            if np.isfinite(number):
                return number, self._flag(match, entry, column, label)
        elif entry is None or entry is pd.NA or entry is pd.NaT:
            return np.nan, MISSING
        elif isinstance(entry, (numbers.Real, Decimal)) and not isinstance(entry, (bool, np.bool_)):
            number = float(entry)
            if np.isnan(number):
                return np.nan, MISSING
            if np.isfinite(number):
                return number, OBSERVED
        qualified = (f", \"value Q\" with a qualifier Q of {', '.join(map(repr, self.qualified))}"
                     if self.qualified else "")
        raise ValueError(f"column {column!r}, row {label!r}: cannot read {entry!r} as a value, \"<limit\", "
                         f"\">limit\"{qualified} or a missing entry")

    def _flag(self, match, entry, column, label) -> int:
        """The flag of a text entry read by `match`: its side's, or its
        qualifier's; ValueError for a qualifier not given or one that
        contradicts the side."""
        side = _SIDES[match["side"]]
        letters = match.groupdict().get("qualifier")
        if letters is None:
            return side
        flag = self.qualified.get(letters.upper())
        if flag is None:
            raise ValueError(f"column {column!r}, row {label!r}: cannot read {entry!r}: the qualifier "
                             f"{letters!r} is none of qualifiers ({', '.join(map(repr, self.qualified))})")
        if match["side"] and flag != side:
            raise ValueError(f"column {column!r}, row {label!r}: cannot read {entry!r}: its side "
                             f"{match['side']!r} and its qualifier {letters!r} say different things")
        return flag
