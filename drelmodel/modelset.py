"""Many Models at once: one per group of a long table, or one per forecast
date on a rolling training window, fitted and used on any executor.

A `ModelSet` holds one fitted `Model` per key. Every member has the settings
of one unfitted template Model and a seed of its own, derived from the
template's seed and the member's key alone, so that a member's chains never
depend on the executor, the number of workers, the batches, the order of
the groups or which other groups are present. Forecasts, densities and
scores route each case to the member of its key.

The class lists what a set does; beneath it, `drelmodel._sets.routing` routes
cases to members by key, `drelmodel._sets.windows` makes the rolling windows and
runs the backtest, `drelmodel._sets.batches` runs every call's members in
batches on an executor, `drelmodel._sets.scores` and
`drelmodel._sets.summary` put the members' scores and summaries together,
and `drelmodel._sets.convergence` says which members did not converge.
"""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from functools import partial
from typing import Any, Dict, Iterator, List, Optional

import numpy as np
import pandas as pd

from drelmodel import _modelfile
from drelmodel._sets.batches import (ExecutorClosed, batch_size, checked_chunksize, checked_executor, run_batches,
                                     workers_of)
from drelmodel._chains import draw_seed_sequence
from drelmodel._checks import checked_count
from drelmodel._sets.convergence import ESS, R_HAT, Thresholds, diagnostics_frame
from drelmodel._sets.keys import decoded_key, draw_seed, encoded_key, key_seed, member_of
from drelmodel._sets.routing import (Draws, Member, Samples, Scoring, SetKeys, checked_flags, climatology_of, forecast_cases,
                                log_density_cases, rows_of, table_rows, verify_cases)
from drelmodel._sets.scores import set_verification
from drelmodel._datascale import summary_scale
from drelmodel._sets.summary import (COLUMNS, DECIMALS, DataScale, data_parameters, data_summary_rows,
                                     convergence_of, kept_samples, member_transforms, parameters, summary_rows)
from drelmodel._limits import warn_without_flags
from drelmodel._tables import Table, read_table
from drelmodel._variables import Variables
from drelmodel._sets.windows import Rolling, backtest_date
from drelmodel.fitio import write_atomically
from drelmodel.model import Model, _thresholds_of
from drelmodel._verifyparts import thinned_draws
from drelmodel.verification import SetVerification

__all__ = ["ModelSet", "SetVerification", "SET_FORMAT_VERSION"]

# The version of the file ModelSet.save writes.
SET_FORMAT_VERSION = 1

_ERROR_MODES = ("raise", "collect")

# Seconds of work per unit, for the default batch size (measured on a
# shared 2-core x86-64 machine, members without censored values; censored
# ones cost up to a few times more): a fit costs about FIT_SECONDS per
# sweep, period and variable of each chain; a routed call about
# DRAW_SECONDS per forecast draw, case and variable of each chain, beside
# CALL_SECONDS per member for its checks and the assembly of its result.
FIT_SECONDS = 1e-8
DRAW_SECONDS = 2e-7
CALL_SECONDS = 1e-3


def _fit_window(template: Model, item) -> Member:
    """A member fitted on its rows (with their explicit flags, if any): the
    template's settings, the key's seed, its chains in turn in this thread
    (the set spreads the members over the workers). Module-level, so that
    process pools and Dask pickle it."""
    key, frame, flags = item
    return Member(member_of(template, key).fit(frame, flags))


def _error_with_key(error: BaseException, key) -> BaseException:
    """The error of a member, its key at the head of its message, of the
    error's own type where that type is made from a message."""
    return _retyped(error, f"group {key!r}: {error}")


def _retyped(error: BaseException, message: str) -> BaseException:
    """An error of `error`'s type with `message`, or a RuntimeError naming
    that type where it is not made from a message."""
    try:
        return type(error)(message)
    except Exception:  # noqa: BLE001 - a type that takes other arguments
        return RuntimeError(f"{message} ({type(error).__name__})")


def _check_error_mode(errors) -> None:
    if errors not in _ERROR_MODES:
        raise ValueError(f"errors must be one of {_ERROR_MODES}, got {errors!r}")


def _checked_table(template: Model, variables) -> Table:
    """The whole table of variables, read once; its mistakes raised before
    any group is fitted: a column that does not hold real numbers, or a
    threshold or transform given for a name that is not a column."""
    try:
        table = read_table(variables)
        Variables.build(table.names, template.left, template.right, template.transform)
    except (TypeError, ValueError) as error:
        raise _retyped(error, f"data (every group): {error}") from error
    return table


@dataclass(frozen=True)
class _Members:
    """The fitted members and the messages of the keys that failed; a fit
    replaces them together in one assignment. A member fitted on another
    process stays as its kept samples (`Samples`) until a Model of it is
    asked for (`ModelSet._model_of`): a call on other processes sends them
    on as they are, and the summary reads them."""

    models: Dict[Any, Any] = field(default_factory=dict)
    errors: Dict[Any, str] = field(default_factory=dict)


class _Failures:
    """The failures of a call of many members as their batches complete:
    under "raise" the first is raised with its key (which stops the call),
    under "collect" each is kept as its message."""

    def __init__(self, errors: str, keys, progress: bool, total: int):
        self.mode, self.messages, self._keys = errors, {}, keys
        self._bar = None
        if progress:
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, unit="group")

    def __call__(self, first: int, batch: List, outcomes: List) -> None:
        for item, outcome in zip(batch, outcomes):
            if isinstance(outcome, BaseException):
                key = self._keys(item)
                if self.mode == "raise":
                    raise _error_with_key(outcome, key) from outcome
                self.messages[key] = f"{type(outcome).__name__}: {outcome}"
        if self._bar is not None:
            self._bar.update(len(batch))

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _none_fitted(messages: Dict[Any, str]) -> Exception:
    """The error of a call in which every group failed: one reason said
    once where they all share it."""
    reasons = set(messages.values())
    if len(messages) == 1:
        key, message = next(iter(messages.items()))
        return ValueError(f"the only group, {key!r}, failed: {message}")
    if len(reasons) == 1:
        return ValueError(f"every one of the {len(messages)} groups failed for the same reason: "
                          f"{next(iter(reasons))}")
    key, message = next(iter(messages.items()))
    return ValueError(f"every one of the {len(messages)} groups failed; the first, group {key!r}: {message}")


