"""Rolling training windows: the forecast dates of a table indexed by time,
the window of periods before each, and the backtest that fits, forecasts
and scores each date on its worker.

For a date d, an integer window w takes the w rows just before d; an
offset window s (a span of time) takes the periods t with d - s <= t < d.
The date itself is never in its window. Within each group of the `by`
columns the windows run on that group's rows alone.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator, List, Tuple

import numpy as np
import pandas as pd

from drelmodel._sets.convergence import with_convergence
from drelmodel._sets.keys import member_of, plain_key_part
from drelmodel._sets.routing import Scoring, SetKeys, verification_part
from drelmodel._sets.summary import kept_samples, member_convergence
from drelmodel._verifyparts import Part


def window_span(window, index):
    """An integer window as it is (at least 1 row), an offset as a pandas
    DateOffset of a positive span (for a DatetimeIndex); TypeError or
    ValueError naming `window` otherwise."""
    if isinstance(window, (int, np.integer)) and not isinstance(window, (bool, np.bool_)):
        if window < 1:
            raise ValueError(f"window must be at least 1 row, got {window}")
        return int(window)
    try:
        offset = pd.tseries.frequencies.to_offset(window)
    except (TypeError, ValueError):
        raise TypeError(f"window must be a number of rows or a pandas offset such as '60D', "
                        f"got {window!r}") from None
    if not isinstance(index, pd.DatetimeIndex):
        raise ValueError(f"an offset window ({window!r}) needs a DatetimeIndex, got {type(index).__name__}")
    if offset.n < 1 or (isinstance(offset, pd.offsets.Tick) and pd.Timedelta(offset) <= pd.Timedelta(0)):
        raise ValueError(f"window must be a positive span of time, got {window!r}")
    return offset


def time_name(data) -> str:
    """The name of `data`'s time index, which keys a rolling set; TypeError
    or ValueError naming `data` where it is not a DataFrame with one named
    index level."""
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a DataFrame indexed by time, got {type(data).__name__}")
    if data.index.name is None or data.index.nlevels != 1:
        raise ValueError("data's time index needs a name (data.index.name = 'date'): "
                         "a rolling set is keyed by it")
    return data.index.name


def checked_dates(dates, index):
    """The forecast dates as an index of the time index's kind, or None:
    ValueError where a DatetimeIndex and the dates differ in having a time
    zone, which pandas cannot compare."""
    if dates is None:
        return None
    chosen = pd.Index(dates)
    if isinstance(index, pd.DatetimeIndex):
        try:
            chosen = pd.DatetimeIndex(chosen)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"dates must be dates of the time index, got {list(dates)[:3]!r} ({exc})") from None
        if (chosen.tz is None) != (index.tz is None):
            zone = index.tz if index.tz is not None else chosen.tz
            which = "data's index is" if index.tz is not None else "dates are"
            raise ValueError(f"{which} in the time zone {zone} and the other is naive: give dates in "
                             f"the index's time zone (dates.tz_localize(...) or .tz_convert(...))")
    return chosen


def check_one_series(index, time: str) -> None:
    """ValueError where the time index repeats a date: several series in one
    table, which need `by` to get windows of their own."""
    repeated = index[index.duplicated()]
    if len(repeated):
        date = repeated[0]
        raise ValueError(f"the time index {time!r} repeats dates ({date} is there {int((index == date).sum())} "
                         f"times): several series in one table? Pass by= the columns that tell them "
                         f"apart (by='station'), so that each gets windows of its own")


def default_dates(index, span):
    """The values of a sorted time index with a full window before them."""
    dates = index.unique()
    if isinstance(span, int):
        return dates[index.searchsorted(dates, side="left") >= span]
    return dates[dates - span >= index[0]] if len(index) else dates


def windows(history, span, dates) -> Iterator[Tuple[Any, Any]]:
    """(date, its window's rows of `history`, sorted by time) for each
    date, or (date, ValueError) where an integer window is not full."""
    index = history.index
    chosen = default_dates(index, span) if dates is None else dates
    for date in chosen:
        end = int(index.searchsorted(date, side="left"))
        if isinstance(span, int):
            start = end - span
            if start < 0:
                yield date, ValueError(f"{end} periods before {date}, the window takes {span}")
                continue
        else:
            start = int(index.searchsorted(date - span, side="left"))
        yield date, history.iloc[start:end]


@dataclass(frozen=True)
class Rolling:
    """A table read for rolling windows: its variables, the keys of the set
    (the `by` names and the time index's name) and the rows of each group."""

    keys: SetKeys
    variables: Any
    groups: List[Tuple[Tuple, np.ndarray]]
    span: Any
    dates: Any

    @classmethod
    def of(cls, data, window, dates, by) -> "Rolling":
        """`data` checked and read for windows of `window` before `dates`
        (None: every date with a full window) within the groups of `by`."""
        time = time_name(data)
        groups = [] if by is None else [by] if isinstance(by, str) else list(by)
        span = window_span(window, data.index)
        chosen = checked_dates(dates, data.index)
        if groups:
            rows_by_group = [(key, rows) for key, rows in SetKeys.of(groups).rows_by_key(data)]
        else:
            check_one_series(data.index, time)
            rows_by_group = [((), np.arange(len(data)))]
        keys = SetKeys.of(time if by is None else [*groups, time])
        return cls(keys, data.drop(columns=groups), rows_by_group, span, chosen)

    def typical_window(self) -> int:
        """The periods of a window: an integer window's rows, or the rows of
        the first group's first span of time."""
        if isinstance(self.span, int):
            return self.span
        times = np.sort(self.variables.index[self.groups[0][1]]) if self.groups else []
        return int(np.searchsorted(times, times[0] + self.span)) if len(times) else 0

    def windows(self) -> Iterator[Tuple[Any, Any, np.ndarray]]:
        """(key, window's rows or the error of a window that is not full,
        the group's rows sorted by time) of each group and date, lazily."""
        for group, rows in self.groups:
            order = rows[np.argsort(self.variables.index[rows], kind="stable")]
            history = self.variables.iloc[order]
            for date, window in windows(history, self.span, self.dates):
                key = plain_key_part(date) if not self.keys.tuples else (*group, plain_key_part(date))
                yield key, window, order[history.index == date]


# -- the backtest ---------------------------------------------------------------------------

def backtest_date(shared: Scoring, item) -> Part:
    """One date of a backtest on its worker: the member of the template's
    settings and the key's seed fitted on the window, its cases verified
    with the key's draw seed, only the scores kept, with the member's
    largest r_hat and smallest bulk ESS beside them (the member and the
    draws are dropped here)."""
    key, window, cases = item
    model = member_of(shared.template, key).fit(window)
    part = verification_part(model, shared, key, cases, None)
    part.forecasts = part.independent = None
    return with_convergence(part, member_convergence(*kept_samples(model)))
