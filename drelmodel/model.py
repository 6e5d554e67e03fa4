"""The forecaster's model: labelled data in, labelled forecasts out.

`Model` fits the joint normal model of several variables to a DataFrame (time
periods in rows, variables in columns) with several chains of `PyDREL` run in
parallel on threads, and forecasts, scores and summarises with labels:

    model = Model(left={"rain": 0.0}, transform={"rain": "sqrt"}, seed=1).fit(train)
    draws = model.forecast(test.drop(columns="rain"))    # xarray (case, draw, variable)
    print(model.verify(test, "rain"))                     # CRPS, skill, log score, PIT

Flags come from the data: NaN is missing, a value at or below its variable's
left threshold is left-censored, at or above its right threshold
right-censored. Each variable may have a transform (drelmodel.transforms);
the model is fitted on the transformed scale and every result comes back on
the scale of the data.

Every result is an exact composition of engine calls on the fitted chains: a
forecast is one `PyDREL.forecast` per case and chain, pooled over chains; a
log density is `PyDREL.calc_densities` on each chain (on a model reduced to
the variables present where some are missing), pooled over chains as the log
of the mean density over all samples.
"""

from __future__ import annotations

import os
import threading
import zipfile
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from drelmodel._conventions import INT32, MODEL_FORMAT_VERSION, checked_names, unpack_covariances
from drelmodel.fitio import load_fit, write_atomically
from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, WISHART_DRAWS, PyDREL
from drelmodel.transforms import Transform, as_transform, describe, named_transform

__all__ = ["Model", "Verification", "MODEL_FORMAT_VERSION"]

_FLAG_CODES = (OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED)


# -- the engine, one chain at a time -------------------------------------------------

def _new_engine(num_vars: int, burn_in: int, chain_length: int, seed: int,
                wishart: str, verbose: bool) -> PyDREL:
    """One chain's engine, its visiting order seeded from `seed` too."""
    return PyDREL(num_vars, burn_in, chain_length, seed, reproducible=True, wishart=wishart,
                  verbose=verbose)


def _fit_chain(engine: PyDREL, obs, cm, left, right, report: Callable[[int, int], None]) -> None:
    """Runs one chain; `report(sweeps done, sweeps in all)` follows its progress
    (and stops the chain by raising)."""
    engine.sample(obs, cm, left, right, progress=report)


def _seed_of_chains(seed, chains: int) -> Tuple[object, List[int]]:
    """The seed's entropy (so that seed=None can be repeated) and one
    non-negative 32-bit engine seed per chain, from numpy's SeedSequence."""
    sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
    states = [int(child.generate_state(1, np.uint32)[0]) & INT32.max
              for child in sequence.spawn(chains)]
    return sequence.entropy, states


class _Interrupted(Exception):
    """Raised in a worker's progress report to stop its chain early."""


# -- variables: names, thresholds, transforms ----------------------------------------

@dataclass(frozen=True)
class _Variables:
    """The variables of a fitted model and the two scales they live on.

    left/right are the thresholds on the data scale (-inf/inf where none),
    left_z/right_z the same thresholds on the model scale.
    """

    names: Tuple[str, ...]
    transforms: Tuple[Transform, ...]
    left: np.ndarray
    right: np.ndarray
    left_z: np.ndarray
    right_z: np.ndarray

    @classmethod
    def build(cls, names, left: Dict, right: Dict, transforms: Dict) -> "_Variables":
        for what, mapping in (("left threshold", left), ("right threshold", right),
                              ("transform", transforms)):
            unknown = [key for key in mapping if key not in names]
            if unknown:
                raise ValueError(f"{what} given for {', '.join(map(repr, unknown))}, which is not "
                                 f"a variable of the data ({', '.join(map(repr, names))})")
        lo = np.array([left.get(name, -np.inf) for name in names], dtype=np.float64)
        hi = np.array([right.get(name, np.inf) for name in names], dtype=np.float64)
        for v, name in enumerate(names):
            if not lo[v] < hi[v]:
                raise ValueError(f"the thresholds of {name!r} leave no room between them: "
                                 f"left {lo[v]}, right {hi[v]}")
        chosen = tuple(transforms.get(name, named_transform("identity")) for name in names)
        lo_z = np.array([_threshold_on_model_scale(t, c, name, "left")
                         for t, c, name in zip(chosen, lo, names)])
        hi_z = np.array([_threshold_on_model_scale(t, c, name, "right")
                         for t, c, name in zip(chosen, hi, names)])
        return cls(tuple(names), chosen, lo, hi, lo_z, hi_z)

    def flags(self, values: np.ndarray) -> np.ndarray:
        """The flag of each value (periods x variables): NaN missing, at or
        beyond a threshold censored on that side, otherwise observed."""
        codes = np.full(values.shape, OBSERVED, dtype=np.int32)
        codes[values <= self.left] = LEFTCENSORED
        codes[values >= self.right] = RIGHTCENSORED
        codes[np.isnan(values)] = MISSING
        return codes

    def to_model_scale(self, values: np.ndarray, codes: np.ndarray, index) -> np.ndarray:
        """The values on the model scale: observed ones transformed, censored
        ones at their threshold (the engine's starting value), missing NaN.
        ValueError naming variable and period for an observed value that the
        transform cannot take."""
        z = np.full(values.shape, np.nan)
        for v, transform in enumerate(self.transforms):
            observed = codes[:, v] == OBSERVED
            z[observed, v] = transform.forward(values[observed, v])
            bad = np.flatnonzero(observed & ~np.isfinite(z[:, v]))
            if bad.size:
                raise ValueError(f"variable {self.names[v]!r}, period {index[bad[0]]!r}: the value "
                                 f"{values[bad[0], v]!r} lies outside the domain of its transform "
                                 f"{transform!r}")
            z[codes[:, v] == LEFTCENSORED, v] = self.left_z[v]
            z[codes[:, v] == RIGHTCENSORED, v] = self.right_z[v]
        return z

    def to_data_scale(self, z: np.ndarray, latent: bool, variables=None) -> np.ndarray:
        """Draws (..., variable) from the model scale to the data scale; unless
        `latent`, a draw beyond a threshold is reported at the threshold, as
        it would have been observed. `variables` selects the indices of the
        last axis (default all)."""
        variables = range(len(self.names)) if variables is None else variables
        out = np.empty(z.shape)
        for k, v in enumerate(variables):
            draws = z[..., k]
            if not latent:
                draws = np.clip(draws, self.left_z[v], self.right_z[v])
            out[..., k] = self.transforms[v].inverse(draws)
        return out

    def reported(self, values: np.ndarray, codes: np.ndarray, v: int) -> np.ndarray:
        """Values of variable v as a forecast reports them: a censored value at its threshold."""
        return np.where(codes == LEFTCENSORED, self.left[v],
                        np.where(codes == RIGHTCENSORED, self.right[v], values))