class ModelSet(Mapping):
    """One `Model` per group of a long table (per station and month, say),
    fitted and used on threads, a process pool or a Dask cluster, as one
    object.

    A ModelSet is a mapping from each group's key to its fitted Model:
    ``len(ms)``, ``key in ms``, ``for key in ms``, ``ms[key]``. Forecasts,
    log densities and scores take a table of cases with the `by` columns and
    route each case to its group's Model.

    Every call runs its members on an executor (the one given to the call,
    else the set's, else a thread pool of one thread per core), in batches
    of `chunksize` members per task: a batch travels as one payload, so a
    process pool or a Dask cluster pays its cost per task once per batch.
    Results come back in the members' order and are the same bit for bit on
    every executor and batch size.

    Every member has the settings of the template `model` and a seed of its
    own, derived from the template's seed entropy (``model.seed``) and the
    group's key alone (see `group_seed`), so a member's fit is the same bit
    for bit whatever the executor, the number of workers, the batches, the
    order of the groups or the other groups present.

    Parameters
    ----------
    model : Model
        An unfitted Model, the template of every member's settings:
        thresholds, transforms, chains, burn-in, chain length, covariance
        draw and seed.
    by : str or list of str
        The column (or index level) whose values are the groups' keys, or a
        list of them: the keys are then tuples, also for a list of one, as
        in pandas' ``groupby``. Keys are made of str, int, float, bool and
        pandas Timestamp values.
    executor : concurrent.futures.Executor, optional
        The executor of the set's calls where a call is given none: a thread
        or process pool, or a Dask ``client.get_executor()``; used, not shut
        down. By default each call makes a thread pool of one thread per core.
    progress : bool, default False
        Show one progress bar (tqdm) over all groups while fitting.

    Attributes
    ----------
    model : Model
        The template.
    by : str or tuple of str
        The key's column, or columns.
    executor : concurrent.futures.Executor or None
        The executor of the set's calls; may be replaced (None: a thread
        pool for each call). A pickled copy of the set has none, nor has a
        set read by `load`.
    errors : dict
        After a fit with ``errors="collect"``, the message of each group
        that failed, by key; empty otherwise.

    Raises
    ------
    TypeError
        If `model` is not a Model, `by` is neither a name nor a list of
        names, or `executor` has no ``submit`` method.
    ValueError
        If `model` is fitted or `by` is an empty list.

    Examples
    --------
    Two stations' rain beside a forecast of it, one Model per station:

    >>> import numpy as np, pandas as pd
    >>> from drelmodel import Model, ModelSet
    >>> rng = np.random.default_rng(0)
    >>> x = rng.multivariate_normal([0.5, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=160)
    >>> days = pd.DataFrame({"station": np.repeat(["north", "south"], 80),
    ...                      "rain": np.maximum(x[:, 0], 0.0) ** 2, "fc": x[:, 1]})
    >>> template = Model(left={"rain": 0}, transform={"rain": "sqrt"},
    ...                  burn_in=100, chain_length=600, chains=2, seed=1)
    >>> stations = ModelSet(template, by="station").fit(days)
    >>> sorted(stations), len(stations)
    (['north', 'south'], 2)
    >>> stations["north"]                # doctest: +ELLIPSIS
    Model(fitted to rain, fc; 2 chains of 600 sweeps, burn-in 100, seed [1, ...])
    """

    def __init__(self, model, by, *, executor=None, progress=False):
        if not isinstance(model, Model):
            raise TypeError(f"model must be an unfitted Model, the template of the set's settings, "
                            f"got {type(model).__name__}")
        if model._fit is not None:
            raise ValueError("model is the template of the set's settings: give an unfitted Model")
        self._keys = SetKeys.of(by)
        self.model = model
        self.by = self._keys.by
        self.executor = checked_executor(executor)
        self.progress = bool(progress)
        self._members = _Members()

    # -- the mapping ---------------------------------------------------------------------

    def __getitem__(self, key) -> Model:
        models = self._members.models
        try:
            plain = self._keys.plain(key)
            if plain not in models:
                self._keys.check_types(models, plain)
        except (TypeError, ValueError) as exc:
            raise KeyError(f"no model for group {key!r}: {exc}") from None
        if plain not in models:
            raise KeyError(f"no model for group {key!r}")
        return self._model_of(plain)

    def __iter__(self) -> Iterator:
        return iter(list(self._members.models))

    def __len__(self) -> int:
        return len(self._members.models)

    def __contains__(self, key) -> bool:
        try:
            return self._keys.plain(key) in self._members.models
        except (TypeError, ValueError):
            return False

    @property
    def errors(self) -> Dict[Any, str]:
        """The message of each group whose fit failed, by key.

        Returns
        -------
        dict
            Filled by a fit with ``errors="collect"``; empty otherwise.
        """
        return dict(self._members.errors)

    def group_seed(self, key) -> np.random.SeedSequence:
        """The seed of the member of `key`.

        ``SeedSequence([*e, *k])``: `e` the 32-bit words of the template's
        seed entropy (``model.seed``) as numpy reads entropy (an integer
        least significant word first, a sequence of integers each in turn),
        `k` the sha256 digest of the key's canonical text read as eight
        little-endian 32-bit words. The canonical text is the JSON (no
        spaces, ASCII) of [type, text] for a scalar key, of the list of its
        components' [type, text] for a tuple key: ["str", s], ["int",
        decimal], ["float", Python's repr], ["bool", "True" or "False"],
        ["timestamp", ISO 8601]. Nothing in it depends on Python's hash
        randomisation.

        Parameters
        ----------
        key : scalar or tuple
            A group's key, as the set takes keys.

        Returns
        -------
        numpy.random.SeedSequence
            The member's seed: ``Model(..., seed=ms.group_seed(key))`` with
            the template's other settings, fitted to the group's rows, is
            the member bit for bit.

        Raises
        ------
        TypeError
            If the key holds a value of another type.
        ValueError
            If the key is not a tuple of one value per `by` name while `by`
            is a list, or is a tuple while `by` is one name.

        Examples
        --------
        >>> stations.group_seed("north").entropy[:1]
        [1]
        >>> twin = Model(left={"rain": 0}, transform={"rain": "sqrt"}, burn_in=100,
        ...              chain_length=600, chains=2, seed=stations.group_seed("north"))
        >>> twin = twin.fit(days[days.station == "north"].drop(columns="station"))
        >>> np.array_equal(twin.engines[0].get_samples()[0],
        ...                stations["north"].engines[0].get_samples()[0])
        True
        """
        return key_seed(self.model.seed, self._keys.plain(key))

    def draw_seed(self, seed, key) -> np.random.SeedSequence:
        """The seed with which the member of `key` draws when a call of the
        set is given `seed`.

        ``SeedSequence([*e, *k], spawn_key)``: `e` the 32-bit words of the
        entropy of ``S = SeedSequence(seed)`` (or of the SeedSequence
        given), `spawn_key` that of S, `k` the key's words as `group_seed`
        takes them.

        Parameters
        ----------
        seed : int or numpy.random.SeedSequence
            The seed given to `forecast`, `verify`, `climatology` or
            `backtest`.
        key : scalar or tuple
            A group's key.

        Returns
        -------
        numpy.random.SeedSequence
            The seed of the group's draws, or None where `seed` is None.

        Raises
        ------
        TypeError, ValueError
            If `seed` is not a non-negative integer or a SeedSequence, or
            the key is refused as by `group_seed`.
        """
        return draw_seed(draw_seed_sequence(seed), self._keys.plain(key))

    # -- fitting -------------------------------------------------------------------------

    def fit(self, data, flags=None, *, executor=None, chunksize=None, errors="raise", r_hat=R_HAT,
            ess=ESS) -> "ModelSet":
        """Fit one Model per group of a long table.

        The rows of each key (the values of the `by` columns) are one
        group; every column other than the `by` columns is a variable, read
        as `Model.fit` reads a DataFrame. A member runs its chains one
        after another on its worker; the groups are spread over the
        workers in batches. The set's members are replaced in one step when
        the fit ends: a fit that raises, or is interrupted, leaves the set
        as it was.

        Mistakes of the table itself (a column that does not hold numbers,
        a threshold or transform for a name that is not a column) are
        raised at once, before any group is fitted, whatever `errors` says.

        Ctrl-C stops the fit, and every other call of the set: the call
        ends at once, the batches not started are cancelled and the running
        ones stop within a fraction of a second, on threads of this process
        and on the workers of a process pool or a Dask cluster of this
        machine, which are then free for the next call (a worker of another
        machine finishes its batch, whose result is dropped).

        Parameters
        ----------
        data : pandas.DataFrame
            The `by` columns (or index levels) and the variables, one row per
            period and group.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes of the variables, one row per row of `data`,
            as `Model.fit` takes them: each group's rows go to its member (a
            censored value censored at its own value).
        executor : concurrent.futures.Executor, optional
            A thread or process pool, or a Dask ``client.get_executor()``;
            used, not shut down. By default the set's `executor`. Members and
            the template cross to other processes by pickling, so a custom
            transform must pickle there.
        chunksize : int, optional
            Groups per task. By default about 0.2 s of work per task, and at
            least four tasks per worker where there are groups enough.
        errors : {"raise", "collect"}, default "raise"
            "raise": the first group that fails stops the others (those not
            started are cancelled, those running on threads of this process
            stop) and its error is raised, of the same type, with the
            group's key at the head of the message. "collect": every other
            group is fitted and each failure's message kept in `errors`;
            if every group fails, the fit raises (saying so once where they
            all failed for the same reason).
        r_hat : float, default 1.01
            The largest r_hat of a member that converged, as `diagnostics`
            takes it.
        ess : float, default 100
            The smallest bulk ESS of a member that converged, as
            `diagnostics` takes it. With ``r_hat=float("inf")`` and
            ``ess=0`` the fit skips the check (which costs about as much as
            `diagnostics`).

        Returns
        -------
        ModelSet
            The set itself, fitted.

        Raises
        ------
        TypeError
            If `data` is not a DataFrame, a variable's column does not hold
            real numbers, a key holds a value that is not str, int, float,
            bool or Timestamp, `executor` has no ``submit`` method or
            `chunksize` is not an integer.
        ValueError
            If `errors` is neither "raise" nor "collect", `data` lacks a
            `by` column, a `by` value is missing (NaN), the template names
            a variable that is not a column, `chunksize` is less than 1,
            `r_hat` or `ess` is refused as by `diagnostics`, or every group
            failed.
        RuntimeError
            If the executor (the call's, else the set's) was shut down: the
            message names which, and this holds for every call of the set.
        Exception
            With ``errors="raise"``, the first group's error, as
            `Model.fit` raises it, with the key in its message.

        Warns
        -----
        UserWarning
            Once, with the count of members whose largest r_hat is above
            `r_hat` or smallest bulk ESS below `ess`: ``diagnostics(r_hat=...,
            ess=...)`` lists them.

        Examples
        --------
        A station whose forecasts were never recorded fails alone:

        >>> broken = days.copy()
        >>> broken.loc[broken.station == "south", "fc"] = np.nan
        >>> partial = ModelSet(template, by="station").fit(broken, errors="collect")
        >>> list(partial), partial.errors
        (['north'], {'south': "ValueError: variable 'fc' has no usable value: every period is missing"})
        """
        if not isinstance(data, pd.DataFrame):
            raise TypeError(f"data must be a DataFrame with the columns {', '.join(self._keys.names)}, "
                            f"got {type(data).__name__}")
        executor = self._executor(executor)
        chunksize = checked_chunksize(chunksize)
        _check_error_mode(errors)
        thresholds = Thresholds.of(r_hat, ess)
        flags = checked_flags(flags, data)
        groups = self._keys.rows_by_key(data)
        variables = self._keys.without_keys(data)
        table = _checked_table(self.model, variables)
        jobs = [(key, table_rows(table, rows), rows_of(flags, rows)) for key, rows in groups]
        periods = len(variables) / max(1, len(jobs))
        self._members = self._fit_all(jobs, {}, executor, chunksize, errors, periods, variables.shape[1])
        self._warn_unconverged(thresholds, executor, chunksize)
        return self

    @classmethod
    def rolling(cls, model, data, *, window, dates=None, by=None, executor=None, chunksize=None,
                errors="raise", progress=False, r_hat=R_HAT, ess=ESS) -> "ModelSet":
        """One Model per forecast date, fitted on the periods just before it.

        For each date, a member of the template's settings is fitted on the
        training window before the date, the date itself left out: with an
        integer `window` the `window` rows before it, with an offset such as
        "60D" the periods t with date - 60 days <= t < date. The result is a
        ModelSet keyed by date (by the time index's name), so `forecast`,
        `verify` and `save` route each case by its own date. With `by`, the
        windows run within each group and the keys are tuples (group...,
        date). A date whose window cannot be fitted (fewer rows than an
        integer window, or too few periods for the model) fails like a
        failing group, under `errors`.

        Parameters
        ----------
        model : Model
            The unfitted template, as `ModelSet` takes it.
        data : pandas.DataFrame
            Indexed by time (a named index; its name becomes the key's), with
            the variables and any `by` columns. Rows need not be in order;
            without `by`, a date appears once.
        window : int or str or pandas.DateOffset or pandas.Timedelta
            Rows before each date (an int of at least 1) or a positive span
            of time before it (a pandas offset, for a DatetimeIndex).
        dates : sequence, optional
            The forecast dates, values of the time index's kind (in its time
            zone, if it has one). By default every value of the index that
            has a full window before it: at least `window` rows, or a first
            period at or before date - `window`.
        by : str or list of str, optional
            Columns whose groups get windows of their own.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it; also the set's executor.
        chunksize : int, optional
            As `fit` takes it.
        errors : {"raise", "collect"}, default "raise"
            As `fit` takes it.
        progress : bool, default False
            Show one progress bar over all dates.
        r_hat, ess : float, default 1.01 and 100
            As `fit` takes them.

        Returns
        -------
        ModelSet
            Keyed by date (or by (group..., date)); its `by` is the time
            index's name (or the `by` names and that name).

        Raises
        ------
        TypeError
            If `model` is not a Model, `data` not a DataFrame, `window`
            neither an integer nor an offset, or as `fit` raises.
        ValueError
            If the time index has no name or repeats a date without `by`
            (several series in one table), `window` is less than 1 row or
            not a positive span, an offset is given for an index that is not
            a DatetimeIndex, `dates` and the index differ in having a time
            zone, or as `fit` raises.
        Exception
            With ``errors="raise"``, the first failing date's error.

        Warns
        -----
        UserWarning
            As `fit` warns.

        Examples
        --------
        A model for each of the last ten days, fitted on the 60 days before it:

        >>> series = days[days.station == "north"].drop(columns="station")
        >>> series.index = pd.date_range("2021-01-01", periods=80, name="day")
        >>> daily = ModelSet.rolling(template, series, window=60, dates=series.index[-10:])
        >>> len(daily), daily.by
        (10, 'day')
        >>> daily.forecast(series[["fc"]].iloc[-10:]).sizes["case"]
        10
        """
        rolling = Rolling.of(data, window, dates, by)
        chunksize = checked_chunksize(chunksize)
        _check_error_mode(errors)
        thresholds = Thresholds.of(r_hat, ess)
        models = cls(model, list(rolling.keys.names) if rolling.keys.tuples else rolling.keys.names[0],
                     executor=executor, progress=progress)
        _checked_table(model, rolling.variables)
        jobs, failures = [], {}
        for key, window_rows, _ in rolling.windows():
            if isinstance(window_rows, Exception):
                failures[key] = window_rows
            else:
                jobs.append((key, window_rows, None))
        periods = np.mean([len(rows) for _, rows, _ in jobs]) if jobs else 0
        models._members = models._fit_all(jobs, failures, models.executor, chunksize, errors, periods,
                                          rolling.variables.shape[1])
        models._warn_unconverged(thresholds, None, chunksize)
        return models

    @classmethod
    def backtest(cls, model, data, target, *, window, dates=None, by=None, thresholds=None, log_score=True,
                 bins=10, executor=None, chunksize=None, errors="raise", seed=None, draws=None, r_hat=R_HAT,
                 ess=ESS) -> SetVerification:
        """Fit, forecast and score every date on the window before it, keeping
        only the scores.

        For every (group, date) of `rolling`, the worker fits the member on
        the window before the date, verifies that date's cases (the rows of
        `data` at the date, in their order) as `verify` does, and returns
        their scores; the member and its draws are dropped there. Memory
        holds the members in flight, not all of them. With the same `seed`
        the result is that of ``rolling(model, data, ...).verify(cases,
        target, seed=seed, ...)`` with the same cases, bit for bit, and two
        more columns, each case's member's ``r_hat`` and ``ess_bulk``.

        Parameters
        ----------
        model : Model
            The unfitted template, as `ModelSet` takes it.
        data : pandas.DataFrame
            As `rolling` takes it; each forecast date's rows are its cases,
            with the observed targets.
        target : str or sequence of str
            As `verify` takes it.
        window : int or str or pandas.DateOffset or pandas.Timedelta
            As `rolling` takes it.
        dates : sequence, optional
            As `rolling` takes them; dates without a row in `data` are
            skipped.
        by : str or list of str, optional
            As `rolling` takes it.
        thresholds : dict of str to sequence of float, optional
            As `verify` takes them.
        log_score : bool, default True
            As `verify` takes it.
        bins : int, default 10
            As `verify` takes it.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            As `fit` takes it.
        errors : {"raise", "collect"}, default "raise"
            As `fit` takes it; collected failures are kept in the result's
            ``errors``.
        seed : None, int or numpy.random.SeedSequence, optional
            As `verify` takes it.
        draws : int, optional
            As `verify` takes it.
        r_hat, ess : float, default 1.01 and 100
            As `fit` takes them.

        Returns
        -------
        SetVerification
            The scores of every date's cases, in the order of `data`'s rows,
            with the `by` columns and the date as key columns and, last,
            the largest r_hat and smallest bulk ESS of the case's member
            (``r_hat`` and ``ess_bulk``, as `diagnostics` gives them), the
            summary per (group, date) in ``groups``; no forecast draws.

        Raises
        ------
        TypeError, ValueError
            As `rolling` and `verify` raise them, before any date is fitted;
            ValueError if no date has cases.
        Exception
            With ``errors="raise"``, the first failing date's error.

        Warns
        -----
        UserWarning
            Once, with the count of members whose largest r_hat is above
            `r_hat` or smallest bulk ESS below `ess` (their cases' ``r_hat``
            and ``ess_bulk`` say which).

        Examples
        --------
        The last five of 80 days, each forecast by a model of the 60 days before it:

        >>> north = days[days.station == "north"].drop(columns="station")
        >>> north.index = pd.date_range("2021-01-01", periods=80, name="day")
        >>> scored = ModelSet.backtest(template, north, "rain", window=60, dates=north.index[-5:], seed=1)
        >>> scored.scores.columns.tolist()[:2], len(scored.groups)
        (['day', 'crps'], 5)
        """
        rolling = Rolling.of(data, window, dates, by)
        if not isinstance(model, Model) or model._fit is not None:
            cls(model, "key")                       # raises as the constructor does
        executor = checked_executor(executor)
        chunksize = checked_chunksize(chunksize)
        _check_error_mode(errors)
        converged = Thresholds.of(r_hat, ess)
        shared = _scoring(model, target, seed, bins, thresholds, log_score, draws)
        _checked_table(model, rolling.variables)
        scored, failures = [], {}

        def jobs():
            # Each date's window, made when its batch is submitted: the
            # windows in memory are those of the batches in flight.
            for key, window_rows, rows in rolling.windows():
                if not len(rows):
                    continue
                if isinstance(window_rows, Exception):
                    if errors == "raise":
                        raise _error_with_key(window_rows, key)
                    failures[key] = window_rows
                    continue
                scored.append((key, rows))
                yield key, window_rows, rolling.variables.iloc[rows]

        size = chunksize or batch_size(len(data), _fit_seconds(model, rolling.typical_window(),
                                                               rolling.variables.shape[1]), workers_of(executor))
        failed = _Failures(errors, lambda item: item[0], False, len(data))
        outcomes = _batches_on(executor, None, backtest_date, shared, jobs(), size, done=failed)
        if not scored and not failures:
            raise ValueError("no forecast date has cases in data: there is nothing to verify")
        messages = {key: f"{type(error).__name__}: {error}" for key, error in failures.items()}
        messages.update(failed.messages)
        placed = [(rows, part) for (_, rows), part in zip(scored, outcomes) if not isinstance(part, BaseException)]
        if not placed:
            raise _none_fitted(messages)
        message = converged.backtest_warning([part for _, part in placed])
        if message:
            warnings.warn(message, UserWarning, stacklevel=2)
        # The cases scored, in the order of data's rows.
        order = np.sort(np.concatenate([rows for rows, _ in placed]))
        placed = [(np.searchsorted(order, rows), part) for rows, part in placed]
        cases = data.iloc[order]
        return set_verification(shared.targets, placed, len(order), cases.index, rolling.keys.key_frame(cases),
                                rolling.keys.names, shared.bins, messages)

    def _fit_all(self, jobs, failures: Dict[Any, Exception], executor, chunksize: Optional[int], errors: str,
                 periods: float, variables: int) -> _Members:
        """The members fitted to `jobs` (key, frame, flags) in batches on
        `executor`, with the failures found before fitting; under "raise",
        the first failure stops the rest and is raised with its key."""
        if failures and errors == "raise":
            key, error = next(iter(failures.items()))
            raise _error_with_key(error, key)
        messages = {key: f"{type(error).__name__}: {error}" for key, error in failures.items()}
        size = chunksize or batch_size(len(jobs), _fit_seconds(self.model, periods, variables),
                                       workers_of(executor))
        failed = _Failures(errors, lambda job: job[0], self.progress, len(jobs))
        try:
            outcomes = _batches_on(executor, self.executor, _fit_window, self.model, jobs, size,
                                   done=failed) if jobs else []
        finally:
            failed.close()
        messages.update(failed.messages)
        # A member fitted here comes back as its Model, one fitted on another
        # process as its kept samples (kept so until a Model of it is asked for).
        models = {key: fitted.model if isinstance(fitted, Member) else fitted
                  for (key, *_), fitted in zip(jobs, outcomes) if not isinstance(fitted, BaseException)}
        if not models and messages:
            raise _none_fitted(messages)
        return _Members(models, messages)

    # -- routing cases ---------------------------------------------------------------------

    def forecast(self, cases, flags=None, *, latent=False, seed=None, executor=None, chunksize=None):
        """Forecast draws for many cases, each by its group's Model.

        Parameters
        ----------
        cases : pandas.DataFrame
            The `by` columns (or index levels) and variables of the model, as
            `Model.forecast` takes them.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes of the cases, one row per case, as
            `Model.forecast` takes them; each group's rows go to its member.
        latent : bool, default False
            As `Model.forecast` takes it.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each member draws as `Model.forecast` without a
            seed (continuing its streams on threads of this process; a copy's
            on another process). A non-negative int (or a SeedSequence): the
            member of each key draws with a seed of its own,
            ``draw_seed(seed, key)``, so groups never share a stream; a
            case's draws then depend on the seed, its key and its position
            among its group's cases in the call alone, whatever was called
            before and wherever the call runs.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            Members per task, as `fit` takes it.

        Returns
        -------
        xarray.DataArray, dims (case, draw, variable)
            In the cases' order, labelled by their index, with the `by`
            columns as coordinates along ``case``.

        Raises
        ------
        KeyError
            Naming the first group of the cases that has no model.
        RuntimeError
            If the set has no models.
        TypeError, ValueError
            If `cases` is not a DataFrame, lacks a `by` column, holds a
            missing key or a key of another type than the set's (text for
            dates, say), `seed` is not a non-negative integer or a
            SeedSequence, `executor` or `chunksize` is refused as by `fit`,
            or as `Model.forecast` raises them.

        Examples
        --------
        >>> today = pd.DataFrame({"station": ["south", "north", "south"], "fc": [0.3, -1.0, 2.0]})
        >>> fc = stations.forecast(today)
        >>> fc.dims, fc.shape, list(fc.station.values)
        (('case', 'draw', 'variable'), (3, 800, 2), ['south', 'north', 'south'])
        """
        import xarray as xr

        members = self._fitted()
        flags = checked_flags(flags, cases)
        shared = Draws(self.model, bool(latent), draw_seed_sequence(seed))
        variables, groups = self._keys.route(members.models, cases)
        warn_without_flags(_limits_per_value(members), variables, flags)
        parts = self._routed(forecast_cases, shared,
                             [(key, self._traveller(members, key, executor), table_rows(variables, rows), rows_of(flags, rows))
                              for key, rows in groups], executor, chunksize, len(variables.values) / max(1, len(groups)))
        first = self._model_of(next(iter(members.models)), members)
        draws = np.empty((len(variables.values), first.chains * (first.chain_length - 2 * first.burn_in),
                          len(first.names)))
        for (_, rows), part in zip(groups, parts):
            draws[rows] = part
        return xr.DataArray(draws, dims=("case", "draw", "variable"),
                            coords={"case": variables.index.rename("case"), "variable": list(first.names),
                                    **self._keys.coordinates(cases)},
                            name="forecast")

    def log_density(self, data, targets, flags=None, *, executor=None, chunksize=None):
        """Per case, the log predictive density of one or several variables
        by its group's Model.

        Parameters
        ----------
        data : pandas.DataFrame
            The `by` columns and the variables, as `Model.log_density` takes
            them.
        targets : str or sequence of str
            The variable whose density is taken, or several distinct ones
            for their joint density.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes of the variables, one row per row of `data`,
            as `Model.log_density` takes them.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            Members per task, as `fit` takes it.

        Returns
        -------
        pandas.Series of float
            In the cases' order and index, named by the target (several:
            their names joined by ", ").

        Raises
        ------
        KeyError, RuntimeError, TypeError, ValueError
            As `forecast` raises them, or `Model.log_density`.
        """
        members = self._fitted()
        flags = checked_flags(flags, data)
        name = targets if isinstance(targets, str) else ", ".join(map(str, targets))
        variables, groups = self._keys.route(members.models, data)
        warn_without_flags(_limits_per_value(members), variables, flags)
        parts = self._routed(log_density_cases, (self.model, targets if isinstance(targets, str) else list(targets)),
                             [(key, self._traveller(members, key, executor), table_rows(variables, rows), rows_of(flags, rows))
                              for key, rows in groups], executor, chunksize, len(variables.values) / max(1, len(groups)))
        out = np.full(len(variables.values), np.nan)
        for (_, rows), part in zip(groups, parts):
            out[rows] = part
        return pd.Series(out, index=variables.index, name=name)

    def verify(self, data, target, flags=None, *, seed=None, bins=10, thresholds=None, log_score=True,
               executor=None, chunksize=None, draws=None) -> SetVerification:
        """Score each case's forecast of one variable, or of several jointly,
        by its group's Model.

        Each group's cases are scored by `Model.verify` of its member; the
        scores are put back in the cases' order, beside the cases' keys, and
        summarised overall and per group.

        Parameters
        ----------
        data : pandas.DataFrame
            The `by` columns, the observed targets and the variables to
            condition on.
        target : str or sequence of str
            The variable to forecast and score, or several to score jointly,
            as `Model.verify` takes them.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes, one row per row of `data`, as `Model.verify`
            takes them.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each member draws as `Model.verify` without a
            seed. A non-negative int (or a SeedSequence): the member of
            each key is verified with a seed of its own,
            ``draw_seed(seed, key)``, which seeds its forecasts, climatology
            and uniforms as `Model.verify` takes it.
        bins : int, default 10
            The number of equal bins of the histograms and reliability tables.
        thresholds : dict of str to sequence of float, optional
            Per target, the thresholds whose exceedance is scored, as
            `Model.verify` takes them.
        log_score : bool, default True
            Take the log scores; False leaves them NaN.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            Members per task, as `fit` takes it.
        draws : int, optional
            How many of a case's draws are scored, evenly thinned, as
            `Model.verify` takes it (checked against the template's draws a
            case before any member runs).

        Returns
        -------
        SetVerification
            The scores per case with the key columns, the draws, the
            histograms and the exceedance tables of all cases, as
            `Model.verify` gives them for one model, and ``groups``, the
            summary of each group.

        Raises
        ------
        KeyError, RuntimeError, TypeError, ValueError
            As `forecast` raises them, or `Model.verify`; ValueError also if
            `data` has no rows.

        Examples
        --------
        >>> result = stations.verify(days, "rain")
        >>> list(result.groups.columns)
        ['cases', 'crps', 'crps_climatology', 'crps_skill', 'log_score']
        >>> list(result.groups.index), result.scores.columns[0]
        (['north', 'south'], 'station')
        >>> joint = stations.verify(days, ["rain", "fc"], thresholds={"rain": [1.0]}, log_score=False)
        >>> joint.exceedance_scores.columns.tolist()
        ['brier', 'brier_climatology', 'brier_skill', 'twcrps']
        """
        members = self._fitted()
        flags = checked_flags(flags, data)
        shared = _scoring(self.model, target, seed, bins, thresholds, log_score, draws)
        variables, groups = self._keys.route(members.models, data)
        warn_without_flags(_limits_per_value(members), variables, flags)
        if not groups:
            raise ValueError("there are no cases to verify")
        parts = self._routed(verify_cases, shared, [(key, self._traveller(members, key, executor), table_rows(variables, rows),
                                                     rows_of(flags, rows)) for key, rows in groups],
                             executor, chunksize, len(variables.values) / len(groups), whole=True)
        placed = [(rows, part) for (_, rows), part in zip(groups, parts)]
        return set_verification(shared.targets if isinstance(target, str) else tuple(shared.targets), placed,
                                len(variables.values), variables.index, self._keys.key_frame(data), self._keys.names,
                                shared.bins)

    def climatology(self, *, latent=False, seed=None, executor=None, chunksize=None):
        """Unconditional draws of every variable from each member.

        Parameters
        ----------
        latent : bool, default False
            As `Model.climatology` takes it.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each member draws as `Model.climatology`
            without a seed. A non-negative int (or a SeedSequence): the
            member of each key draws with ``draw_seed(seed, key)``.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            Members per task, as `fit` takes it.

        Returns
        -------
        xarray.DataArray, dims (group, draw, variable)
            ``group`` labelled by the keys (a MultiIndex of the `by` names
            for tuple keys).

        Raises
        ------
        RuntimeError
            If the set has no models.
        TypeError, ValueError
            If `seed` is not a non-negative integer or a SeedSequence, or
            `executor` or `chunksize` is refused as by `fit`.
        """
        import xarray as xr

        members = self._fitted()
        shared = Draws(self.model, bool(latent), draw_seed_sequence(seed))
        parts = self._routed(climatology_of, shared, [(key, self._traveller(members, key, executor)) for key in members.models],
                             executor, chunksize)
        first = self._model_of(next(iter(members.models)), members)
        index = self._keys.index(list(members.models))
        coords = (xr.Coordinates.from_pandas_multiindex(index, "group") if self._keys.tuples
                  else {"group": index.rename("group")})
        out = xr.DataArray(np.stack(parts), dims=("group", "draw", "variable"),
                           coords={"variable": list(first.names)})
        return out.assign_coords(coords).rename("climatology")

    def summary(self, *, scale="model", quantiles=None, hdi_prob=0.94, round_to=None, executor=None,
                chunksize=None):
        """Every member's summary in one table, computed for all members at once.

        The statistics and diagnostics of ``arviz.summary`` (its defaults,
        ``kind="all"``, ``stat_focus="mean"``) of every member's means,
        standard deviations and correlations, as `Model.summary` gives them,
        computed on arrays of all members' chains in a few vectorised
        passes (see `drelmodel._sets.summary`) rather than member by member.

        Parameters
        ----------
        scale : {"model", "data"}, default "model"
            The parameters of the model scale, or each variable's mean,
            standard deviation and quantiles on the data scale, as
            `Model.summary` takes it.
        quantiles : float or sequence of float, optional
            With scale="data": the quantiles' probabilities, default (0.5,
            0.95), as `Model.summary` takes them.
        hdi_prob : float, default 0.94
            The probability of the highest density interval.
        round_to : int or "none", optional
            Decimals of every column; by default those of ``arviz.summary``
            (3, the effective sizes 0 and r_hat 2); "none" leaves them whole.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            Members per task, as `fit` takes it.

        Returns
        -------
        pandas.DataFrame
            Indexed by the key (one level per `by` name) and the parameter
            (the rows of `Model.summary` at the same `scale`); the columns
            of `Model.summary`: mean, sd, the interval's bounds
            (``hdi_3%`` and ``hdi_97%`` for 0.94), mcse_mean, mcse_sd,
            ess_bulk, ess_tail and r_hat.

        Raises
        ------
        RuntimeError
            If the set has no models.
        TypeError, ValueError
            If `hdi_prob` is not a number in (0, 1), `scale` or `quantiles`
            is refused as by `Model.summary`, or `executor` or `chunksize`
            is refused as by `fit`.
        """
        if isinstance(hdi_prob, bool) or not isinstance(hdi_prob, (int, float)) or not 0 < hdi_prob < 1:
            raise ValueError(f"hdi_prob must be a probability between 0 and 1, got {hdi_prob!r}")
        members = self._fitted()
        items = [(key, *kept_samples(entry)) for key, entry in members.models.items()]
        wanted = summary_scale(scale, quantiles)
        if wanted is None:
            rows = self._routed(summary_rows, float(hdi_prob), items, executor, chunksize, whole=True)
            labels_of = parameters
        else:
            items = [(*item, member_transforms(entry, self.model))
                     for item, entry in zip(items, members.models.values())]
            rows = self._routed(data_summary_rows, DataScale(float(hdi_prob), wanted), items, executor, chunksize,
                                whole=True)
            labels_of = partial(data_parameters, quantiles=wanted)
        labels = [(*(key if self._keys.tuples else (key,)), name) for key, model in members.models.items()
                  for name in labels_of(model.names)]
        alpha = 1.0 - hdi_prob
        columns = [*COLUMNS[:2], f"hdi_{100 * alpha / 2:g}%", f"hdi_{100 * (1 - alpha / 2):g}%", *COLUMNS[4:]]
        out = pd.DataFrame(np.concatenate(rows), columns=columns,
                           index=pd.MultiIndex.from_tuples(labels, names=[*self._keys.names, "parameter"]))
        if round_to is None:
            return out.round({c: DECIMALS.get(c, 3) for c in columns})
        return out if round_to in ("none", "None") else out.round(round_to)

    def diagnostics(self, *, r_hat=R_HAT, ess=ESS, round_to=None, executor=None, chunksize=None):
        """Which members did not converge: each member's largest r_hat and
        smallest effective sizes, and the error of each member that failed.

        Over each member's parameters (its means, standard deviations and
        correlations, as `summary` gives them): the largest r_hat and the
        smallest bulk and tail effective sample sizes, taken on the member's
        chains alone as the set's `summary` takes them (rounded, the largest
        and smallest of the member's `Model.summary`). A member did not
        converge where its largest r_hat is above `r_hat` or its smallest
        bulk ESS below `ess`; `fit`, `rolling` and `backtest` warn with the
        count of such members under the same thresholds, given to them.

        Parameters
        ----------
        r_hat : float, default 1.01
            The largest r_hat of a member that converged (at least 1).
        ess : float, default 100
            The smallest bulk ESS of a member that converged (at least 0).
        round_to : int or "none", optional
            Decimals of the r_hat and the effective sizes; by default those
            of ``arviz.summary`` (r_hat 2, the effective sizes 0); "none"
            leaves them whole. Convergence is judged on the whole values.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        chunksize : int, optional
            Members per task, as `fit` takes it.

        Returns
        -------
        pandas.DataFrame
            Indexed by the key (one level per `by` name), the fitted
            members in the set's order, then those that failed (after a fit
            with ``errors="collect"``). Columns: ``r_hat`` (NaN with one
            chain), ``ess_bulk``, ``ess_tail``, ``converged`` (False also
            for a member that failed) and ``error`` (the failure's message,
            None for a fitted member).

        Raises
        ------
        RuntimeError
            If the set has no models.
        TypeError, ValueError
            If `r_hat` is not a number of at least 1, `ess` not a number of
            at least 0, or `executor` or `chunksize` is refused as by `fit`.

        Examples
        --------
        >>> table = stations.diagnostics()
        >>> table.index.name, table.columns.tolist()
        ('station', ['r_hat', 'ess_bulk', 'ess_tail', 'converged', 'error'])
        >>> unconverged = table[~table.converged]          # the members to refit with longer chains
        """
        thresholds = Thresholds.of(r_hat, ess)
        members = self._fitted()
        index = self._keys.index([*members.models, *members.errors])
        return diagnostics_frame(index, self._convergence(members, executor, chunksize), members.errors,
                                 thresholds, round_to)

    # -- files -------------------------------------------------------------------------------

    def save(self, path) -> None:
        """Write the set to one ``.npz`` file, whole or not at all.

        The file (plain arrays, no pickle) holds the format version
        `SET_FORMAT_VERSION`, the `by` names, the template's settings and
        seed, the keys (their canonical text, as `group_seed` describes
        it), the collected errors, and each member's entries as
        `Model.save` writes them, under the prefix ``member<i>/``. Custom
        transforms are recorded as "custom" only: give them again to `load`.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; the name is used as given.

        Raises
        ------
        OSError
            If the file cannot be written.
        """
        members = self._members
        entries = {"modelset_format_version": np.int64(SET_FORMAT_VERSION),
                   "by": np.array(self._keys.names, dtype=str), "by_is_list": np.bool_(self._keys.tuples),
                   "keys": np.array(json.dumps([encoded_key(key) for key in members.models])),
                   "error_keys": np.array(json.dumps([encoded_key(key) for key in members.errors])),
                   "error_messages": np.array(list(members.errors.values()), dtype=str),
                   **{f"template/{name}": value
                      for name, value in _modelfile.model_fields(self.model, None).items()}}
        for k, key in enumerate(members.models):
            model = self._model_of(key, members)
            entries.update((f"member{k}/{name}", value)
                           for name, value in _modelfile.model_fields(model, model._fitted()).items())
        write_atomically(os.fspath(path), entries)

    @classmethod
    def load(cls, path, *, transform=None, progress=False, verbose=False) -> "ModelSet":
        """Read a set written by `save`.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        transform : dict of str to transform, optional
            The custom transforms of the variables, by name, as `Model.load`
            takes them (the same for the template and every member).
        progress : bool, default False
            The set's progress bar, as `ModelSet` takes it.
        verbose : bool, default False
            As `Model` takes it, for the template and every member.

        Returns
        -------
        ModelSet
            Its members' forecasts, densities and scores are those of the set
            that was saved.

        Raises
        ------
        ValueError
            If the file is not a set file (a Model's file or a fit file is
            named as one, with the call that reads it), is written in a
            newer format, lacks an entry or holds a malformed one, or a
            custom transform is missing or given for a variable without one.
        OSError
            If the file cannot be read.

        Examples
        --------
        >>> stations.save("stations.npz")
        >>> again = ModelSet.load("stations.npz")
        >>> list(again), again.by
        (['north', 'south'], 'station')
        >>> again.log_density(days, "rain").equals(stations.log_density(days, "rain"))
        True
        """
        path = os.fspath(path)
        custom = dict(transform or {})
        entries = _modelfile.read_archive(path, path, kind="set")
        _modelfile.refuse_other_kind(entries, path, "set")
        try:
            version = entries["modelset_format_version"]
            if version.shape != () or version.dtype.kind not in "iu":
                raise ValueError("malformed entry 'modelset_format_version'")
            if int(version) > SET_FORMAT_VERSION:
                raise ValueError(f"written in format version {int(version)} by a newer drelmodel; "
                                 f"this version reads versions up to {SET_FORMAT_VERSION}")
            names = [str(name) for name in entries["by"]]
            by = names if bool(entries["by_is_list"]) else names[0]
            keys = [decoded_key(text) for text in json.loads(str(entries["keys"]))]
            error_keys = [decoded_key(text) for text in json.loads(str(entries["error_keys"]))]
            messages = [str(message) for message in entries["error_messages"]]
        except KeyError as exc:
            raise ValueError(f"{path}: missing entry {exc}") from None
        except (IndexError, TypeError, ValueError) as exc:
            raise ValueError(f"{path}: malformed entry ({exc})") from None
        if len(error_keys) != len(messages):
            raise ValueError(f"{path}: {len(error_keys)} error keys but {len(messages)} messages")
        template = _modelfile.model_from_fields(Model, _prefixed(entries, "template/"), f"{path}, template",
                                                custom, False, verbose, "ModelSet.load")
        models = cls(template, by, progress=progress)
        members = {key: _modelfile.model_from_fields(Model, _prefixed(entries, f"member{k}/"),
                                                     f"{path}, group {key!r}", custom, False, verbose,
                                                     "ModelSet.load")
                   for k, key in enumerate(keys)}
        models._members = _Members(members, dict(zip(error_keys, messages)))
        return models

    # -- helpers ---------------------------------------------------------------------------

    def _model_of(self, key, members: Optional[_Members] = None) -> Model:
        """The member of `key` as a Model: one fitted on another process is
        rebuilt from its kept samples (the template's settings, the key's
        seed) the first time it is asked for, and kept."""
        members = members or self._members
        entry = members.models[key]
        if isinstance(entry, Samples):
            entry = members.models[key] = entry.member(self.model, key)
        return entry

    def _traveller(self, members: _Members, key, executor):
        """How the member of `key` goes to a call's worker: to a thread of
        this process as its Model (rebuilt here once if need be); to
        another process as its kept samples, without a Model here."""
        entry = members.models[key]
        if isinstance(entry, Samples) and not _in_process(self._executor(executor)):
            return entry
        return Member(self._model_of(key, members))

    def _convergence(self, members: _Members, executor, chunksize) -> np.ndarray:
        """(member, [largest r_hat, smallest bulk ESS, smallest tail ESS]) of
        the fitted members, in their order."""
        rows = self._routed(convergence_of, None, [(key, *kept_samples(entry))
                                                   for key, entry in members.models.items()], executor, chunksize)
        return np.reshape(rows, (-1, 3))

    def _warn_unconverged(self, thresholds: Thresholds, executor, chunksize) -> None:
        """A fit's one warning of its members that missed `thresholds`."""
        if self._members.models and thresholds.checked():
            message = thresholds.set_warning(self._convergence(self._members, executor, chunksize))
            if message:
                warnings.warn(message, UserWarning, stacklevel=3)

    def _fitted(self) -> _Members:
        """The current members, taken once by each call."""
        members = self._members
        if not members.models:
            raise RuntimeError("the set has no models: call fit(data) first")
        return members

    def _executor(self, executor):
        """The executor of a call: the one given, else the set's."""
        return checked_executor(executor) if executor is not None else self.executor

    def _routed(self, work, shared, items: List, executor, chunksize, cases: float = 1.0,
                whole: bool = False) -> List:
        """`work(shared, item)` of each member's item (`cases` cases a member
        on average), in batches on the call's executor, in the items' order;
        the first failure raised with its key."""
        executor = self._executor(executor)
        chunksize = checked_chunksize(chunksize)
        if not items:
            return []
        first = self._model_of(next(iter(self._members.models)))
        each = CALL_SECONDS + DRAW_SECONDS * first.chains * (first.chain_length - 2 * first.burn_in) * cases * len(
            first.names)
        size = chunksize or batch_size(len(items), each, workers_of(executor))
        return _batches_on(executor, self.executor, work, shared, items, size, whole=whole,
                           done=_Failures("raise", lambda item: item[0], False, len(items)))

    def __getstate__(self):
        # An executor holds threads, processes or a connection, which do
        # not pickle and would not outlive this process: a copy has none.
        return {**self.__dict__, "executor": None}

    def __repr__(self):
        members = self._members
        failed = f", {len(members.errors)} failed" if members.errors else ""
        return (f"ModelSet(by {self.by!r}: {len(members.models)} models{failed}; "
                f"template {self.model!r})")


