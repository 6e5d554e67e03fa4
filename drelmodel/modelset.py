"""Many Models at once: one per group of a long table, or one per forecast
date on a rolling training window, fitted on any executor.

A `ModelSet` holds one fitted `Model` per key. Every member has the settings
of one unfitted template Model and a seed of its own, derived from the
template's seed and the member's key alone, so that a member's chains never
depend on the executor, the number of workers, the order of the groups or
which other groups are present. Forecasts, densities and scores route each
case to the member of its key.
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from concurrent.futures import Executor, ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from drelmodel import _modelfile
from drelmodel._chains import call_stop, chains_in_calling_thread, draw_seed_sequence, stoppable_call
from drelmodel._keys import decoded_key, encoded_key, key_seed, plain_key_part
from drelmodel.fitio import write_atomically
from drelmodel.model import Model
from drelmodel.verification import Verification

__all__ = ["ModelSet", "SetVerification", "SET_FORMAT_VERSION"]

# The version of the file ModelSet.save writes.
SET_FORMAT_VERSION = 1

_ERROR_MODES = ("raise", "collect")

# -- fitting on an executor ---------------------------------------------------------------

def _template_settings(model: Model, **changes) -> Dict[str, Any]:
    """The keyword arguments that make a Model of `model`'s settings."""
    settings = dict(left=model.left, right=model.right, transform=model.transform,
                    burn_in=model.burn_in, chain_length=model.chain_length, chains=model.chains,
                    seed=model.seed, wishart=model.wishart, censored_moves=model.censored_moves,
                    verbose=model.verbose)
    settings.update(changes)
    return settings


def _fit_member(template: Model, seed: np.random.SeedSequence, frame, call: str) -> Model:
    """A member: a Model of the template's settings and the member's seed,
    fitted to its rows, its chains in turn in this thread (the set spreads
    the members over the workers), stopping once the set's call is stopped.
    Module-level, so that process pools and Dask can pickle it."""
    with chains_in_calling_thread(call_stop(call)):
        return Model(**_template_settings(template, seed=seed)).fit(frame)


def _draw_seed(sequence: Optional[np.random.SeedSequence], key) -> Optional[np.random.SeedSequence]:
    """The seed of the draws of `key`'s member under the call's seed sequence
    (None stays None)."""
    if sequence is None:
        return None
    return key_seed(sequence.entropy, key, sequence.spawn_key)


def _error_with_key(error: BaseException, key) -> BaseException:
    """The error of a member, its key at the head of its message, of the
    error's own type where that type is made from a message."""
    message = f"group {key!r}: {error}"
    try:
        return type(error)(message)
    except Exception:  # noqa: BLE001 - a type that takes other arguments
        return RuntimeError(f"{message} ({type(error).__name__})")


@dataclass(frozen=True)
class _Members:
    """The fitted members and the messages of the keys that failed; a fit
    replaces them together in one assignment."""

    models: Dict[Any, Model] = field(default_factory=dict)
    errors: Dict[Any, str] = field(default_factory=dict)


# -- the set ------------------------------------------------------------------------------


