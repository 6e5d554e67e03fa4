"""Routing cases to a set's members: the keys of a long table's rows, their
types checked against the set's, and the rows of each key.

A set is keyed by the values of its `by` columns (or index levels): a
scalar key for one name, a tuple for a list of names (also of one, as in
pandas' ``groupby``). The components are plain Python values (see
`drelmodel._sets.keys`), so that an integer column's codes and a numpy integer
name the same member.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Sequence, Tuple

import numpy as np
import pandas as pd

from drelmodel._chains import Fit, new_engine
from drelmodel._sets.keys import draw_seed, encoded_key, encoded_key_part, member_of, plain_key_part
from drelmodel._tables import Table, other_order, read_table
from drelmodel._variables import Variables
from drelmodel._verifyparts import Part, Scorable, verification_parts

if TYPE_CHECKING:
    from drelmodel.model import Model


@dataclass(frozen=True)
class SetKeys:
    """The key of a set: the names of its `by` columns, and whether keys are
    tuples (`by` given as a list) or single values."""

    names: Tuple[str, ...]
    tuples: bool

    @classmethod
    def of(cls, by) -> "SetKeys":
        """The keys of `by`, a column name or a list of names; TypeError or
        ValueError naming `by` otherwise."""
        if isinstance(by, str):
            return cls((by,), False)
        if isinstance(by, (list, tuple)) and all(isinstance(name, str) for name in by):
            if not by:
                raise ValueError("by must name at least one column")
            return cls(tuple(by), True)
        raise TypeError(f"by must be a column name or a list of names, got {by!r}")

    @property
    def by(self):
        """`by` as the set reports it: the name, or the tuple of names."""
        return self.names if self.tuples else self.names[0]

    def plain(self, key):
        """`key` with plain Python components, checked against the shape of
        the set's keys: ValueError for a tuple of another length (or a tuple
        where keys are single values), TypeError for a component of another
        type than str, int, float, bool or Timestamp."""
        if self.tuples:
            if not isinstance(key, tuple) or len(key) != len(self.names):
                raise ValueError(f"a key of this set is a tuple of {len(self.names)} values "
                                 f"({', '.join(self.names)}), got {key!r}")
            plain = tuple(plain_key_part(k) for k in key)
        else:
            if isinstance(key, tuple):
                raise ValueError(f"a key of this set is one value of {self.names[0]!r}, got {key!r}")
            plain = plain_key_part(key)
        encoded_key(plain)
        return plain

    def columns(self, frame) -> List[np.ndarray]:
        """The values of each `by` name in `frame`: a column, or else an
        index level of that name. ValueError for a name that is neither, or
        a missing value."""
        columns = []
        for name in self.names:
            if name in frame.columns:
                values = frame[name].to_numpy()
            elif name in frame.index.names:
                values = frame.index.get_level_values(name).to_numpy()
            else:
                raise ValueError(f"the data have no column (or index level) {name!r} of the set's keys")
            missing = np.flatnonzero(pd.isna(values))
            if missing.size:
                raise ValueError(f"{name!r} is missing in the row {frame.index[missing[0]]!r}: "
                                 "every row needs a key")
            columns.append(values)
        return columns

    def rows_by_key(self, frame) -> List[Tuple[Any, np.ndarray]]:
        """(key, positions of its rows) of each key of `frame`, in the order
        of their first rows."""
        columns = self.columns(frame)
        if not len(frame):
            return []
        codes = np.column_stack([pd.factorize(values)[0] for values in columns])
        _, first, group = np.unique(codes, axis=0, return_index=True, return_inverse=True)
        group = group.ravel()
        rows_of = np.split(np.argsort(group, kind="stable"), np.cumsum(np.bincount(group))[:-1])
        out = []
        for g in np.argsort(first):
            rows = rows_of[g]
            parts = tuple(plain_key_part(values[rows[0]]) for values in columns)
            key = parts if self.tuples else parts[0]
            encoded_key(key)
            out.append((key, rows))
        return out

    def without_keys(self, frame):
        """`frame` without its `by` columns: the variables."""
        return frame.drop(columns=[name for name in self.names if name in frame.columns])

    def route(self, known: Iterable, cases, what: str = "cases") -> Tuple[Table, List[Tuple[Any, np.ndarray]]]:
        """The variables of `cases`, read once as a table (each member takes
        its rows with `table_rows`), and the rows of each of its keys, every
        key one of `known`: TypeError where a key's component is of another
        type than the set's keys hold at that place (text dates against
        Timestamps, say), KeyError naming the first key without a member."""
        if not isinstance(cases, pd.DataFrame):
            raise TypeError(f"{what} must be a DataFrame with the columns {', '.join(self.names)}, "
                            f"got {type(cases).__name__}")
        groups = self.rows_by_key(cases)
        known = set(known)
        for key, _ in groups:
            if key not in known:
                self.check_types(known, key, what)
                raise KeyError(f"no model for group {key!r}")
        return read_table(self.without_keys(cases)), groups

    def check_types(self, known: Iterable, key, what: str = "the key") -> None:
        """TypeError where a component of `key` is of a type that no key of
        `known` holds at that place, naming the types expected."""
        parts = key if self.tuples else (key,)
        for place, (name, part) in enumerate(zip(self.names, parts)):
            held = {_kind(k[place] if self.tuples else k) for k in known}
            kind = _kind(part)
            if held and kind not in held:
                raise TypeError(f"{what}: {name!r} holds {kind} values such as {part!r}, but the set's "
                                f"keys hold {' or '.join(sorted(held))} values there")

    def key_frame(self, frame) -> "pd.DataFrame":
        """The `by` values of `frame`, one row per row of `frame`, as columns
        of their own dtypes (time zones kept)."""
        return pd.DataFrame({name: (frame[name] if name in frame.columns
                                    else frame.index.get_level_values(name)).array for name in self.names})

    def coordinates(self, frame) -> Dict[str, Tuple[str, np.ndarray]]:
        """The `by` values of `frame` as coordinates along ``case``."""
        return {name: ("case", values) for name, values in zip(self.names, self.columns(frame))}

    def index(self, keys: Sequence):
        """The keys as a pandas index named by `by` (a MultiIndex for tuples)."""
        if self.tuples:
            return pd.MultiIndex.from_tuples(list(keys), names=list(self.names))
        return pd.Index(list(keys), name=self.names[0])


def _kind(part) -> str:
    """The type of a key's component as the set's key text names it:
    str, int, float, bool or timestamp."""
    try:
        return encoded_key_part(part)[0]
    except TypeError:
        return type(part).__name__


class Member:
    """A member on its way to or from a worker: the Model itself within this
    process. Pickled (to or from another process) it is only the member's
    names and kept samples: its settings are the template's and its seed
    the key's, which the other side holds, so the Model is rebuilt there
    (`Samples.member`) without writing and reading its whole file."""

    def __init__(self, model: Model):
        self.model = model

    def __reduce__(self):
        fit = self.model._fitted()
        return Samples, (fit.names, tuple(engine.get_samples() for engine in fit.engines),
                         (self.model.seed, tuple(self.model.chain_seeds)), fit.limits_per_value)

    def member(self, template: Model, key) -> Model:
        return self.model


@dataclass(frozen=True)
class Samples:
    """A fitted member's names, each chain's kept samples (means, packed
    covariances), its seeds (the key's seed entropy and the chains'
    engine seeds, which its key gives, carried so as not to derive them
    again) and the names of its variables fitted with limits per value."""

    names: Tuple[str, ...]
    samples: Tuple
    seeds: Tuple
    limits_per_value: Tuple = ()

    def member(self, template: Model, key) -> Model:
        """The member of `key`: the template's settings and the key's seed,
        one engine per chain holding its kept samples, as a Model read from
        its file holds them."""
        member = member_of(template, key, self.seeds)
        engines = [new_engine(len(self.names), member.burn_in, member.chain_length, seed, member.wishart,
                              member.censored_moves, member.verbose, block_missing=member.block_missing)
                   for seed in member.chain_seeds]
        for engine, (mu, cov) in zip(engines, self.samples):
            engine.set_samples(np.ascontiguousarray(mu), np.ascontiguousarray(cov))
        member._fit = Fit(Variables.build(self.names, member.left, member.right, member.transform), tuple(engines),
                          self.limits_per_value)
        return member


# -- each member's work on its cases ---------------------------------------------------------
#
# Module-level, so that process pools and Dask pickle them by name. An item is
# (key, member, the member's cases[, their flags]); the shared part holds the
# call's settings (`verify_cases` takes a whole batch's items at once). Draws
# are seeded per key (`draw_seed`), so that a member's draws depend on the
# call's seed, its key and its cases alone.


@dataclass(frozen=True)
class Draws:
    """The settings of a call that draws: the set's template, latent or
    data scale, the call's seed sequence (or None)."""

    template: Any
    latent: bool
    sequence: Any