def _threshold_on_model_scale(transform: Transform, threshold: float, name: str, side: str) -> float:
    if np.isinf(threshold):
        return threshold
    z = float(transform.forward(np.array([threshold]))[0])
    if not np.isfinite(z):
        raise ValueError(f"the {side} threshold {threshold} of {name!r} lies outside the domain "
                         f"of its transform {transform!r}")
    return z


def _threshold_map(name: str, mapping) -> Dict[str, float]:
    if mapping is None:
        return {}
    if not isinstance(mapping, dict):
        raise TypeError(f"{name} must map variable names to thresholds, got {type(mapping).__name__}")
    out = {}
    for key, value in mapping.items():
        try:
            out[key] = float(value)
        except (TypeError, ValueError):
            raise ValueError(f"the {name} threshold of {key!r} must be a real number, got {value!r}") from None
        if np.isnan(out[key]):
            raise ValueError(f"the {name} threshold of {key!r} is NaN")
    return out


# -- tables in --------------------------------------------------------------------------

@dataclass
class _Table:
    """Values (periods x variables, float64, a private copy), their labels."""

    values: np.ndarray
    index: object
    names: Tuple[str, ...]


def _read_table(data, names=None) -> _Table:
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
        columns = [_real_column(data.iloc[:, k], label) for k, label in enumerate(labels)]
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
    return _Table(np.ascontiguousarray(values, dtype=np.float64), index, labels)


def _real_column(column, label: str) -> np.ndarray:
    """A DataFrame column as a new float64 array, NA as NaN."""
    from pandas.api.types import is_bool_dtype, is_complex_dtype, is_numeric_dtype

    if not (is_numeric_dtype(column.dtype) or is_bool_dtype(column.dtype)) or is_complex_dtype(column.dtype):
        raise TypeError(f"variable {label!r} must hold real numbers, got dtype {column.dtype}")
    return column.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)


def _check_finite_or_nan(table: _Table) -> None:
    bad = np.argwhere(np.isinf(table.values))
    if bad.size:
        t, v = bad[0]
        raise ValueError(f"variable {table.names[v]!r}, period {table.index[t]!r}: the value "
                         f"{table.values[t, v]} is not finite (use NaN for a missing value)")


def _explicit_flags(flags, table: _Table, variables: _Variables) -> np.ndarray:
    """A frame (or array) of flag codes for `table`, checked: the four codes
    only, a value wherever one is flagged observed, a threshold wherever one
    is flagged censored."""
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
    if codes.dtype.kind not in "iu" or not np.isin(codes, _FLAG_CODES).all():
        raise ValueError("flags must hold the codes 1 (observed), 2 (left-censored), "
                         "3 (missing), 4 (right-censored)")
    codes = codes.astype(np.int32)
    for v, name in enumerate(table.names):
        for code, needs, what in ((OBSERVED, np.isnan(table.values[:, v]), "NaN but flagged observed"),
                                  (LEFTCENSORED, np.isinf(variables.left[v]),
                                   "flagged left-censored but the variable has no left threshold"),
                                  (RIGHTCENSORED, np.isinf(variables.right[v]),
                                   "flagged right-censored but the variable has no right threshold")):
            bad = np.flatnonzero((codes[:, v] == code) & needs)
            if bad.size:
                raise ValueError(f"variable {name!r}, period {table.index[bad[0]]!r}: {what}")
    return codes


# -- verification result ------------------------------------------------------------------

@dataclass
class Verification:
    """Scores of the forecasts of one variable against what was observed,
    as `Model.verify` returns them.

    Attributes
    ----------
    target : str
        The variable scored.
    scores : pandas.DataFrame
        One row per case, indexed like the cases, with the columns ``crps``
        (the CRPS of the forecast draws), ``crps_climatology`` (the CRPS of
        the climatology draws), ``log_score`` (minus the log predictive
        density, so that lower is better, as for the CRPS) and ``pit`` (the
        forecast distribution function at the observation, randomised
        between F(y-) and F(y) where the observation ties with draws, as at
        a threshold). NaN in every column where the observation is missing.
    forecasts : xarray.DataArray, dims (case, draw)
        The forecast draws of `target` on the data scale, pooled over chains.
    pit_histogram : pandas.Series of int
        Counts of the PIT values in equal bins of [0, 1], indexed by the bins.

    Means over the cases skip those without an observation.
    """

    target: str
    scores: "object"
    forecasts: "object"
    pit_histogram: "object"

    @property
    def crps(self) -> float:
        """The mean of ``scores["crps"]``, the forecasts' CRPS.

        Returns
        -------
        float
        """
        return float(self.scores["crps"].mean())

    @property
    def crps_climatology(self) -> float:
        """The mean of ``scores["crps_climatology"]``, the climatology's CRPS.

        Returns
        -------
        float
        """
        return float(self.scores["crps_climatology"].mean())

    @property
    def crps_skill(self) -> float:
        """The skill of the forecasts against the climatology.

        Returns
        -------
        float
            1 - `crps` / `crps_climatology`: 0 no better than the climatology,
            1 perfect, negative worse.
        """
        return 1.0 - self.crps / self.crps_climatology

    @property
    def log_score(self) -> float:
        """The mean of ``scores["log_score"]``, the forecasts' log score.

        Returns
        -------
        float
        """
        return float(self.scores["log_score"].mean())

    def __repr__(self):
        cases = int(self.scores["crps"].notna().sum())
        counts = " ".join(str(int(c)) for c in self.pit_histogram.to_numpy())
        return (f"Verification of {self.target!r} on {cases} cases\n"
                f"  mean CRPS              {self.crps:.4f}\n"
                f"  mean CRPS, climatology {self.crps_climatology:.4f}\n"
                f"  CRPS skill             {self.crps_skill:.4f}\n"
                f"  mean log score         {self.log_score:.4f}\n"
                f"  PIT histogram          {counts}")


