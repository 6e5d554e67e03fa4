"""A set's verification: the scores of each member's cases, as plain
arrays, put back in the cases' order, with the keys beside them and a
summary per group.

Each member verifies its cases on its worker as a `Part` of plain arrays
(its score columns, histogram counts, exceedances and, where the call keeps
them, its forecast draws), never labelled as a `Verification` of its own,
so that what travels back and what a long backtest holds per member is
small. The set's tables are built once from all parts: the histograms are
sums of the members' counts, the reliability tables are taken afresh from
all cases' probabilities and outcomes (a bin's observed frequency is a
ratio of sums, not a mean of the members' ratios).

Every table of cases (the scores, the exceedances) has a plain RangeIndex
and holds the keys and the cases' own labels as ordinary columns: first
the `by` columns, then each level of the cases' index that is not a key
(named as the level; an unnamed one ``case``), then the scores. No name is
then both an index level and a column, whatever the keys are called (a
rolling set's date included), so ``groupby(key)``, ``reset_index()`` and
``to_csv`` read them as any table. The summaries per key (``groups``)
are indexed by the key alone.
"""

from __future__ import annotations

from typing import Sequence, Tuple

import numpy as np
import pandas as pd

from drelmodel._verifyparts import EXCEEDANCE_COLUMNS, Part
from drelmodel.verification import SetVerification, _bin_index, _histogram, reliability_table, _warn_if_uninformative


def set_verification(target, placed: Sequence[Tuple[np.ndarray, Part]], cases: int, index,
                     keys: pd.DataFrame, by: Sequence[str], bins: int, errors=None) -> "SetVerification":
    """The SetVerification of `cases` cases (labelled by `index`, with the
    key columns `keys`, one row per case) from each member's part and the
    positions of its cases."""
    first = placed[0][1]
    scores = np.full((cases, len(first.columns)), np.nan)
    for rows, part in placed:
        scores[rows] = part.scores
    labels = case_columns(keys, index)
    scores = pd.concat([labels, pd.DataFrame(scores, columns=first.columns)], axis=1)
    case_index = index.rename("case")
    tables = {}
    if first.pit is not None:
        tables["pit_histogram"] = _histogram(sum(part.pit for _, part in placed), bins, "pit")
    if first.ranks is not None:
        tables["rank_histogram"] = pd.DataFrame(sum(part.ranks for _, part in placed), index=_bin_index(bins),
                                                columns=["joint", "independent"])
    if first.forecasts is not None:
        tables.update(_draws(target, placed, cases, case_index, keys))
    if first.pairs:
        tables.update(_exceedances(placed, cases, labels, bins))
    return SetVerification(target, scores, tables.pop("forecasts", None),
                           groups=_groups(scores, by, list(labels.columns), target), errors=dict(errors or {}),
                           **tables)


def case_columns(keys: pd.DataFrame, index) -> pd.DataFrame:
    """The columns that label a set's cases, on a RangeIndex: the key
    columns `keys`, then each level of the cases' `index` that is not a key
    (an unnamed level named ``case``, or ``case_<level>`` among several)."""
    levels = {}
    for level, name in enumerate(index.names):
        label = name if name is not None else "case" if index.nlevels == 1 else f"case_{level}"
        if label not in keys.columns:
            levels[label] = index.get_level_values(level).array
    return pd.concat([keys.reset_index(drop=True), pd.DataFrame(levels)], axis=1)


def _draws(target, placed, cases: int, case_index, keys: pd.DataFrame) -> dict:
    """The forecast draws (and those with their dependence removed) of all
    cases in their order, labelled as `Model.verify` labels them, with the
    key columns as coordinates along ``case``."""
    import xarray as xr

    first = placed[0][1]
    coords = {"case": case_index, **{name: ("case", keys[name].to_numpy()) for name in keys.columns}}
    out = {}
    for field, name in (("forecasts", target if isinstance(target, str) else "forecast"),
                        ("independent", "independent")):
        if getattr(first, field) is None:
            continue
        draws = np.empty((cases,) + getattr(first, field).shape[1:])
        for rows, part in placed:
            draws[rows] = getattr(part, field)
        dims = ("case", "draw") if draws.ndim == 2 else ("case", "draw", "variable")
        extra = {} if draws.ndim == 2 else {"variable": list(target)}
        out[field] = xr.DataArray(draws, dims=dims, coords={**coords, **extra}, name=name)
    return out


def _exceedances(placed, cases: int, labels: pd.DataFrame, bins: int) -> dict:
    """The exceedance table of all cases per (variable, threshold), one row
    per pair and case on a RangeIndex, with the columns ``variable`` and
    ``threshold``, the cases' labels and the exceedance columns; and each
    pair's reliability table over all cases."""
    pairs = placed[0][1].pairs
    values = np.full((len(pairs), cases, len(EXCEEDANCE_COLUMNS)), np.nan)
    for rows, part in placed:
        values[:, rows] = part.exceedances
    tables = {}
    for k, pair in enumerate(pairs):
        _warn_if_uninformative(pair, values[k, :, 0], values[k, :, 1])
        tables[pair] = reliability_table(values[k, :, 0], values[k, :, 1], bins)
    which = pd.DataFrame({"variable": [name for name, _ in pairs for _ in range(cases)],
                          "threshold": np.repeat([threshold for _, threshold in pairs], cases)})
    repeated = labels.iloc[np.tile(np.arange(cases), len(pairs))].reset_index(drop=True)
    exceedances = pd.DataFrame(values.reshape(-1, len(EXCEEDANCE_COLUMNS)), columns=list(EXCEEDANCE_COLUMNS))
    return {"exceedances": pd.concat([which, repeated, exceedances], axis=1),
            "reliability": pd.concat(tables, names=["variable", "threshold"])}


def _groups(scores: pd.DataFrame, by: Sequence[str], labels: Sequence[str], target) -> pd.DataFrame:
    """Per key, in the order of the keys' first cases: the number of cases
    scored and the mean of each score (NaN left out); for one target also
    the CRPS skill against the climatology."""
    by = list(by)
    shown = [c for c in scores.columns if c not in labels and c not in ("pit", "rank", "rank_independent")]
    grouped = scores.groupby(by, sort=False)
    means = grouped[shown].mean()
    counted = "crps" if isinstance(target, str) else "energy"
    out = pd.concat([grouped[counted].count().rename("cases"), means], axis=1)
    if isinstance(target, str):
        out.insert(3, "crps_skill", 1.0 - out["crps"] / out["crps_climatology"])
    return out