def forecast_cases(shared: Draws, item) -> np.ndarray:
    """The member's forecast draws of its cases, (case, draw, variable)."""
    key, member, cases, flags = item
    model = member.member(shared.template, key)
    fit = model._fitted()
    return model._forecast_draws(fit, model._cases(fit, cases), flags, shared.latent,
                                 draw_seed(shared.sequence, key), list(range(len(fit.names))))


def climatology_of(shared: Draws, item) -> np.ndarray:
    """The member's climatology draws, (draw, variable)."""
    key, member = item
    model = member.member(shared.template, key)
    return model._climatology_draws(model._fitted(), shared.latent, draw_seed(shared.sequence, key))


def log_density_cases(shared, item) -> np.ndarray:
    """The member's log densities of the targets in its cases; `shared` is
    (the set's template, the targets)."""
    key, member, cases, flags = item
    template, targets = shared
    return member.member(template, key).log_density(cases, targets, flags).to_numpy()


@dataclass(frozen=True)
class Scoring:
    """The set's template and the settings of a verification, as
    `Model.verify` takes them, checked: the targets, the draws' seed
    sequence, the bins, the thresholds per target, the log scores and the
    draws a case uses (None: all)."""

    template: Any
    targets: Any
    sequence: Any
    bins: int
    thresholds: Any
    log_score: bool
    draws: Any = None