# -- the model ---------------------------------------------------------------------------

class Model:
    """A joint normal model of named variables, fitted by several Gibbs chains.

    The data are a table of time periods (rows) by variables (columns) in
    which NaN is missing and a value at or beyond its variable's threshold
    is censored. A variable may be transformed to a scale on which it is
    closer to normal (rain through the square root, say): the model is
    fitted on that scale, and forecasts, climatology and log densities come
    back on the scale of the data. Each chain is one `PyDREL`; the chains
    run in parallel on threads and their samples are pooled.

    Parameters
    ----------
    left, right : dict of str to float, optional
        Per variable name, the threshold on the data scale at or below which
        (`left`) or at or above which (`right`) a value is censored.
        Forecasts report a draw beyond a threshold at the threshold.
    transform : dict of str to transform, optional
        Per variable name: "sqrt", "log" or ("log", offset), ("yeo-johnson",
        lambda), a `drelmodel.transforms.Transform`, or a pair (forward,
        inverse) of increasing functions (see
        `drelmodel.transforms.as_transform`). Variables without one are
        fitted as they are.
    burn_in : int, default 1000
        Sweeps of each chain before samples are kept.
    chain_length : int, default 3000
        Sweeps of each chain: chain_length - burn_in samples are kept, and
        forecasts and climatology draw chain_length - 2 burn_in values per
        chain.
    chains : int, default 4
        Independent chains, run in parallel on threads (up to one per core)
        and pooled.
    seed : None, int or numpy.random.SeedSequence, optional
        Each chain's seed, and the seed of its visiting order, is spawned
        from it through `numpy.random.SeedSequence`: the same seed gives the
        same fit and the same results. None takes fresh entropy from the
        system and keeps it in `seed`.
    wishart : {"bartlett", "normals"}, default "bartlett"
        How each chain draws its covariance matrices.
    progress : bool, default False
        Show one progress bar (tqdm) over the sweeps of all chains while
        fitting.
    verbose : bool, default False
        Let the engine print its console lines.

    Attributes
    ----------
    seed : int or sequence of int
        The entropy of the seed sequence the chains' seeds are spawned from.
    chain_seeds : list of int
        The 32-bit seed of each chain's engine.
    names : tuple of str
        The variables of the fit.
    engines : tuple of PyDREL
        The fitted engine of each chain.

    The other arguments are kept as attributes of the same names, thresholds
    as floats and transforms as `drelmodel.transforms.Transform`.

    Raises
    ------
    TypeError
        If `left`, `right` or `transform` is not a dict, or `burn_in`,
        `chain_length` or `chains` is not an integer.
    ValueError
        If a threshold is not a real number or is NaN, a transform is not
        one `drelmodel.transforms.as_transform` takes, 2 burn_in is not less
        than chain_length (or either lies outside 0 .. 2**31 - 1), `chains`
        is less than 1, or `wishart` is neither "bartlett" nor "normals".

    Examples
    --------
    Rain, 0 on dry days, beside a forecast of it:

    >>> import numpy as np, pandas as pd
    >>> rng = np.random.default_rng(0)
    >>> x = rng.multivariate_normal([0.5, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=120)
    >>> days = pd.DataFrame({"rain": np.maximum(x[:, 0], 0.0) ** 2, "fc": x[:, 1]},
    ...                     index=pd.date_range("2020-01-01", periods=120, name="day"))
    >>> train, test = days.iloc[:100], days.iloc[100:]
    >>> model = Model(left={"rain": 0}, transform={"rain": "sqrt"},
    ...               burn_in=100, chain_length=600, chains=2, seed=1).fit(train)
    >>> model
    Model(fitted to rain, fc; 2 chains of 600 sweeps, burn-in 100, seed 1)
    >>> model.names
    ('rain', 'fc')
    """

    def __init__(self, *, left=None, right=None, transform=None, burn_in=1000, chain_length=3000,
                 chains=4, seed=None, wishart="bartlett", progress=False, verbose=False):
        self.left = _threshold_map("left", left)
        self.right = _threshold_map("right", right)
        if transform is not None and not isinstance(transform, dict):
            raise TypeError(f"transform must map variable names to transforms, "
                            f"got {type(transform).__name__}")
        self.transform = {key: as_transform(spec, key) for key, spec in (transform or {}).items()}
        for name, value in (("burn_in", burn_in), ("chain_length", chain_length), ("chains", chains)):
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                raise TypeError(f"{name} must be an integer, got {value!r}")
        if not 0 <= burn_in <= INT32.max or not 2 * burn_in < chain_length <= INT32.max:
            raise ValueError(f"need 0 <= burn_in and 2 * burn_in < chain_length < 2**31 (forecasts "
                             f"use chain_length - 2 burn_in samples); got burn_in = {burn_in}, "
                             f"chain_length = {chain_length}")
        if chains < 1:
            raise ValueError(f"chains must be at least 1, got {chains}")
        if wishart not in WISHART_DRAWS:
            raise ValueError(f"wishart must be one of {WISHART_DRAWS}, got {wishart!r}")
        self.burn_in, self.chain_length, self.chains = int(burn_in), int(chain_length), int(chains)
        self.seed, self.chain_seeds = _seed_of_chains(seed, self.chains)
        self.wishart = wishart
        self.progress = bool(progress)
        self.verbose = bool(verbose)
        self._variables: Optional[_Variables] = None
        self._engines: List[PyDREL] = []

    # -- fitting ---------------------------------------------------------------------

    @property
    def names(self) -> Tuple[str, ...]:
        """The variables of the fit, in the order of the data's columns.

        Returns
        -------
        tuple of str

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        """
        return self._fitted().names

    @property
    def engines(self) -> Tuple[PyDREL, ...]:
        """The fitted engine of each chain, for calls in the engine's own terms.

        Returns
        -------
        tuple of PyDREL
            One per chain, fitted on the model scale: transformed values and
            thresholds, variables in the order of `names`.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        """
        self._fitted()
        return tuple(self._engines)

    def fit(self, data, flags=None, *, names=None) -> "Model":
        """Fit the model to a record, one chain per thread.

        NaN is missing; a value at or below its variable's left threshold is
        left-censored, at or above its right threshold right-censored,
        unless `flags` says otherwise. A fit that raises leaves the previous
        fit in place.

        Parameters
        ----------
        data : pandas.DataFrame or array_like, shape (T, n)
            Time periods in rows, variables in columns: a DataFrame whose
            columns name the variables, or a 2-D array with `names`. Any real
            dtype (nullable ones with NA included), read-only or not; it is
            never modified.
        flags : pandas.DataFrame or array_like of int, shape (T, n), optional
            Explicit flag codes, OBSERVED, LEFTCENSORED, MISSING or
            RIGHTCENSORED, in place of those derived from the values; a frame
            has the data's index and a column per variable.
        names : sequence of str, optional
            With an array only: the variables' names, one per column.

        Returns
        -------
        Model
            The model itself, fitted.

        Raises
        ------
        TypeError
            If a column (or the array) does not hold real numbers.
        ValueError
            Naming the variable and, where there is one, the time period: a
            value that is infinite or outside the domain of its transform, a
            threshold or transform given for a name that is not a column,
            thresholds with no room between them, a variable with no value
            that is not missing, fewer than n + 1 periods, flags of another
            shape or with other codes (or observed where the value is NaN,
            censored where the variable has no threshold on that side), or
            `names` missing, repeated or of another length.
        RuntimeError
            If a chain draws a covariance that is not positive definite in
            ten attempts.

        Examples
        --------
        An array with names, a forecast missing on every tenth day:

        >>> values = train.to_numpy().copy()
        >>> values[::10, 1] = np.nan
        >>> gappy = Model(left={"rain": 0}, transform={"rain": "sqrt"},
        ...               burn_in=100, chain_length=600, chains=2, seed=1)
        >>> gappy.fit(values, names=["rain", "fc"]).names
        ('rain', 'fc')

        Explicit flags equal to those derived give the same chains:

        >>> flags = pd.DataFrame(OBSERVED, index=train.index, columns=train.columns)
        >>> flags.loc[train["rain"] == 0, "rain"] = LEFTCENSORED
        >>> flagged = Model(left={"rain": 0}, transform={"rain": "sqrt"},
        ...                 burn_in=100, chain_length=600, chains=2, seed=1).fit(train, flags)
        >>> all(np.array_equal(a.get_samples()[0], b.get_samples()[0])
        ...     for a, b in zip(flagged.engines, model.engines))
        True
        """
        table = _read_table(data, names)
        _check_finite_or_nan(table)
        variables = _Variables.build(table.names, self.left, self.right, self.transform)
        codes = variables.flags(table.values) if flags is None else _explicit_flags(flags, table, variables)
        z = variables.to_model_scale(table.values, codes, table.index)
        _check_usable(table, codes)
        obs = np.ascontiguousarray(z.T)
        cm = np.ascontiguousarray(codes.T)
        engines = [_new_engine(len(table.names), self.burn_in, self.chain_length, seed,
                               self.wishart, self.verbose) for seed in self.chain_seeds]
        with _ProgressBar(self.progress, self.chains * self.chain_length) as bar:
            _on_chains(engines, lambda c, engine, stop: _fit_chain(
                engine, obs, cm, variables.left_z, variables.right_z, bar.reporter(c, stop)))
        self._variables, self._engines = variables, engines
        return self

    # -- forecasts ---------------------------------------------------------------------

    def forecast(self, cases, *, latent=False):
        """Forecast draws for many cases at once, pooled over chains.

        In each case the variables that are NaN or absent are forecast and
        the others conditioned on, a value at or beyond its threshold as
        censored. Each case is one engine forecast per chain.

        Parameters
        ----------
        cases : pandas.DataFrame, pandas.Series or array_like
            Cases in rows and variables of the model in columns (any subset,
            any order); a Series is one case; an array has one column per
            variable, in the order of `names`.
        latent : bool, default False
            Return the latent draws. By default a draw beyond a threshold is
            reported at the threshold, as it would be observed: the share of
            draws at a left threshold of 0 mm is the probability of a dry day.

        Returns
        -------
        xarray.DataArray, dims (case, draw, variable)
            On the data scale, labelled by the cases' index and the variable
            names; chains * (chain_length - 2 burn_in) draws per case, chain
            by chain. Conditioned-on values hold the value given.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        TypeError
            If a column does not hold real numbers.
        ValueError
            If a column is not a variable of the model, an array has another
            number of columns, or a value is infinite or outside the domain
            of its transform (naming the variable and the case).

        Examples
        --------
        Rain forecast from the forecast of each day of `test`:

        >>> fc = model.forecast(test[["fc"]])
        >>> fc.dims, fc.shape
        (('case', 'draw', 'variable'), (20, 800, 2))
        >>> p_dry = (fc.sel(variable="rain") == 0).mean("draw")     # per day
        >>> fc.sel(variable="rain").quantile([0.1, 0.5, 0.9], dim="draw").shape
        (3, 20)
        """
        import xarray as xr

        variables = self._fitted()
        table = self._cases(cases)
        codes = variables.flags(table.values)
        z = self._forecast_model_scale(variables.to_model_scale(table.values, codes, table.index), codes)
        draws = variables.to_data_scale(z, latent)
        # Conditioning values come back exactly as given, not through g^-1(g(y)).
        rows, columns = np.nonzero(codes == OBSERVED)
        draws[rows, :, columns] = table.values[rows, columns][:, None]
        return xr.DataArray(draws, dims=("case", "draw", "variable"),
                            coords={"case": table.index.rename("case"), "variable": list(variables.names)},
                            name="forecast")

    def climatology(self, *, latent=False):
        """Unconditional draws of every variable, pooled over chains.

        Parameters
        ----------
        latent : bool, default False
            Return the latent draws rather than reporting a draw beyond a
            threshold at the threshold.

        Returns
        -------
        xarray.DataArray, dims (draw, variable)
            On the data scale, chains * (chain_length - 2 burn_in) draws,
            chain by chain.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        """
        import xarray as xr

        variables = self._fitted()
        z = np.concatenate(_on_chains(self._engines, lambda c, engine, stop: engine.gen_climatology()))
        return xr.DataArray(variables.to_data_scale(z, latent), dims=("draw", "variable"),
                            coords={"variable": list(variables.names)}, name="climatology")

    def _forecast_model_scale(self, z: np.ndarray, codes: np.ndarray, variables=None) -> np.ndarray:
        """Draws (case, chain x draw, variable) on the model scale: one engine
        forecast per case and chain, chain c's draws in block c. `variables`
        keeps only those indices of the last axis."""
        keep = list(range(z.shape[1])) if variables is None else list(variables)
        per_chain = self.chain_length - 2 * self.burn_in
        out = np.empty((z.shape[0], self.chains * per_chain, len(keep)))
        left, right = self._variables.left_z, self._variables.right_z

        def forecast_chain(c, engine, stop):
            block = out[:, c * per_chain:(c + 1) * per_chain, :]
            for i in range(z.shape[0]):
                stop.check()
                block[i] = engine.forecast(z[i], codes[i], left, right)[:, keep]

        _on_chains(self._engines, forecast_chain)
        return out

    # -- densities and scores --------------------------------------------------------------

    def log_density(self, data, target: str, flags=None):
        """Per case, the log predictive density of one variable given the others.

        Each case has its own flags. Other variables that are missing or
        absent are integrated out (the density is that of the model reduced
        to the variables present); censored ones enter at their threshold.
        The density is the mean over all chains' samples, on the data scale
        (with the Jacobian of the target's transform).

        Parameters
        ----------
        data : pandas.DataFrame, pandas.Series or array_like
            Cases in rows, variables of the model in columns, as `forecast`
            takes them.
        target : str
            The variable whose density is taken.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes for `data`, as `fit` takes them.

        Returns
        -------
        pandas.Series of float
            Indexed like the cases and named `target`: the log density of an
            observed target, the log probability of its side for a censored
            one, NaN for a missing one.

        Raises
        ------
        RuntimeError, TypeError, ValueError
            As `forecast` raises them; ValueError also if `target` is not a
            variable of the model or `flags` is refused as by `fit`.
        """
        import pandas as pd

        variables = self._fitted()
        pos = self._position(target)
        table = self._cases(data)
        codes = variables.flags(table.values) if flags is None else _explicit_flags(flags, table, variables)
        z = variables.to_model_scale(table.values, codes, table.index)
        result = np.full(len(z), np.nan)
        patterns, group = np.unique(codes, axis=0, return_inverse=True)
        for g, pattern in enumerate(patterns):
            if pattern[pos] != MISSING:
                rows = np.flatnonzero(group.ravel() == g)
                result[rows] = self._log_density_of_pattern(z[rows], pattern, pos)
        observed = codes[:, pos] == OBSERVED
        result[observed] += variables.transforms[pos].log_derivative(table.values[observed, pos])
        return pd.Series(result, index=table.index, name=target)

    def _log_density_of_pattern(self, z: np.ndarray, pattern: np.ndarray, pos: int) -> np.ndarray:
        """Log densities on the model scale of cases sharing one pattern of
        flags: calc_densities of each chain on the variables present, pooled
        as the log of the mean density over all chains' samples."""
        from scipy.special import logsumexp

        present = np.flatnonzero(pattern != MISSING)
        engines = self._engines if present.size == pattern.size else self._reduced_engines(present)
        obs = np.ascontiguousarray(z[:, present].T)
        flags = np.ascontiguousarray(pattern[present], dtype=np.int32)
        left = np.ascontiguousarray(self._variables.left_z[present])
        right = np.ascontiguousarray(self._variables.right_z[present])
        target = int(np.flatnonzero(present == pos)[0])
        per_chain = np.array(_on_chains(engines, lambda c, engine, stop: engine.calc_densities(
            obs, flags, left, right, target)))
        # Chains keep equally many samples, so the log of the mean density
        # over all samples is the log of the mean over the chains' means.
        return logsumexp(per_chain, axis=0) - np.log(len(per_chain))

    def _reduced_engines(self, present: np.ndarray) -> List[PyDREL]:
        """Each chain's engine restricted to the variables `present`: the
        marginal of a normal keeps the sub-vector of the mean and the
        sub-block of the covariance."""
        def reduce(c, engine, stop):
            mu, cov = engine.get_samples()
            reduced = _new_engine(present.size, self.burn_in, self.chain_length, self.chain_seeds[c],
                                  self.wishart, self.verbose)
            reduced.set_samples(np.ascontiguousarray(mu[:, present]),
                                _packed_sub_block(cov, len(self._variables.names), present))
            return reduced
        return _on_chains(self._engines, reduce)

    def verify(self, data, target: str, flags=None, *, seed=0, bins=10) -> Verification:
        """Score forecasts of one variable against what was observed.

        Each case's `target` is forecast from the case's other variables, as
        `forecast` draws it, and scored against its observed value: the CRPS
        of the forecast draws and of the climatology (scoringrules'
        ``crps_ensemble``), the log score (minus `log_density`) and the PIT,
        F(y) for the distribution function F of the draws, drawn uniformly
        between F(y-) and F(y) where the observation ties with draws (so on
        [0, F(threshold)] for a left-censored one).

        Parameters
        ----------
        data : pandas.DataFrame, pandas.Series or array_like
            Cases in rows with the observed `target` and the variables to
            condition on, as `forecast` takes them.
        target : str
            The variable to forecast and score.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes for `data`, as `fit` takes them.
        seed : int or numpy.random.SeedSequence, default 0
            The seed of the PIT's uniforms, one per case in case order.
        bins : int, default 10
            The number of equal bins of the PIT histogram.

        Returns
        -------
        Verification
            The scores per case, the forecast draws and the PIT histogram;
            its repr is the summary: mean CRPS, that of the climatology, the
            skill, the mean log score and the histogram.

        Raises
        ------
        RuntimeError, TypeError, ValueError
            As `log_density` raises them.
        ImportError
            If scoringrules is not installed.

        Examples
        --------
        >>> result = model.verify(test, "rain")
        >>> list(result.scores.columns)
        ['crps', 'crps_climatology', 'log_score', 'pit']
        >>> print(result)                   # doctest: +ELLIPSIS
        Verification of 'rain' on 20 cases
          mean CRPS ...
          PIT histogram ...
        >>> skill = result.crps_skill       # 1 - CRPS / CRPS of the climatology
        """
        import pandas as pd
        import scoringrules
        import xarray as xr

        variables = self._fitted()
        pos = self._position(target)
        table = self._cases(data)
        codes = variables.flags(table.values) if flags is None else _explicit_flags(flags, table, variables)
        z = variables.to_model_scale(table.values, codes, table.index)
        z_cases, codes_cases = z.copy(), codes.copy()
        z_cases[:, pos], codes_cases[:, pos] = np.nan, MISSING
        draws = variables.to_data_scale(
            self._forecast_model_scale(z_cases, codes_cases, [pos]), False, [pos])[:, :, 0]
        climate = self.climatology().sel(variable=target).to_numpy()
        y = variables.reported(table.values[:, pos], codes[:, pos], pos)
        scores = pd.DataFrame({
            "crps": scoringrules.crps_ensemble(y, draws),
            "crps_climatology": scoringrules.crps_ensemble(y, np.broadcast_to(climate, (len(y), climate.size))),
            "log_score": -self.log_density(data, target, flags).to_numpy(),
            "pit": _randomised_pit(y, draws, np.random.default_rng(seed)),
        }, index=table.index)
        counts, edges = np.histogram(scores["pit"].dropna(), bins=bins, range=(0.0, 1.0))
        histogram = pd.Series(counts, index=pd.IntervalIndex.from_breaks(edges, closed="left"), name="pit")
        forecasts = xr.DataArray(draws, dims=("case", "draw"), coords={"case": table.index.rename("case")},
                                 name=target)
        return Verification(target, scores, forecasts, histogram)

    # -- diagnostics -----------------------------------------------------------------------

    def to_inference_data(self):
        """The kept samples of every chain as an ArviZ posterior.

        Returns
        -------
        arviz.InferenceData
            A posterior on the model scale with dims (chain, draw): ``mu``
            (the means) and ``sd`` (the standard deviations) with dim ``var``
            labelled by the variable names, ``corr`` (the correlations) with
            dim ``pair``, each pair of variables once, labelled "a, b".

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        ImportError
            If arviz is not installed.
        """
        import arviz

        variables = self._fitted()
        n = len(variables.names)
        samples = [engine.get_samples() for engine in self._engines]
        mu = np.stack([m for m, _ in samples])
        cov = np.stack([unpack_covariances(c, n) for _, c in samples])
        sd = np.sqrt(np.diagonal(cov, axis1=2, axis2=3))
        rows, cols = np.triu_indices(n, k=1)
        corr = cov[:, :, rows, cols] / (sd[:, :, rows] * sd[:, :, cols])
        pairs = [f"{variables.names[i]}, {variables.names[j]}" for i, j in zip(rows, cols)]
        return arviz.from_dict(posterior={"mu": mu, "sd": sd, "corr": corr},
                               coords={"var": list(variables.names), "pair": pairs},
                               dims={"mu": ["var"], "sd": ["var"], "corr": ["pair"]})

    def summary(self, **kwargs):
        """The summary of the chains: means, standard deviations, correlations.

        Parameters
        ----------
        **kwargs
            Passed on to ``arviz.summary``.

        Returns
        -------
        pandas.DataFrame
            ``arviz.summary`` of `to_inference_data`: per mean, standard
            deviation and correlation its posterior mean, spread, r_hat and
            effective sample sizes.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        ImportError
            If arviz is not installed.
        """
        import arviz

        return arviz.summary(self.to_inference_data(), **kwargs)

    # -- files -----------------------------------------------------------------------------

    def save(self, path) -> None:
        """Write the model to one ``.npz`` file, whole or not at all.

        The file (format version `MODEL_FORMAT_VERSION`, plain arrays, no
        pickle) holds the names, thresholds, transforms, settings, seeds and
        every chain's kept samples. A custom transform is recorded as
        "custom" only: give it again to `load`.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; the name is used as given.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        OSError
            If the file cannot be written.
        """
        variables = self._fitted()
        samples = [engine.get_samples() for engine in self._engines]
        described = [describe(t) for t in variables.transforms]
        write_atomically(os.fspath(path), {
            "format_version": np.int64(MODEL_FORMAT_VERSION),
            "names": np.array(variables.names, dtype=str),
            "left_thresholds": variables.left, "right_thresholds": variables.right,
            "transform_names": np.array([name for name, _ in described], dtype=str),
            "transform_parameters": np.array([p for _, p in described], dtype=np.float64),
            "burn_in": np.int64(self.burn_in), "chain_length": np.int64(self.chain_length),
            "chain_seeds": np.array(self.chain_seeds, dtype=np.int64),
            "seed": np.array(str(self.seed)), "wishart": np.array(self.wishart),
            "mu": np.stack([m for m, _ in samples]), "cov": np.stack([c for _, c in samples]),
        })

    @classmethod
    def load(cls, path, *, transform=None, progress=False, verbose=False) -> "Model":
        """Read a model written by `save`, or a fit file of `save_fit`.

        A fit file becomes a one-chain model without transforms; its
        variables are named x0, x1, ... if the file has no names.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        transform : dict of str to transform, optional
            The custom transforms of the file's variables, by name, as
            `Model` takes them.
        progress, verbose : bool, default False
            As `Model` takes them.

        Returns
        -------
        Model
            The fitted model: its forecasts, climatology and densities are
            those of the model that was saved.

        Raises
        ------
        ValueError
            If the file is not a model or fit file, is written in a newer
            format, lacks an entry or holds a malformed one, or a custom
            transform is missing from `transform` or given for a variable
            without one.
        OSError
            If the file cannot be read.

        Examples
        --------
        >>> model.save("rain.npz")
        >>> again = Model.load("rain.npz")
        >>> again.names, again.chains
        (('rain', 'fc'), 2)
        >>> again.log_density(test, "rain").equals(model.log_density(test, "rain"))
        True
        """
        path = os.fspath(path)
        version, fields = _read_model_file(path)
        if fields is not None:
            try:
                return _model_from_fields(fields, transform or {}, progress, verbose)
            except (KeyError, IndexError) as exc:
                raise ValueError(f"{path}: missing or malformed entry {exc}") from None
            except ValueError as exc:
                raise ValueError(f"{path}: {exc}") from None
        if version is not None and version > MODEL_FORMAT_VERSION:
            raise ValueError(f"{path}: written in format version {version} by a newer drelmodel; "
                             f"this version reads versions up to {MODEL_FORMAT_VERSION}")
        model = _model_from_fit_file(path, progress, verbose)
        if transform:
            raise ValueError(f"{path}: a file written by save_fit has no custom transforms to give")
        return model

    # -- helpers ---------------------------------------------------------------------------

    def _fitted(self) -> _Variables:
        if self._variables is None:
            raise RuntimeError("the model has not been fitted: call fit(data) first")
        return self._variables

    def _position(self, target: str) -> int:
        names = self._fitted().names
        if target not in names:
            raise ValueError(f"{target!r} is not a variable of the model ({', '.join(map(repr, names))})")
        return names.index(target)

    def _cases(self, cases) -> _Table:
        """Cases with every variable of the model as a column, in the
        model's order; absent variables are NaN. ValueError for a column the
        model does not know or a non-finite value that is not NaN."""
        names = self._fitted().names
        import pandas as pd

        if isinstance(cases, (pd.DataFrame, pd.Series)):
            table = _read_table(cases)
        else:
            cases = np.asarray(cases)
            if cases.ndim not in (1, 2) or cases.shape[-1] != len(names):
                raise ValueError(f"an array of cases has one column per variable ({', '.join(names)}), "
                                 f"got shape {cases.shape}")
            table = _read_table(cases, names)
        unknown = [name for name in table.names if name not in names]
        if unknown:
            raise ValueError(f"{', '.join(map(repr, unknown))} is not a variable of the model "
                             f"({', '.join(map(repr, names))})")
        values = np.full((len(table.values), len(names)), np.nan)
        for k, name in enumerate(table.names):
            values[:, names.index(name)] = table.values[:, k]
        table = _Table(values, table.index, names)
        _check_finite_or_nan(table)
        return table

    def __repr__(self):
        state = f"fitted to {', '.join(self._variables.names)}" if self._variables else "not fitted"
        return (f"Model({state}; {self.chains} chains of {self.chain_length} sweeps, "
                f"burn-in {self.burn_in}, seed {self.seed})")