class ModelSet(Mapping):
    """One `Model` per group of a long table (per station and month, say),
    fitted on threads, a process pool or a Dask cluster, used as one object.

    A ModelSet is a mapping from each group's key to its fitted Model:
    ``len(ms)``, ``key in ms``, ``for key in ms``, ``ms[key]``. Forecasts,
    log densities and scores take a table of cases with the `by` columns and
    route each case to its group's Model; the members run one after another
    in the calling thread, each running its chains in turn.

    Every member has the settings of the template `model` and a seed of its
    own, derived from the template's seed entropy (``model.seed``) and the
    group's key alone (see `group_seed`), so a member's fit is the same bit
    for bit whatever the executor, the number of workers, the order of the
    groups or the other groups present.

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
    progress : bool, default False
        Show one progress bar (tqdm) over all groups while fitting.

    Attributes
    ----------
    model : Model
        The template.
    by : str or tuple of str
        The key's column, or columns.
    errors : dict
        After a fit with ``errors="collect"``, the message of each group
        that failed, by key; empty otherwise.

    Raises
    ------
    TypeError
        If `model` is not a Model or `by` is neither a name nor a list of
        names.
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

    def __init__(self, model, by, *, progress=False):
        if not isinstance(model, Model):
            raise TypeError(f"model must be an unfitted Model, the template of the set's settings, "
                            f"got {type(model).__name__}")
        if model._fit is not None:
            raise ValueError("model is the template of the set's settings: give an unfitted Model")
        if isinstance(by, str):
            names: Tuple[str, ...] = (by,)
        elif isinstance(by, (list, tuple)) and all(isinstance(name, str) for name in by):
            if not by:
                raise ValueError("by must name at least one column")
            names = tuple(by)
            by = tuple(by)
        else:
            raise TypeError(f"by must be a column name or a list of names, got {by!r}")
        self.model = model
        self.by = by
        self.progress = bool(progress)
        self._names = names
        self._tuple_keys = not isinstance(by, str)
        self._members = _Members()

    # -- the mapping ---------------------------------------------------------------------

    def __getitem__(self, key) -> Model:
        models = self._members.models
        plain = self._plain_key(key)
        if plain not in models:
            raise KeyError(f"no model for group {key!r}")
        return models[plain]

    def __iter__(self) -> Iterator:
        return iter(list(self._members.models))

    def __len__(self) -> int:
        return len(self._members.models)

    def __contains__(self, key) -> bool:
        try:
            return self._plain_key(key) in self._members.models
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
        return key_seed(self.model.seed, self._plain_key(key))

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
            The seed given to `forecast`, `verify` or `climatology`.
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
        return _draw_seed(draw_seed_sequence(seed), self._plain_key(key))

    # -- fitting -------------------------------------------------------------------------

    def fit(self, data, *, executor=None, errors="raise") -> "ModelSet":
        """Fit one Model per group of a long table.

        The rows of each key (the values of the `by` columns) are one
        group; every column other than the `by` columns is a variable, read
        as `Model.fit` reads a DataFrame. A member runs its chains one
        after another on its worker; the groups are spread over the
        workers. The set's members are replaced in one step when the fit
        ends: a fit that raises, or is interrupted, leaves the set as it was.

        Ctrl-C stops the fit: the groups not started are cancelled and, on
        threads of this process, the running ones stop within a fraction of
        a second (on a process pool or a Dask cluster a running member
        finishes on its worker, and its result is dropped).

        Parameters
        ----------
        data : pandas.DataFrame
            The `by` columns (or index levels) and the variables, one row per
            period and group.
        executor : concurrent.futures.Executor, optional
            A thread or process pool, or a Dask ``client.get_executor()``;
            used, not shut down. By default a thread pool of one thread per
            core, made for the call. Members and the template cross to other
            processes by pickling, so a custom transform must pickle there.
        errors : {"raise", "collect"}, default "raise"
            "raise": the first group that fails stops the others (those not
            started are cancelled, those running on threads of this process
            stop) and its error is raised, of the same type, with the
            group's key at the head of the message. "collect": every other
            group is fitted and each failure's message kept in `errors`.

        Returns
        -------
        ModelSet
            The set itself, fitted.

        Raises
        ------
        TypeError
            If `data` is not a DataFrame, or a key holds a value that is not
            str, int, float, bool or Timestamp.
        ValueError
            If `errors` is neither "raise" nor "collect", `data` lacks a
            `by` column, or a `by` value is missing (NaN).
        Exception
            With ``errors="raise"``, the first group's error, as
            `Model.fit` raises it, with the key in its message.

        Examples
        --------
        A station whose forecasts were never recorded fails alone:

        >>> broken = days.copy()
        >>> broken.loc[broken.station == "south", "fc"] = np.nan
        >>> partial = ModelSet(template, by="station").fit(broken, errors="collect")
        >>> list(partial), partial.errors
        (['north'], {'south': "ValueError: variable 'fc' has no usable value: every period is missing"})
        """
        import pandas as pd

        if not isinstance(data, pd.DataFrame):
            raise TypeError(f"data must be a DataFrame with the columns {', '.join(self._names)}, "
                            f"got {type(data).__name__}")
        _check_error_mode(errors)
        variables = self._without_keys(data)
        jobs = [(key, variables.iloc[rows]) for key, rows in self._rows_by_key(data)]
        self._members = self._fit_all(jobs, {}, executor, errors)
        return self

    @classmethod
    def rolling(cls, model, data, *, window, dates=None, by=None, executor=None, errors="raise",
                progress=False) -> "ModelSet":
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
            the variables and any `by` columns. Rows need not be in order.
        window : int or str or pandas.DateOffset or pandas.Timedelta
            Rows before each date (an int of at least 1) or a span of time
            before it (a pandas offset, for a DatetimeIndex).
        dates : sequence, optional
            The forecast dates, values of the time index's kind. By default
            every value of the index that has a full window before it: at
            least `window` rows, or a first period at or before date -
            `window`.
        by : str or list of str, optional
            Columns whose groups get windows of their own.
        executor : concurrent.futures.Executor, optional
            As `fit` takes it.
        errors : {"raise", "collect"}, default "raise"
            As `fit` takes it.
        progress : bool, default False
            Show one progress bar over all dates.

        Returns
        -------
        ModelSet
            Keyed by date (or by (group..., date)); its `by` is the time
            index's name (or the `by` names and that name).

        Raises
        ------
        TypeError
            If `model` is not a Model, `data` not a DataFrame, or `window`
            neither an integer nor an offset.
        ValueError
            If the time index has no name, `window` is less than 1, an
            offset is given for an index that is not a DatetimeIndex, or as
            `fit` raises.
        Exception
            With ``errors="raise"``, the first failing date's error.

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
        import pandas as pd

        if not isinstance(data, pd.DataFrame):
            raise TypeError(f"data must be a DataFrame indexed by time, got {type(data).__name__}")
        time = data.index.name
        if time is None or data.index.nlevels != 1:
            raise ValueError("data's time index needs a name (data.index.name = 'date'): "
                             "a rolling set is keyed by it")
        groups = [] if by is None else [by] if isinstance(by, str) else list(by)
        span = _window_span(window, data.index)
        _check_error_mode(errors)
        models = cls(model, time if by is None else [*groups, time], progress=progress)
        if groups:
            rows_by_group = ModelSet(model, groups)._rows_by_key(data)
        else:
            rows_by_group = [((), np.arange(len(data)))]
        variables = data.drop(columns=groups)
        jobs, failures = [], {}
        for group, rows in rows_by_group:
            history = variables.iloc[rows].sort_index(kind="stable")
            for date, window_rows in _windows(history, span, dates):
                key = plain_key_part(date) if by is None else (*group, plain_key_part(date))
                if isinstance(window_rows, Exception):
                    failures[key] = window_rows
                else:
                    jobs.append((key, window_rows))
        models._members = models._fit_all(jobs, failures, executor, errors)
        return models

    def _fit_all(self, jobs, failures: Dict[Any, Exception], executor: Optional[Executor],
                 errors: str) -> _Members:
        """The members fitted to `jobs` (key, frame) on `executor`, with the
        failures found before fitting; under "raise", the first failure
        stops the rest and is raised with its key."""
        if failures and errors == "raise":
            key, error = next(iter(failures.items()))
            raise _error_with_key(error, key)
        messages = {key: f"{type(error).__name__}: {error}" for key, error in failures.items()}
        if not jobs:
            return _Members({}, messages)
        own = executor is None
        if own:
            executor = ThreadPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1),
                                          thread_name_prefix="drelmodel-set")
        futures = {}
        try:
            with stoppable_call(futures) as call:
                for key, frame in jobs:
                    futures[executor.submit(_fit_member, self.model, key_seed(self.model.seed, key),
                                            frame, call)] = key
                models = self._collect(futures, messages, errors)
        finally:
            if own:
                executor.shutdown(wait=True, cancel_futures=True)
        order = {key: k for k, (key, _) in enumerate(jobs)}
        return _Members(dict(sorted(models.items(), key=lambda item: order[item[0]])), messages)

    def _collect(self, futures, messages: Dict[Any, str], errors: str) -> Dict[Any, Model]:
        """The members of the futures as they complete; a failure raises
        (under "raise") or joins `messages`."""
        models = {}
        with _group_bar(self.progress, len(futures)) as bar:
            for future in as_completed(futures):
                key = futures[future]
                try:
                    models[key] = future.result()
                except Exception as error:  # noqa: BLE001 - kept or raised with its key
                    if errors == "raise":
                        raise _error_with_key(error, key) from error
                    messages[key] = f"{type(error).__name__}: {error}"
                if bar is not None:
                    bar.update(1)
        return models

    # -- routing cases ---------------------------------------------------------------------

    def forecast(self, cases, *, latent=False, seed=None):
        """Forecast draws for many cases, each by its group's Model.

        Parameters
        ----------
        cases : pandas.DataFrame
            The `by` columns (or index levels) and variables of the model, as
            `Model.forecast` takes them.
        latent : bool, default False
            As `Model.forecast` takes it.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each member draws as `Model.forecast` without a
            seed. A non-negative int (or a SeedSequence): the member of
            each key draws with a seed of its own, ``draw_seed(seed, key)``,
            so groups never share a stream; a case's draws then depend on
            the seed, its key and its position among its group's cases in
            the call alone, whatever was called before.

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
            If `cases` is not a DataFrame, lacks a `by` column or holds a
            missing key, `seed` is not a non-negative integer or a
            SeedSequence, or as `Model.forecast` raises them.

        Examples
        --------
        >>> today = pd.DataFrame({"station": ["south", "north", "south"], "fc": [0.3, -1.0, 2.0]})
        >>> fc = stations.forecast(today)
        >>> fc.dims, fc.shape, list(fc.station.values)
        (('case', 'draw', 'variable'), (3, 800, 2), ['south', 'north', 'south'])
        """
        import xarray as xr

        members = self._fitted()
        sequence = draw_seed_sequence(seed)
        variables, groups = self._route(members, cases)
        draws, names = None, None
        with chains_in_calling_thread():
            for key, rows in groups:
                part = members.models[key].forecast(variables.iloc[rows], latent=latent,
                                                    seed=_draw_seed(sequence, key))
                if draws is None:
                    draws = np.empty((len(variables),) + part.shape[1:])
                    names = list(part["variable"].values)
                draws[rows] = part.to_numpy()
        if draws is None:
            first = next(iter(members.models.values()))
            names = list(first.names)
            draws = np.empty((0, first.chains * (first.chain_length - 2 * first.burn_in), len(names)))
        return xr.DataArray(draws, dims=("case", "draw", "variable"),
                            coords={"case": variables.index.rename("case"), "variable": names,
                                    **self._key_coordinates(cases)},
                            name="forecast")

    def log_density(self, data, target: str):
        """Per case, the log predictive density of `target` by its group's Model.

        Parameters
        ----------
        data : pandas.DataFrame
            The `by` columns and the variables, as `Model.log_density` takes
            them.
        target : str
            The variable whose density is taken.

        Returns
        -------
        pandas.Series of float
            In the cases' order and index, named `target`.

        Raises
        ------
        KeyError, RuntimeError, TypeError, ValueError
            As `forecast` raises them, or `Model.log_density`.
        """
        import pandas as pd

        members = self._fitted()
        variables, groups = self._route(members, data)
        out = np.full(len(variables), np.nan)
        with chains_in_calling_thread():
            for key, rows in groups:
                out[rows] = members.models[key].log_density(variables.iloc[rows], target).to_numpy()
        return pd.Series(out, index=variables.index, name=target)

    def verify(self, data, target: str, *, seed=None, bins=10) -> "SetVerification":
        """Score each case's forecast of `target` by its group's Model.

        Each group's cases are scored by `Model.verify` of its member; the
        scores are put back in the cases' order and summarised overall and
        per group.

        Parameters
        ----------
        data : pandas.DataFrame
            The `by` columns, the observed `target` and the variables to
            condition on.
        target : str
            The variable to forecast and score.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each member draws as `Model.verify` without a
            seed. A non-negative int (or a SeedSequence): the member of
            each key is verified with a seed of its own,
            ``draw_seed(seed, key)``, which seeds its forecasts, climatology
            and PIT uniforms as `Model.verify` takes it.
        bins : int, default 10
            The number of equal bins of the PIT histogram.

        Returns
        -------
        SetVerification
            The scores per case, the draws and the PIT histogram of all
            cases, as `Model.verify` gives them for one model, and
            ``groups``, the summary of each group.

        Raises
        ------
        KeyError, RuntimeError, TypeError, ValueError
            As `forecast` raises them, or `Model.verify`.

        Examples
        --------
        >>> result = stations.verify(days, "rain")
        >>> list(result.groups.columns)
        ['cases', 'crps', 'crps_climatology', 'crps_skill', 'log_score']
        >>> list(result.groups.index)
        ['north', 'south']
        """
        import pandas as pd
        import xarray as xr

        members = self._fitted()
        sequence = draw_seed_sequence(seed)
        variables, groups = self._route(members, data)
        if not groups:
            raise ValueError("there are no cases to verify")
        scores = draws = histogram = columns = None
        rows_of_groups = []
        with chains_in_calling_thread():
            for key, rows in groups:
                part = members.models[key].verify(variables.iloc[rows], target,
                                                  seed=_draw_seed(sequence, key), bins=bins)
                if scores is None:
                    columns = part.scores.columns
                    scores = np.full((len(variables), len(columns)), np.nan)
                    draws = np.empty((len(variables), part.forecasts.sizes["draw"]))
                    histogram = part.pit_histogram * 0
                scores[rows] = part.scores.to_numpy()
                draws[rows] = part.forecasts.to_numpy()
                histogram = histogram + part.pit_histogram
                rows_of_groups.append((int(part.scores["crps"].notna().sum()), part.crps,
                                       part.crps_climatology, part.crps_skill, part.log_score))
        forecasts = xr.DataArray(draws, dims=("case", "draw"),
                                 coords={"case": variables.index.rename("case"),
                                         **self._key_coordinates(data)}, name=target)
        summary = pd.DataFrame(rows_of_groups, index=self._key_index([key for key, _ in groups]),
                               columns=["cases", "crps", "crps_climatology", "crps_skill", "log_score"])
        scores = pd.DataFrame(scores, index=variables.index, columns=columns)
        return SetVerification(target, scores, forecasts, histogram, groups=summary)

    def climatology(self, *, latent=False, seed=None):
        """Unconditional draws of every variable from each member.

        Parameters
        ----------
        latent : bool, default False
            As `Model.climatology` takes it.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each member draws as `Model.climatology`
            without a seed. A non-negative int (or a SeedSequence): the
            member of each key draws with ``draw_seed(seed, key)``.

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
            If `seed` is not a non-negative integer or a SeedSequence.
        """
        import xarray as xr

        members = self._fitted()
        sequence = draw_seed_sequence(seed)
        with chains_in_calling_thread():
            parts = [model.climatology(latent=latent, seed=_draw_seed(sequence, key))
                     for key, model in members.models.items()]
        index = self._key_index(list(members.models))
        coords = (xr.Coordinates.from_pandas_multiindex(index, "group") if self._tuple_keys
                  else {"group": index.rename("group")})
        out = xr.concat(parts, dim="group").assign_coords(coords)
        return out.rename("climatology")

    def summary(self, **kwargs):
        """Every member's summary in one table.

        Parameters
        ----------
        **kwargs
            Passed on to each member's `Model.summary` (``arviz.summary``).

        Returns
        -------
        pandas.DataFrame
            Indexed by the key (one level per `by` name) and the parameter.

        Raises
        ------
        RuntimeError
            If the set has no models.
        ImportError
            If arviz is not installed.
        """
        import pandas as pd

        members = self._fitted()
        return pd.concat([model.summary(**kwargs) for model in members.models.values()],
                         keys=list(members.models), names=[*self._names, "parameter"])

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
                   "by": np.array(self._names, dtype=str), "by_is_list": np.bool_(self._tuple_keys),
                   "keys": np.array(json.dumps([encoded_key(key) for key in members.models])),
                   "error_keys": np.array(json.dumps([encoded_key(key) for key in members.errors])),
                   "error_messages": np.array(list(members.errors.values()), dtype=str),
                   **{f"template/{name}": value
                      for name, value in _modelfile.model_fields(self.model, None).items()}}
        for k, model in enumerate(members.models.values()):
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

    def _fitted(self) -> _Members:
        """The current members, taken once by each call."""
        members = self._members
        if not members.models:
            raise RuntimeError("the set has no models: call fit(data) first")
        return members

    def _plain_key(self, key):
        """`key` with plain Python components, checked against the shape of
        the set's keys."""
        if self._tuple_keys:
            if not isinstance(key, tuple) or len(key) != len(self._names):
                raise ValueError(f"a key of this set is a tuple of {len(self._names)} values "
                                 f"({', '.join(self._names)}), got {key!r}")
            plain = tuple(plain_key_part(k) for k in key)
        else:
            if isinstance(key, tuple):
                raise ValueError(f"a key of this set is one value of {self.by!r}, got {key!r}")
            plain = plain_key_part(key)
        encoded_key(plain)
        return plain

    def _key_columns(self, frame) -> List[np.ndarray]:
        """The values of each `by` name in `frame`: a column, or else an
        index level of that name. ValueError for a name that is neither, or
        a missing value."""
        import pandas as pd

        columns = []
        for name in self._names:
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

    def _rows_by_key(self, frame) -> List[Tuple[Any, np.ndarray]]:
        """(key, positions of its rows) of each key of `frame`, in the order
        of their first rows."""
        import pandas as pd

        columns = self._key_columns(frame)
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
            key = parts if self._tuple_keys else parts[0]
            encoded_key(key)
            out.append((key, rows))
        return out

    def _without_keys(self, frame):
        """`frame` without its `by` columns: the variables."""
        return frame.drop(columns=[name for name in self._names if name in frame.columns])

    def _route(self, members: _Members, cases) -> Tuple[Any, List[Tuple[Any, np.ndarray]]]:
        """The cases' variables and the rows of each key; KeyError naming
        the first key that has no model."""
        import pandas as pd

        if not isinstance(cases, pd.DataFrame):
            raise TypeError(f"cases must be a DataFrame with the columns {', '.join(self._names)}, "
                            f"got {type(cases).__name__}")
        groups = self._rows_by_key(cases)
        for key, _ in groups:
            if key not in members.models:
                raise KeyError(f"no model for group {key!r}")
        return self._without_keys(cases), groups

    def _key_coordinates(self, frame) -> Dict[str, Tuple[str, np.ndarray]]:
        """The `by` values of `frame` as coordinates along ``case``."""
        return {name: ("case", values) for name, values in zip(self._names, self._key_columns(frame))}

    def _key_index(self, keys: Sequence):
        """The keys as a pandas index named by `by` (a MultiIndex for tuples)."""
        import pandas as pd

        if self._tuple_keys:
            return pd.MultiIndex.from_tuples(keys, names=list(self._names))
        return pd.Index(keys, name=self._names[0])

    def __repr__(self):
        members = self._members
        failed = f", {len(members.errors)} failed" if members.errors else ""
        return (f"ModelSet(by {self.by!r}: {len(members.models)} models{failed}; "
                f"template {self.model!r})")