def verify_cases(shared: Scoring, items) -> List:
    """The verification of each member's cases, as plain arrays with the
    draws, or the exception it raised, in the items' order: every member
    forecasts its cases, then the batch's forecasts are scored together."""
    outcomes, scorables = [], []
    for key, member, cases, flags in items:
        try:
            scorables.append(scorable_of(member.member(shared.template, key), shared, key, cases, flags))
            outcomes.append(None)
        except Exception as error:  # noqa: BLE001 - returned in place, raised by the caller
            outcomes.append(error)
    parts = iter(verification_parts(scorables, shared.bins, shared.thresholds))
    return [next(parts) if outcome is None else outcome for outcome in outcomes]


def verification_part(model: "Model", shared: Scoring, key, cases, flags) -> Part:
    """`model`'s verification of `cases` under the settings `shared`, its
    draws seeded by `key`, as plain arrays."""
    return verification_parts([scorable_of(model, shared, key, cases, flags)], shared.bins, shared.thresholds)[0]


def scorable_of(model: "Model", shared: Scoring, key, cases, flags) -> Scorable:
    """`model`'s forecasts of `cases` under the settings `shared`, its
    draws seeded by `key`, ready to be scored."""
    fit = model._fitted()
    positions, _, several = model._positions(fit, shared.targets)
    return model._scorable(fit, model._cases(fit, cases), positions, several, flags,
                           draw_seed(shared.sequence, key), shared.log_score, shared.draws)


def checked_flags(flags, data):
    """The explicit flags of a set's call, checked once against its table
    `data`: a DataFrame with the table's index, or an array with a row per
    row of the table (None stays None). Each group's rows are then taken by
    position (`rows_of`)."""
    if flags is None:
        return None
    if isinstance(flags, pd.DataFrame):
        if not flags.index.equals(data.index):
            raise ValueError("flags must be a DataFrame with the index of data (a row of flag codes per "
                             "row, a column per variable), or an array of a row per row of data"
                             + other_order(flags.index, data.index))
        return flags
    array = np.asarray(flags)
    if array.ndim != 2 or len(array) != len(data):
        raise ValueError(f"flags must have a row per row of data ({len(data)}) and a column per variable, "
                         f"got shape {array.shape}")
    return array


def rows_of(values, rows: np.ndarray):
    """The rows (positions) of a frame or an array, or None for None."""
    if values is None:
        return None
    return values.iloc[rows] if isinstance(values, pd.DataFrame) else np.asarray(values)[rows]


def table_rows(table: Table, rows: np.ndarray) -> Table:
    """The rows (positions) of a table read once for all members."""
    return Table(table.values[rows], table.index[rows], table.names, table.given)