def _limits_per_value(members: _Members) -> tuple:
    """The variables that some member was fitted with limits per value."""
    names = [name for entry in members.models.values()
             for name in (entry.limits_per_value if isinstance(entry, Samples) else entry._fitted().limits_per_value)]
    return tuple(dict.fromkeys(names))


def _batches_on(executor, default, work, shared, items, size: int, **options) -> List:
    """`run_batches` of the items on `executor`; an executor that takes no
    new work is named as the set's `default` (the same object) or as the
    call's ``executor=`` argument, with how to give a running one."""
    try:
        return run_batches(work, shared, items, size, executor, **options)
    except ExecutorClosed as error:
        which = ("the set's executor (ms.executor)" if executor is default
                 else "the executor given as executor=")
        raise RuntimeError(f"{which} takes no new work ({error}): it was shut down, as a `with` block does "
                           "at its end. Give the call a running executor (executor=...), or set the set's "
                           "default (ms.executor = ...; None makes a thread pool for each call)") from error


def _in_process(executor) -> bool:
    """Whether `executor` runs its tasks on threads of this process (None:
    the thread pool a call makes)."""
    return executor is None or isinstance(executor, ThreadPoolExecutor)


def _fit_seconds(template: Model, periods: float, variables: int) -> float:
    """The estimated seconds of one member's fit."""
    return FIT_SECONDS * template.chains * template.chain_length * max(periods, 1) * max(variables, 1)


def _scoring(template: Model, target, seed, bins, thresholds, log_score, draws) -> Scoring:
    """The settings of a set's verification (or backtest), checked once for
    all members (`draws` against the draws a case of the template has)."""
    thinned_draws(template.chains * (template.chain_length - 2 * template.burn_in), draws)
    return Scoring(template, target if isinstance(target, str) else list(target), draw_seed_sequence(seed),
                   checked_count("bins", bins), _thresholds_of(thresholds, _target_list(target)), bool(log_score),
                   None if draws is None else int(draws))


def _target_list(target) -> List[str]:
    """The targets of a verification as a list, one or several."""
    return [target] if isinstance(target, str) else list(target)


def _prefixed(entries: Dict[str, np.ndarray], prefix: str) -> Dict[str, np.ndarray]:
    """The entries under `prefix`, the prefix taken off their names."""
    return {name[len(prefix):]: value for name, value in entries.items() if name.startswith(prefix)}