# -- rolling windows ------------------------------------------------------------------------


def _window_span(window, index):
    """An integer window as it is, an offset as a pandas DateOffset."""
    import pandas as pd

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
    return offset


def _default_dates(index, span):
    """The values of a sorted time index with a full window before them."""
    dates = index.unique()
    if isinstance(span, int):
        return dates[index.searchsorted(dates, side="left") >= span]
    return dates[dates - span >= index[0]] if len(index) else dates


def _windows(history, span, dates) -> Iterator[Tuple[Any, Any]]:
    """(date, its window's rows of `history`, sorted by time) for each
    date, or (date, ValueError) where an integer window is not full."""
    import pandas as pd

    index = history.index
    chosen = _default_dates(index, span) if dates is None else pd.Index(dates)
    if isinstance(index, pd.DatetimeIndex):
        chosen = pd.DatetimeIndex(chosen)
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


def _check_error_mode(errors) -> None:
    if errors not in _ERROR_MODES:
        raise ValueError(f"errors must be one of {_ERROR_MODES}, got {errors!r}")


def _group_bar(enabled: bool, total: int):
    """A tqdm bar over `total` groups, or a context giving None."""
    from contextlib import nullcontext

    if not enabled:
        return nullcontext(None)
    from tqdm.auto import tqdm
    return tqdm(total=total, unit="group")


# -- the file ------------------------------------------------------------------------------


def _prefixed(entries: Dict[str, np.ndarray], prefix: str) -> Dict[str, np.ndarray]:
    """The entries under `prefix`, the prefix taken off their names."""
    return {name[len(prefix):]: value for name, value in entries.items() if name.startswith(prefix)}


@dataclass
class SetVerification(Verification):
    """Scores of a set's forecasts of one variable, as `ModelSet.verify`
    returns them: those of all cases, as `Verification` holds them for one
    model, and a summary per group.

    Attributes
    ----------
    groups : pandas.DataFrame
        Indexed by the key: the number of cases scored (``cases``), the mean
        CRPS of the forecasts (``crps``) and of the climatology
        (``crps_climatology``), the skill (``crps_skill``) and the mean log
        score (``log_score``) of each group.

    The other attributes are those of `Verification`, over all cases in the
    cases' order.
    """

    groups: "object" = None

    def __repr__(self):
        return f"{super().__repr__()}\n  groups                 {len(self.groups)} (per group in .groups)"