# -- files -------------------------------------------------------------------------------

def _read_model_file(path: str):
    """(format version, entries) of the archive at `path`: the entries for a
    Model file, None for any other file, which load_fit then reads or
    refuses; the version is None where the file has no integer one."""
    try:
        archive = np.load(path, allow_pickle=False)
        if not isinstance(archive, np.lib.npyio.NpzFile):
            return None, None
        with archive:
            version = archive["format_version"] if "format_version" in archive.files else None
            if version is None or version.shape != () or version.dtype.kind not in "iu":
                return None, None
            if int(version) != MODEL_FORMAT_VERSION:
                return int(version), None
            return MODEL_FORMAT_VERSION, {key: archive[key] for key in archive.files}
    except (ValueError, EOFError, zipfile.BadZipFile) as exc:
        raise ValueError(f"{path}: not a drelmodel model file ({exc})") from exc


def _model_from_fields(fields, custom: Dict, progress: bool, verbose: bool) -> Model:
    names = tuple(str(n) for n in fields["names"])
    seeds = [int(s) for s in fields["chain_seeds"]]
    kinds = [str(kind) for kind in fields["transform_names"]]
    unused = [name for name in custom if name not in names or kinds[names.index(name)] != "custom"]
    if unused:
        raise ValueError(f"transform given for {', '.join(map(repr, unused))}, "
                         "which has no custom transform in the file")
    transforms = {}
    for name, kind, parameter in zip(names, kinds, fields["transform_parameters"]):
        if kind != "custom":
            transforms[name] = named_transform(kind, None if np.isnan(parameter) else float(parameter))
        elif name in custom:
            transforms[name] = as_transform(custom[name], name)
        else:
            raise ValueError(f"{name!r} has a custom transform: give it again as "
                             f"Model.load(path, transform={{{name!r}: (forward, inverse)}})")
    model = Model(left=dict(zip(names, fields["left_thresholds"].tolist())),
                  right=dict(zip(names, fields["right_thresholds"].tolist())),
                  transform=transforms, burn_in=int(fields["burn_in"]),
                  chain_length=int(fields["chain_length"]), chains=len(seeds),
                  wishart=str(fields["wishart"]), progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = str(fields["seed"]), seeds
    mu, cov = fields["mu"], fields["cov"]
    if mu.shape[0] != len(seeds) or cov.shape[0] != len(seeds):
        raise ValueError(f"{len(seeds)} chain seeds but samples of {mu.shape[0]} and {cov.shape[0]} chains")
    variables = _Variables.build(names, model.left, model.right, model.transform)
    engines = [_new_engine(len(names), model.burn_in, model.chain_length, s, model.wishart, verbose)
               for s in seeds]
    for engine, m, c in zip(engines, mu, cov):
        engine.set_samples(np.ascontiguousarray(m, dtype=np.float64), np.ascontiguousarray(c, dtype=np.float64))
    model._variables, model._engines = variables, engines
    return model


def _model_from_fit_file(path: str, progress: bool, verbose: bool) -> Model:
    """A one-chain model from a save_fit file; unnamed variables become x0, x1, ..."""
    engine, left, right, names = load_fit(path)
    settings = engine.get_settings()
    names = names or tuple(f"x{i}" for i in range(settings["num_vars"]))
    model = Model(left=dict(zip(names, left.tolist())), right=dict(zip(names, right.tolist())),
                  burn_in=settings["burn_in"], chain_length=settings["chain_length"], chains=1,
                  wishart=settings["wishart"], progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = settings["random_seed"], [settings["random_seed"]]
    model._variables = _Variables.build(names, model.left, model.right, {})
    model._engines = [engine]
    return model


# -- numerical helpers -----------------------------------------------------------------------

def _check_usable(table: _Table, codes: np.ndarray) -> None:
    n = len(table.names)
    if len(table.values) < n + 1:
        raise ValueError(f"{len(table.values)} periods are too few for {n} variables: need at least {n + 1}")
    for v, name in enumerate(table.names):
        if (codes[:, v] == MISSING).all():
            raise ValueError(f"variable {name!r} has no usable value: every period is missing")


def _packed_sub_block(cov: np.ndarray, n: int, present: np.ndarray) -> np.ndarray:
    """The packed upper triangles (k, m(m+1)/2) of the sub-blocks of packed
    covariances (k, n(n+1)/2) on the rows and columns `present`."""
    rows, cols = np.triu_indices(n)
    position = np.empty((n, n), dtype=np.intp)
    position[rows, cols] = position[cols, rows] = np.arange(rows.size)
    sub_rows, sub_cols = np.triu_indices(present.size)
    return np.ascontiguousarray(cov[:, position[present[sub_rows], present[sub_cols]]])


def _randomised_pit(y: np.ndarray, draws: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """F(y-) + U (F(y) - F(y-)) with F the empirical distribution of each
    case's draws; NaN where y is NaN. One uniform per case, in case order."""
    below = np.mean(draws < y[:, None], axis=1)
    at_or_below = np.mean(draws <= y[:, None], axis=1)
    pit = below + rng.uniform(size=len(y)) * (at_or_below - below)
    return np.where(np.isnan(y), np.nan, pit)


# -- threads --------------------------------------------------------------------------------

class _Stop:
    """Set by the caller's thread when it is interrupted; workers check it
    between steps and stop their chain."""

    def __init__(self):
        self._event = threading.Event()

    def set(self):
        self._event.set()

    def check(self):
        if self._event.is_set():
            raise _Interrupted()


def _on_chains(engines: Sequence[PyDREL], work: Callable) -> list:
    """[work(c, engine, stop) for each chain], on a thread per chain (up to
    the number of cores): the engine releases the interpreter lock, so the
    chains run in parallel. When a chain fails, or the caller is interrupted,
    the other workers are told to stop and awaited; then the failure (the
    first chain's, in chain order) or the interruption propagates."""
    stop = _Stop()
    workers = max(1, min(len(engines), os.cpu_count() or 1))
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="drelmodel-chain") as pool:
        futures = [pool.submit(work, c, engine, stop) for c, engine in enumerate(engines)]
        try:
            wait(futures, return_when=FIRST_EXCEPTION)
            for future in futures:
                if future.done() and future.exception() is not None:
                    raise future.exception()
            return [future.result() for future in futures]
        except BaseException:
            stop.set()
            for future in futures:
                future.cancel()
            raise


class _ProgressBar:
    """One tqdm bar over the sweeps of all chains (or nothing). Each chain
    reports its own count; the bar shows their sum."""

    def __init__(self, enabled: bool, total: int):
        self._bar = None
        if enabled:
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, unit="sweep")
        self._lock = threading.Lock()

    def reporter(self, chain: int, stop: _Stop) -> Callable[[int, int], None]:
        done = [0]

        def report(sweeps: int, total: int) -> None:
            stop.check()
            if self._bar is not None:
                with self._lock:
                    self._bar.update(sweeps - done[0])
                done[0] = sweeps
        return report

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._bar is not None:
            self._bar.close()
