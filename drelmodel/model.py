"""The forecaster's model: labelled data in, labelled forecasts out.

`Model` fits the joint normal model of several variables to a DataFrame (time
periods in rows, variables in columns) with several chains of `PyDREL` run in
parallel on threads, and forecasts, scores and summarises with labels:

    model = Model(left={"rain": 0.0}, transform={"rain": "sqrt"}, seed=1).fit(train)
    draws = model.forecast(test.drop(columns="rain"))    # xarray (case, draw, variable)
    print(model.verify(test, "rain"))                     # CRPS, skill, log score, PIT

Flags come from the data: NaN is missing, a value at or below its variable's
left threshold is left-censored, at or above its right threshold
right-censored; or explicit flags censor a value at its own value, its limit
(drelmodel._limits). Each variable may have a transform (drelmodel.transforms);
the model is fitted on the transformed scale and every result comes back on
the scale of the data.

Forecasts and climatology are exact compositions of engine calls on the
fitted chains: a forecast is one `PyDREL.forecast` per case and chain, pooled
over chains. A log density is computed from the chains' kept samples
(drelmodel._densities): per sample the density of the targets given the
observed variables and the censored ones' events, pooled over all chains'
samples as the log of the mean density.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import replace
from typing import Dict, List, Optional, Tuple

import numpy as np

from drelmodel import _modelfile
from drelmodel._checks import (checked_bool, checked_count, checked_move_setting, checked_seed,
                               check_fittable, check_increasing, check_independent, check_proper,
                               engine_failure)
from drelmodel._chains import (Fit, ProgressBar, cases_per_call, climatology_seeds, draw_seed_sequence, fit_chain,
                               forecast_seeds, KeptSamples, new_engine, on_chains, seed_of_chains,
                               shared_move_choice)
from drelmodel._conventions import INT32, MODEL_FORMAT_VERSION, unpack_covariances
from drelmodel._datascale import data_scale_draws, exceedance_draws, summary_scale
from drelmodel._densities import Roles, chains_log_density, given_all_others, pooled_log_density
from drelmodel._limits import Censoring, censoring, warn_without_flags
from drelmodel._tables import Table, check_finite_or_nan, check_usable, is_records, read_table
from drelmodel._variables import Variables, threshold_map, threshold_on_model_scale
from drelmodel.fitio import write_atomically
from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, WISHART_DRAWS, PyDREL, forecast_cases
from drelmodel.transforms import as_transform
from drelmodel._verifyparts import ELEMENTS_A_BLOCK, Scorable, thinned_draws, verification_of, verification_parts
from drelmodel.verification import Verification

__all__ = ["Model", "Verification", "MODEL_FORMAT_VERSION"]

# -- the model ---------------------------------------------------------------------------


class Model:
    """A joint normal model of named variables, fitted by several Gibbs chains.

    The data are a table of time periods (rows) by variables (columns) in
    which NaN is missing and a value at or beyond its variable's threshold
    is censored. A variable may be transformed to a scale on which it is
    closer to normal (rain through the square root, say): the model is
    fitted on that scale, and forecasts, climatology and log densities come
    back on the scale of the data. Each chain is one `PyDREL`; the chains
    run in parallel on threads and their samples are pooled. The arguments
    are kept as attributes of the same names, thresholds as floats and
    transforms as `drelmodel.transforms.Transform`.

    Parameters
    ----------
    left, right : dict of str or int to float, optional
        Per variable name, the threshold on the data scale at or below which
        (`left`) or at or above which (`right`) a value is censored (a
        number: text such as "0" is refused). Forecasts report a draw
        beyond a threshold at the threshold.
    transform : dict of str or int to transform, optional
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
    seed : None, int, sequence of int or numpy.random.SeedSequence, optional
        Each chain's seed, and the seed of its visiting order, is spawned
        from it through `numpy.random.SeedSequence`: the same seed gives the
        same fit and the same results. Integers are non-negative, of any
        size. None takes fresh entropy from the system and keeps it in
        `seed`.
    wishart : {"bartlett", "normals"}, default "bartlett"
        How each chain draws its covariance matrices.
    censored_moves : {"auto", True, False}, default "auto"
        End each sweep with a move of every variable that has censored
        values (the engine's `censored_moves`): the same posterior, and far
        more effective samples per second where most of a variable is
        censored. False gives the Gibbs sweep alone; "auto" (default) keeps
        the moves that pay for their cost, judged from short pilots before
        the chains (one per chain, from each chain's start on a copy of its
        random source, judged together), and every chain then runs with
        those.
    block_missing : bool, default True
        Draw the values missing together in a period as one block from
        their joint distribution given the period's other values (the
        engine's `block_missing`): the same posterior, and far faster mixing
        where variables strongly correlated given the others are missing
        together. False draws them one at a time.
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
    names : tuple of str or int
        The variables of the fit, named by the data's column labels as they
        are (an integer label stays an integer).
    engines : tuple of PyDREL
        The fitted engine of each chain.

    Raises
    ------
    TypeError
        If `left`, `right` or `transform` is not a dict, `burn_in`,
        `chain_length` or `chains` is not an integer, `seed` is none of the
        kinds above, `censored_moves` is not True, False or "auto",
        `block_missing`, `progress` or `verbose` is not True or False, or a
        transform's parameter is not a real number (naming the variable).
    ValueError
        If a threshold is not a real number or is NaN, a transform is not
        one `drelmodel.transforms.as_transform` takes, 2 burn_in is not less
        than chain_length (or either lies outside 0 .. 2**31 - 1), `chains`
        is less than 1, `seed` is negative (or holds a negative integer), or
        `wishart` is neither "bartlett" nor "normals".

    Notes
    -----
    A Model pickles (so that a process pool or a Dask cluster can take it
    and bring it back) through its own file format, with no pickled code
    or objects in it: a fitted Model as the bytes of the file `save`
    writes, read back as `load` reads it (so its thresholds and transforms
    come back for every variable of the fit); an unfitted one as the same
    entries for the variables its settings name, without samples. The
    seed, the chain seeds and every kept sample come back bit for bit;
    `progress` and `verbose` travel beside the bytes. A custom transform
    travels as itself, pickled by the standard pickle beside the file: its
    callables must pickle (module-level functions, not lambdas or local
    functions), or pickling the Model raises ``pickle.PicklingError``
    naming the variable.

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

    Pickled, as a process pool ships it, it comes back with the same chains:

    >>> import pickle
    >>> again = pickle.loads(pickle.dumps(model))
    >>> again.chain_seeds == model.chain_seeds
    True
    >>> again.log_density(test, "rain").equals(model.log_density(test, "rain"))
    True
    """

    def __init__(self, *, left=None, right=None, transform=None, burn_in=1000, chain_length=3000,
                 chains=4, seed=None, wishart="bartlett", censored_moves="auto", block_missing=True,
                 progress=False, verbose=False):
        self.left = threshold_map("left", left)
        self.right = threshold_map("right", right)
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
        self.seed, self.chain_seeds = seed_of_chains(checked_seed(seed), self.chains)
        self.wishart = wishart
        self.censored_moves = checked_move_setting(censored_moves)
        self.block_missing = checked_bool("block_missing", block_missing)
        self.progress = checked_bool("progress", progress)
        self.verbose = checked_bool("verbose", verbose)
        self._fit: Optional[Fit] = None

    # -- fitting ---------------------------------------------------------------------

    @property
    def names(self) -> Tuple:
        """The variables of the fit, in the order of the data's columns.

        Returns
        -------
        tuple of str or int
            The column labels as they are; ``data[list(model.names)]``
            selects the model's columns of a frame.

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
        return self._fitted().engines

    def fit(self, data, flags=None, *, names=None) -> "Model":
        """Fit the model to a record, one chain per thread.

        NaN is missing; a value at or below its variable's left threshold is
        left-censored, at or above its right threshold right-censored,
        unless `flags` says otherwise. A fit that raises leaves the previous
        fit in place.

        Parameters
        ----------
        data : pandas.DataFrame, pandas.Series, list of dict or array_like, shape (T, n)
            Time periods in rows, variables in columns: a DataFrame whose
            column labels (str or int, kept as they are) name the variables,
            a Series (one variable over periods, named by the Series), a list
            of records (one dict per period, as ``pandas.DataFrame`` reads
            it) or a 2-D array with `names`. Any real dtype (nullable ones
            with NA included), read-only or not; it is never modified.
            Booleans are refused: a 0/1 flag is fitted as a normal variable
            only when cast to numbers deliberately.
        flags : pandas.DataFrame or array_like of int, shape (T, n), optional
            Explicit flag codes, OBSERVED, LEFTCENSORED, MISSING or
            RIGHTCENSORED, in place of those derived from the values; a frame
            has the data's index and a column per variable. A censored value
            is censored at its own value (left: the true value lies at or
            below it; right: at or above it), a censored NaN at its
            variable's threshold.
        names : sequence of str or int, optional
            With an array only: the variables' names, one per column.

        Returns
        -------
        Model
            The model itself, fitted.

        Raises
        ------
        TypeError
            If a column (or the array) does not hold real numbers or holds
            booleans, a column label is neither a str nor an int, or the
            columns are a MultiIndex.
        ValueError
            Naming the variable and, where there is one, the time period: a
            value that is infinite or outside the domain of its transform, a
            value beyond the usable range of the model scale (``|z|`` up to
            1e150, see the README's "Errors"), a threshold or transform given
            for a name that is not a column, thresholds with no room between
            them, a variable with no value that is not missing, one with no
            observed value and censoring on one side only, one whose values
            (censored ones at their threshold) do not vary or have a standard
            deviation below 1e-150 on the model scale, a transform that is
            not increasing on the data or a custom one that returns another
            shape, data with no columns or fewer than n + 1 periods, flags of
            another shape or with other codes (or observed where the value
            is NaN, censored NaN where the variable has no threshold on that
            side, censored at a value outside the domain of the transform),
            `names` missing, repeated (also as text, 1 and "1") or of
            another length, a Series without a name, variables linearly
            dependent (one a linear function of the others, such as one
            quantity in two units) on the periods where all are observed, or
            a variable without a posterior (named with the count of its
            observed values): fewer than two observed values, or observed
            values that a linear function of the others passes through
            while lying beyond its threshold wherever it is censored.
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
        table = data if isinstance(data, Table) else read_table(data, names)     # a set reads its table once
        check_finite_or_nan(table)
        variables = Variables.build(table.names, self.left, self.right, self.transform)
        censored = censoring(variables, table, flags)
        codes, z = censored.codes, censored.z
        check_usable(table, codes)
        check_fittable(table.names, z, codes)
        check_increasing(variables, table.values, z, codes)
        check_independent(table.names, z, codes)
        check_proper(table.names, z, codes)
        obs = np.ascontiguousarray(z.T)
        cm = np.ascontiguousarray(codes.T)
        left, right = censored.engine_thresholds()
        with ProgressBar(self.progress, self.chains * self.chain_length) as bar:
            try:
                moves = self.censored_moves
                if moves == "auto":
                    # The pilots need no room for kept samples: their engines
                    # keep one, and draw as the chains' engines would.
                    pilots = self._new_engines(len(table.names), moves, chain_length=self.burn_in + 1)
                    moves = shared_move_choice(pilots, obs, cm, left, right)
                engines = self._new_engines(len(table.names), moves)
                on_chains(engines, lambda c, engine, stop: fit_chain(
                    engine, obs, cm, left, right, bar.reporter(c, stop)))
            except RuntimeError as exc:
                raise engine_failure(table.names, exc) from exc
        own = censored.own_limits(variables).any(axis=0)
        self._fit = Fit(variables, tuple(engines), tuple(name for name, o in zip(table.names, own) if o),
                        self.censored_moves)
        return self

    def _new_engines(self, num_vars: int, censored_moves, chain_length: Optional[int] = None) -> list:
        """One engine per chain with the Model's settings, `censored_moves`
        and `chain_length` (default the Model's)."""
        return [new_engine(num_vars, self.burn_in, chain_length or self.chain_length, seed, self.wishart,
                           censored_moves, self.verbose, block_missing=self.block_missing)
                for seed in self.chain_seeds]

    # -- forecasts ---------------------------------------------------------------------

    def forecast(self, cases, flags=None, *, latent=False, seed=None, variables=None):
        """Forecast draws for many cases at once, pooled over chains.

        In each case the variables that are NaN or absent are forecast and
        the others conditioned on, a value at or beyond its threshold as
        censored (or as `flags` say). Each case is one engine forecast per
        chain.

        Parameters
        ----------
        cases : pandas.DataFrame, pandas.Series, list of dict or array_like
            Cases in rows and variables of the model in columns (any subset,
            any order); a Series is one variable over cases, named by the
            Series (one case of several variables is a one-row DataFrame,
            ``series.to_frame().T``); a list of records is one dict per case;
            an array has one column per variable, in the order of `names`.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes for the cases, a column for every variable of
            the model, as `fit` takes them: a censored value is conditioned
            on lying at or beyond its own value (or its variable's threshold
            where it is NaN), the variables flagged missing are forecast.
        latent : bool, default False
            Return the latent draws. By default a draw beyond a threshold is
            reported at the threshold, as it would be observed: the share of
            draws at a left threshold of 0 mm is the probability of a dry day;
            a censored value of a case is reported at its limit. A variable
            without thresholds (censored only at limits per value) is
            forecast by its latent draws.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): the draws continue each chain's engine stream,
            so they depend on every call made before. A non-negative int
            (or a SeedSequence S): the draws of the case at position i
            (from 0) by chain c come from a source of their own, seeded with
            word i of the state of ``S.spawn(chains)[c]``,
            ``generate_state(len(cases))[i]``, its top bit cleared, with
            ``S = numpy.random.SeedSequence(seed)``. They are then the same
            whatever was called before, on any worker, and from a loaded or
            unpickled copy of the model.
        variables : str, int or sequence, optional
            The variables to return, by name, in the order given (default
            all, in the order of `names`). The draws are those of the full
            forecast, cut down: the same with the same seed; leaving out the
            conditioned-on variables saves their copy for every draw.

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
            If a column does not hold real numbers or holds booleans, a
            column label is neither a str nor an int, `latent` is not True
            or False, or `variables` is neither a name nor a sequence of
            names.
        ValueError
            If a column is not a variable of the model (the message says how
            to select the model's columns), a Series has no name, an array
            has another number of columns, or a value is infinite, outside
            the domain of its transform or beyond the usable range of the
            model scale (naming the variable and the case); `variables`
            empty, repeating a name or naming a variable the model does not
            have; `flags` refused as by `fit`; `seed` negative (TypeError if
            it is not an integer).

        Warns
        -----
        UserWarning
            Once per call, where `cases` gives values of variables the model
            was fitted with censoring limits per value (explicit flags at
            limits other than the thresholds) and `flags` is None: the values
            are then read against the thresholds, one equal to a limit as
            measured.

        Examples
        --------
        Rain forecast from the forecast of each day of `test`:

        >>> fc = model.forecast(test[["fc"]])
        >>> fc.dims, fc.shape
        (('case', 'draw', 'variable'), (20, 800, 2))
        >>> p_dry = (fc.sel(variable="rain") == 0).mean("draw")     # per day
        >>> fc.sel(variable="rain").quantile([0.1, 0.5, 0.9], dim="draw").shape
        (3, 20)

        With a seed the forecast can be issued again, draw for draw:

        >>> issued = model.forecast(test[["fc"]], seed=2024)
        >>> issued.equals(model.forecast(test[["fc"]], seed=2024))
        True

        Only the rain, the same draws without a copy of the forecast it
        was conditioned on:

        >>> model.forecast(test[["fc"]], seed=2024, variables="rain").equals(issued.sel(variable=["rain"]))
        True
        """
        import xarray as xr

        latent = checked_bool("latent", latent)
        sequence = draw_seed_sequence(seed)
        fit = self._fitted()
        kept = list(range(len(fit.names))) if variables is None else self._positions(fit, variables)[0]
        table = self._cases(fit, cases)
        warn_without_flags(fit.limits_per_value, table, flags)
        return xr.DataArray(self._forecast_draws(fit, table, flags, latent, sequence, kept),
                            dims=("case", "draw", "variable"),
                            coords={"case": table.index.rename("case"),
                                    "variable": [fit.names[p] for p in kept]},
                            name="forecast")

    def _forecast_draws(self, fit: Fit, table: Table, flags, latent: bool,
                        sequence: Optional[np.random.SeedSequence], kept) -> np.ndarray:
        """The forecast draws (case, draw, variable) of the cases `table`
        for the variables `kept`, as an array: what `forecast` labels."""
        censored = censoring(fit.variables, table, flags)
        z = self._forecast_model_scale(fit, censored, kept, sequence)
        draws = fit.variables.to_data_scale(z, latent, kept)
        # Conditioning values come back exactly as given, not through g^-1(g(y)),
        # and unless latent censored ones at their limits.
        given = (censored.codes != MISSING if not latent else censored.codes == OBSERVED)[:, kept]
        rows, columns = np.nonzero(given)
        draws[rows, :, columns] = np.column_stack([censored.reported(p) for p in kept])[rows, columns][:, None]
        return draws

    def climatology(self, *, latent=False, seed=None):
        """Unconditional draws of every variable, pooled over chains.

        Each chain's draws come from a fresh random source: by default the
        engine's fixed one, so every call returns the same draws.

        Parameters
        ----------
        latent : bool, default False
            Return the latent draws rather than reporting a draw beyond a
            threshold at the threshold.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): each chain draws from the engine's fixed seed. A
            non-negative int (or a SeedSequence S): chain c draws from word 0
            of the state of ``S.spawn(chains)[c].spawn(1)[0]``, its top bit
            cleared, with ``S = numpy.random.SeedSequence(seed)`` (see
            `forecast`).

        Returns
        -------
        xarray.DataArray, dims (draw, variable)
            On the data scale, chains * (chain_length - 2 burn_in) draws,
            chain by chain.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        TypeError, ValueError
            If `latent` is not True or False, or `seed` is not a
            non-negative integer or a SeedSequence.

        Examples
        --------
        >>> climate = model.climatology(seed=7)
        >>> climate.dims, climate.shape
        (('draw', 'variable'), (800, 2))
        >>> climate.equals(model.climatology(seed=7)), climate.equals(model.climatology())
        (True, False)
        """
        return self._climatology(self._fitted(), checked_bool("latent", latent), draw_seed_sequence(seed))

    @staticmethod
    def _climatology(fit: Fit, latent: bool, sequence: Optional[np.random.SeedSequence] = None):
        import xarray as xr

        return xr.DataArray(Model._climatology_draws(fit, latent, sequence), dims=("draw", "variable"),
                            coords={"variable": list(fit.variables.names)}, name="climatology")

    @staticmethod
    def _climatology_draws(fit: Fit, latent: bool, sequence: Optional[np.random.SeedSequence] = None) -> np.ndarray:
        """The climatology (draw, variable) on the data scale, as an array."""
        seeds = climatology_seeds(sequence, len(fit.engines))
        z = np.concatenate(on_chains(fit.engines, lambda c, engine, stop: engine.gen_climatology(
            seed=None if seeds is None else seeds[c])))
        return fit.variables.to_data_scale(z, latent)

    def _forecast_model_scale(self, fit: Fit, censored: Censoring, variables=None,
                              sequence: Optional[np.random.SeedSequence] = None, picks=None) -> np.ndarray:
        """Draws (case, chain x draw, variable) on the model scale of the
        cases `censored` (their values, flags and limits): one engine
        forecast per case and chain, chain c's draws in block c, seeded from
        `sequence` (see `forecast`) if it is given. `variables` keeps only
        those indices of the last axis; `picks` (increasing positions among
        the pooled draws) only those draws, taken from each engine call's
        output, so that they are the draws of the whole forecast."""
        z, codes = censored.z, censored.codes
        keep = list(range(z.shape[1])) if variables is None else list(variables)
        per_chain = fit.draws_per_chain
        pooled = np.arange(len(fit.engines) * per_chain) if picks is None else np.asarray(picks)
        out = np.empty((z.shape[0], len(pooled), len(keep)))
        left, right = np.array(censored.left_z), np.array(censored.right_z)  # writable, as the engine takes them
        seeds = forecast_seeds(sequence, len(fit.engines), z.shape[0])
        # The pooled positions of chain c are those in [c per_chain, (c + 1) per_chain),
        # a contiguous run of `pooled` since it increases.
        bounds = np.searchsorted(pooled, np.arange(len(fit.engines) + 1) * per_chain)

        step = cases_per_call(per_chain, z.shape[1])

        def forecast_chain(c, engine, stop):
            block = out[:, bounds[c]:bounds[c + 1], :]
            own = pooled[bounds[c]:bounds[c + 1]] - c * per_chain
            for start in range(0, z.shape[0], step):
                stop.check()
                part = slice(start, start + step)
                made = forecast_cases(engine, z[part], codes[part], left[part], right[part],
                                      seeds=None if seeds is None else seeds[c, part])
                block[part] = made[:, :, keep] if picks is None else made[:, own][:, :, keep]

        on_chains(fit.engines, forecast_chain)
        return out

    # -- densities and scores --------------------------------------------------------------

    def log_density(self, data, targets, flags=None, *, error=False):
        """Per case, the log predictive density of one or several variables given the others.

        Each case has its own flags, and the density of its targets is
        conditioned on what the case says of every other variable: an
        observed one at its value, a censored one on the event that it lies
        beyond its threshold (as `forecast` conditions on it), and a missing
        or absent one integrated out. For one kept sample, with x_o the
        observed and x_c the censored other variables,

            p(y | x_o, x_c beyond c) = P(x_c beyond c | y, x_o) p(y | x_o) / P(x_c beyond c | x_o);

        a censored target enters by the probability of its side, given the
        same event. The density is the mean over the kept samples of all
        chains (after the first `burn_in` of each, as `PyDREL.calc_densities`
        takes them), taken in log space, on the data scale (with the
        Jacobian of each observed target's transform). Several targets give
        their joint density.

        One target given every other variable observed is each chain's
        ``PyDREL.calc_densities``, pooled: the engine computes it without
        the interpreter lock, so other threads run meanwhile. Otherwise
        censored variables need the normal distribution function of their
        number of dimensions: one by scipy's ``log_ndtr`` and two by a
        deterministic bivariate normal distribution function in log space
        (relative error below 1e-12), three by Plackett's identity and
        adaptive Gauss-Kronrod quadrature (relative error aimed at 1e-10,
        with its error estimate; where that estimate exceeds 1e-6, deep in
        a tail with negative correlations, by quasi-Monte Carlo), four or
        more by Genz's separation of variables on randomised quasi-Monte
        Carlo points (eight independent shifts for each kept sample give a
        standard error). The error estimate of a log
        density pools those of its samples: the quadrature's bounds, plus
        three standard errors of the quasi-Monte Carlo part, whose points
        are doubled (from 16 per shift) until the estimate is below 1e-4
        nats or they reach 4096. The same call gives the same values.

        Parameters
        ----------
        data : pandas.DataFrame, pandas.Series, list of dict or array_like
            Cases in rows, variables of the model in columns, as `forecast`
            takes them.
        targets : str, int or sequence
            The name of the variable whose density is taken, or several
            distinct ones for their joint density.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes for `data`, as `fit` takes them.
        error : bool, default False
            Also return each log density's error estimate.

        Returns
        -------
        pandas.Series or pandas.DataFrame of float
            Indexed like the cases and named by the target (several targets:
            their names joined by ", "): the log density of the observed
            targets and the log probability of the censored ones' sides,
            NaN where a target is missing. Finite wherever the true value is
            a finite double: the squared standardised distance of a case
            from each kept sample stays finite for values within the usable
            range of the model scale, and values beyond it are refused; -inf
            only where the true log density lies below -1.8e308. With
            `error`, a DataFrame of two columns: ``log_density`` and
            ``error``, the estimated bound on the absolute error of the log
            density in nats (at most 2e-12 where no censored event has more
            than two dimensions).

        Raises
        ------
        RuntimeError, TypeError, ValueError
            As `forecast` raises them; ValueError also if a target is not a
            variable of the model (a position such as 0 is not a name,
            unless the data's columns were labelled by integers), `targets`
            is empty or repeats a name, or `flags` is refused as by `fit`;
            TypeError if `targets` is neither a name nor a sequence of
            names, or `error` is not a bool.

        Warns
        -----
        UserWarning
            As `forecast` warns, where `data` gives values of variables
            fitted with limits per value and `flags` is None.

        Examples
        --------
        >>> model.log_density(test, "rain").shape
        (20,)
        >>> model.log_density(test, ["rain", "fc"]).name
        'rain, fc'
        >>> list(model.log_density(test, "rain", error=True).columns)
        ['log_density', 'error']
        """
        import pandas as pd

        fit = self._fitted()
        positions, name, _ = self._positions(fit, targets)
        with_error = checked_bool("error", error)
        table = self._cases(fit, data)
        warn_without_flags(fit.limits_per_value, table, flags)
        variables = fit.variables
        censored = censoring(variables, table, flags)
        values, errors = self._log_density(variables, KeptSamples(fit.engines), table, censored.z,
                                           censored.codes, positions)
        if with_error:
            return pd.DataFrame({"log_density": values, "error": errors}, index=table.index)
        return pd.Series(values, index=table.index, name=name)

    @staticmethod
    def _log_density(variables: Variables, kept: KeptSamples, table: Table, z: np.ndarray, codes: np.ndarray,
                     positions) -> np.ndarray:
        """The joint log densities on the data scale of the variables
        `positions` in each case of `table` (on the model scale `z`, censored
        values at their limits) with flags `codes` (NaN where one of them is
        missing), computed once per pattern of flags from the chains' `kept`
        samples, and their error estimates (NaN with them). Variables flagged
        missing are left out, whatever their value in `z`. One target given
        every other variable observed is each chain's engine's own density,
        pooled; other patterns take the kept samples of all chains pooled."""
        positions = np.asarray(positions, dtype=np.intp)
        result, error = np.full(len(z), np.nan), np.full(len(z), np.nan)
        for pattern, rows in _rows_by_pattern(codes):
            if (pattern[positions] == MISSING).any():
                continue
            if given_all_others(pattern, positions):
                result[rows], error[rows] = chains_log_density(kept.engines, z[rows], pattern, positions[0]), 0.0
                continue
            result[rows], error[rows] = pooled_log_density(*kept.pooled(), z[rows],
                                                           Roles.of_pattern(pattern, positions))
        for pos in positions:
            observed = codes[:, pos] == OBSERVED
            result[observed] += variables.log_derivative(table.values[observed, pos], pos)
        return result, error

    def verify(self, data, target, flags=None, *, seed=None, bins=10, thresholds=None,
               log_score=True, draws=None) -> Verification:
        """Score forecasts of one variable, or of several jointly, against what
        was observed.

        Each case's targets are forecast from the case's other variables, as
        `forecast` draws them, and scored against their observed values.

        One target: the CRPS of the forecast draws and of the climatology
        (scoringrules' ``crps_ensemble``), the log score (minus
        `log_density`) and the PIT, F(y) for the distribution function F of
        the draws, drawn uniformly between F(y-) and F(y) where the
        observation ties with draws (so on [0, F(threshold)] for a
        left-censored one).

        Several targets: the joint draws on the data scale are scored by the
        energy score (on at most `drelmodel.verification.ENERGY_SCORE_DRAWS`
        = 200 draws, evenly spaced over the pooled chains, as its cost is
        quadratic in the draws), the variogram score of order 1/2 (all
        draws), the joint log score (minus the joint log density of the
        targets given the other variables) and the multivariate rank by
        average ranks; beside each the same score of the draws with their
        dependence removed (each target's draws permuted independently
        within the case), whose log score is minus the sum of each target's
        log density. Each target's CRPS and that of its climatology are the
        same for both sets of draws.

        With `thresholds`, per case and threshold also the forecast
        probability of exceeding it (the share of draws above it), its Brier
        score and the threshold-weighted CRPS above it, and per threshold
        the reliability table.

        Parameters
        ----------
        data : pandas.DataFrame, pandas.Series, list of dict or array_like
            Cases in rows with the observed targets and the variables to
            condition on, as `forecast` takes them.
        target : str, int or sequence
            The name of the variable to forecast and score, or several to
            forecast and score jointly.
        flags : pandas.DataFrame or array_like of int, optional
            Explicit flag codes for `data`, as `fit` takes them.
        seed : None, int or numpy.random.SeedSequence, optional
            None (default): the forecast draws continue the engines' streams,
            as `forecast` without a seed, and the PIT's uniforms (one per
            case, in case order, first drawn), then the permutations that
            remove the dependence and the ranks' tie-breaks come from
            ``numpy.random.default_rng(0)``. A non-negative int (or a
            SeedSequence) seeds everything: the forecast draws and the
            climatology as `forecast` and `climatology` seed them, and the
            uniforms, permutations and tie-breaks from
            ``numpy.random.default_rng(seed)``; the verification is then the
            same whatever was called before.
        bins : int, default 10
            The number of equal bins of the PIT and rank histograms and of
            the reliability tables.
        thresholds : dict of str or int to sequence of float, optional
            Per target, the thresholds (data scale) whose exceedance is
            scored. The exceedance and reliability tables list the targets
            in the order of this dict, each one's thresholds increasing.
        log_score : bool, default True
            Take the log scores. False leaves them NaN: where three or more
            conditioning variables are censored, `log_density` takes a
            multivariate normal distribution function per kept sample and
            case, which for thousands of cases takes far longer than the
            forecasts.
        draws : int, optional
            How many of a case's draws (chains x (chain_length - 2 burn_in),
            pooled chain by chain) are scored: by default all; k of them are
            the draws at positions round(i (m - 1) / (k - 1)), i = 0 .. k - 1,
            of the m pooled draws (position 0 for k = 1), evenly spaced so
            that every chain gives its share. They are the draws of the
            whole forecast at those positions, with the same seed the same
            values, and the climatology's are thinned alike; the scores of
            the draws (CRPS, PIT, ranks, energy, variogram, exceedances) are
            then those of the thinned draws, and ``forecasts`` holds them.
            The log score is the predictive density over all kept samples
            whatever `draws` says. Fewer draws cost less time and memory.

        Returns
        -------
        Verification
            The scores per case, the forecast draws (and the draws with their
            dependence removed), the histograms and the exceedance tables;
            its repr is the summary: for one target the mean CRPS, that of
            the climatology, the skill, the mean log score and the PIT
            histogram; for several the mean scores of the joint and the
            independent draws, the worth of the dependence and the rank
            histograms; the mean Brier scores, threshold-weighted CRPS and
            reliability tables of the thresholds.

        Raises
        ------
        RuntimeError, TypeError, ValueError
            As `log_density` raises them; ValueError also if `data` has no
            column for a target, a target is given twice, `bins` is less
            than 1 (TypeError if it is not an integer) or `thresholds` names
            a variable that is not a target or holds a threshold that is not
            a finite number (text such as "0.1" included); TypeError or
            ValueError for a `seed` that is not
            a non-negative integer or a SeedSequence, or for `draws` other
            than an integer from 1 to the draws a case has.
        ImportError
            If scoringrules is not installed.

        Warns
        -----
        UserWarning
            As `forecast` warns, where `data` gives values of variables
            fitted with limits per value and `flags` is None.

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
        >>> model.verify(test, "rain", seed=1).scores.equals(model.verify(test, "rain", seed=1).scores)
        True

        Rain and the forecast jointly, and the chance of more than 1 mm:

        >>> joint = model.verify(test, ["rain", "fc"], thresholds={"rain": [1.0]})
        >>> joint.forecasts.dims, list(joint.joint_and_independent.columns)
        (('case', 'draw', 'variable'), ['joint', 'independent'])
        >>> joint.exceedances.loc[("rain", 1.0)].columns.tolist()
        ['probability', 'observed', 'brier', 'brier_climatology', 'twcrps']
        >>> figure = joint.plot()           # rank histograms, reliability diagram
        """
        bins = checked_count("bins", bins)
        sequence = draw_seed_sequence(seed)
        fit = self._fitted()
        positions, _, several = self._positions(fit, target)
        targets = [fit.variables.names[p] for p in positions]
        wanted = _thresholds_of(thresholds, targets)
        table = self._cases(fit, data)
        warn_without_flags(fit.limits_per_value, table, flags)
        part = verification_parts([self._scorable(fit, table, positions, several, flags, sequence, log_score,
                                                   draws)], bins, wanted)[0]
        return verification_of(tuple(targets) if several else targets[0], part, table.index, bins)

    def _scorable(self, fit: Fit, table: Table, positions, several: bool, flags,
                  sequence: Optional[np.random.SeedSequence], log_score: bool, draws=None) -> Scorable:
        """The forecasts of the targets `positions` (jointly if `several`) in
        the cases `table`, their climatology and log scores, ready to be
        scored (`verification_parts`); with `draws`, those of the draws
        `thinned_draws` picks, forecasts and climatology alike."""
        variables = fit.variables
        targets = [variables.names[p] for p in positions]
        unseen = [name for name in targets if name not in table.given]
        if unseen:
            raise ValueError(f"data has no column {unseen[0]!r}: verify scores its forecasts against "
                             "the observed values of the target")
        censored = censoring(variables, table, flags)
        codes, z = censored.codes, censored.z
        cases = replace(censored, z=z.copy(), codes=codes.copy())
        cases.z[:, positions], cases.codes[:, positions] = np.nan, MISSING
        picks = thinned_draws(len(fit.engines) * fit.draws_per_chain, draws)
        draws = _on_data_scale(variables, self._forecast_model_scale(fit, cases, positions, sequence, picks),
                               censored, positions)
        climate = self._climatology_draws(fit, False, sequence)[:, positions]
        climate = _climate_at_limits(climate if picks is None else climate[picks], censored, variables, positions)
        y = np.column_stack([censored.reported(p) for p in positions])

        kept = KeptSamples(fit.engines)

        def log_density(codes_of_cases, of):
            if not log_score:
                return np.full(len(table.values), np.nan)
            return self._log_density(variables, kept, table, z, codes_of_cases, of)[0]

        joint = log_density(codes, positions)
        rng = np.random.default_rng(0 if sequence is None else sequence)
        if not several:
            return Scorable(tuple(targets), False, y, draws, climate, (-joint, None), rng)
        # The log density of independent margins: the sum of each target's
        # given the other variables, the other targets unseen.
        margins = np.zeros(len(y))
        for p in positions:
            alone = codes.copy()
            alone[:, [q for q in positions if q != p]] = MISSING
            margins += log_density(alone, [p])
        return Scorable(tuple(targets), True, y, draws, climate, (-joint, -margins), rng)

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

        fit = self._fitted()
        variables = fit.variables
        n = len(variables.names)
        samples = [engine.get_samples() for engine in fit.engines]
        mu = np.stack([m for m, _ in samples])
        cov = np.stack([unpack_covariances(c, n) for _, c in samples])
        sd = np.sqrt(np.diagonal(cov, axis1=2, axis2=3))
        rows, cols = np.triu_indices(n, k=1)
        corr = cov[:, :, rows, cols] / (sd[:, :, rows] * sd[:, :, cols])
        pairs = [f"{variables.names[i]}, {variables.names[j]}" for i, j in zip(rows, cols)]
        return arviz.from_dict(posterior={"mu": mu, "sd": sd, "corr": corr},
                               coords={"var": list(variables.names), "pair": pairs},
                               dims={"mu": ["var"], "sd": ["var"], "corr": ["pair"]})

    def summary(self, *, scale="model", quantiles=None, **kwargs):
        """The summary of the chains: the parameters, or the variables on the data scale.

        Parameters
        ----------
        scale : {"model", "data"}, default "model"
            "model": per mean, standard deviation and correlation of the
            model scale (`to_inference_data`) its posterior. "data": per
            variable the posterior of its mean, standard deviation and
            `quantiles` on the scale of the data: of the variable's latent
            distribution (a censored value counts at its true, unknown
            value, not at its limit), computed for each kept sample exactly
            (see Notes).
        quantiles : float or sequence of float, optional
            With scale="data": the probabilities of the quantiles, each
            strictly between 0 and 1; default (0.5, 0.95).
        **kwargs
            Passed on to ``arviz.summary`` (``hdi_prob``, ``round_to``, ...).

        Returns
        -------
        pandas.DataFrame
            ``arviz.summary`` of the kept samples: per row the posterior
            mean, spread, highest density interval, Monte Carlo errors,
            effective sample sizes and r_hat. On the model scale the rows
            are ``mu[x]``, ``sd[x]`` and ``corr[x, y]``; on the data scale
            ``mean[x]``, ``sd[x]`` and one per quantile, ``q0.5[x]``,
            ``q0.95[x]`` (the probability written with ``:g``).

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        ValueError
            If `scale` is neither "model" nor "data", or `quantiles` holds a
            value that is not a probability strictly between 0 and 1,
            repeats one, or is given with scale="model".
        ImportError
            If arviz is not installed.

        Notes
        -----
        A kept sample gives a variable a normal distribution N(mu, s^2) on
        the model scale; on the data scale the variable is g^-1 of it, g
        its transform. Its p quantile is g^-1(mu + s z_p) for every
        transform. Its mean and standard deviation are closed forms for
        the identity, the log (exp(mu + s^2/2) - offset and exp(mu +
        s^2/2) sqrt(exp(s^2) - 1)) and the square root; for the
        Yeo-Johnson and custom transforms, Gauss-Legendre quadrature on
        panels (to 1e-12 relative; a custom transform's inverse is
        taken to be smooth). Where
        the range of a Yeo-Johnson map is bounded (lambda < 0 or > 2) the
        mean is infinite.

        Examples
        --------
        >>> table = model.summary(scale="data", quantiles=[0.5, 0.9])
        >>> list(table.index[:4]), list(table.index[-2:])
        (['mean[rain]', 'mean[fc]', 'sd[rain]', 'sd[fc]'], ['q0.9[rain]', 'q0.9[fc]'])
        """
        import arviz

        wanted = summary_scale(scale, quantiles)
        if wanted is None:
            return arviz.summary(self.to_inference_data(), **kwargs)
        fit = self._fitted()
        mu, sd = self._kept_moments()
        draws = data_scale_draws(fit.variables.transforms, mu, sd, wanted)
        posterior = arviz.from_dict(posterior=draws, coords={"var": list(fit.names)},
                                    dims={name: ["var"] for name in draws})
        # An infinite mean (a bounded Yeo-Johnson map) has no spread: ArviZ
        # gives NaN there, without numpy's warnings of inf - inf.
        with np.errstate(invalid="ignore"):
            return arviz.summary(posterior, **kwargs)

    def exceedance(self, limits, *, hdi_prob=0.94, round_to=None):
        """The posterior probability that each variable exceeds limits on the data scale.

        For each kept sample the probability that the variable exceeds the
        limit, P(X > c) = Phi((mu - g(c)) / s) for its normal N(mu, s^2) on
        the model scale and its transform g: that of the latent variable, a
        censored value counting at its true, unknown value. The posterior
        of that probability over the kept samples is summarised as
        `summary` summarises a parameter.

        Parameters
        ----------
        limits : dict of str or int to float or sequence of float
            Per variable, one limit or several, on the data scale.
        hdi_prob : float, default 0.94
            The probability of the highest density interval.
        round_to : int or "none", optional
            Passed on to ``arviz.summary``: by default 3 decimals.

        Returns
        -------
        pandas.DataFrame
            Indexed by (variable, limit), in the order given, limits as
            given; the columns mean, sd and the interval's bounds
            (``hdi_3%`` and ``hdi_97%`` for 0.94), as in `summary`.

        Raises
        ------
        RuntimeError
            If the model has not been fitted.
        TypeError
            If `limits` is not a dict.
        ValueError
            If `limits` names a variable the model does not have, gives no
            limit, or holds a limit that is not a finite number or lies
            outside the domain of its variable's transform.
        ImportError
            If arviz is not installed.

        Examples
        --------
        >>> table = model.exceedance({"rain": [0.5, 2.0]})
        >>> table.index.tolist(), table.columns.tolist()
        ([('rain', 0.5), ('rain', 2.0)], ['mean', 'sd', 'hdi_3%', 'hdi_97%'])
        """
        import arviz
        import pandas as pd

        fit = self._fitted()
        names = list(fit.names)
        wanted = _thresholds_of(limits, names, "limits", "a variable of the model")
        variables = fit.variables
        mu, sd = self._kept_moments()
        rows, labels = [], []
        for name, values in wanted.items():
            v = names.index(name)
            for c in values:
                c_z = threshold_on_model_scale(variables.transforms[v], float(c), name, "exceedance")
                rows.append(exceedance_draws(c_z, mu[..., v], sd[..., v]))
                labels.append((name, float(c)))
        if not labels:
            raise ValueError(f"limits must give at least one limit, got {limits!r}")
        posterior = arviz.from_dict(posterior={"p": np.stack(rows, axis=-1)}, dims={"p": ["limit"]})
        table = arviz.summary(posterior, kind="stats", hdi_prob=hdi_prob, round_to=round_to)
        table.index = pd.MultiIndex.from_tuples(labels, names=["variable", "limit"])
        return table

    def _kept_moments(self) -> Tuple[np.ndarray, np.ndarray]:
        """The model-scale means and standard deviations of every kept
        sample, (chain, draw, variable), as `to_inference_data` gives them."""
        posterior = self.to_inference_data().posterior
        return posterior["mu"].to_numpy(), posterior["sd"].to_numpy()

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
        PermissionError
            If the file exists and is protected from writing (no write
            permission for its owner or for this user): it is not replaced.
        OSError
            If the file cannot be written.
        """
        write_atomically(os.fspath(path), _modelfile.model_fields(self, self._fitted()))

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
            Naming the file (and the entry where there is one): if the file
            is not a model or fit file (a set's file is named as one, with
            the call that reads it), is written in a newer format, cannot
            be read (a damaged zip directory, member or .npy header, whatever
            the reader meets), lacks an entry or holds one that does not fit
            the others (names repeated, a threshold, transform or parameter
            per variable, settings and chain seeds in range, samples of one
            shape per chain seed, finite and positive definite), or a custom
            transform is missing from `transform` or given for a variable
            without one.
        OSError
            If the path cannot be opened: FileNotFoundError for a missing
            file, IsADirectoryError for a directory, PermissionError.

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
        version, fields = _modelfile.read_model_file(path, path)
        if fields is not None:
            return _modelfile.model_from_fields(cls, fields, path, transform or {}, progress, verbose)
        if version is not None and version > MODEL_FORMAT_VERSION:
            raise ValueError(f"{path}: written in format version {version} by a newer drelmodel; "
                             f"this version reads versions up to {MODEL_FORMAT_VERSION}")
        model = _modelfile.model_from_fit_file(cls, path, progress, verbose)
        if transform:
            raise ValueError(f"{path}: a file written by save_fit has no custom transforms to give")
        return model

    def __reduce__(self):
        # Pickled as the bytes of its file and its custom transforms (see Notes).
        data, custom = _modelfile.model_bytes(self)
        return _modelfile.model_from_bytes, (type(self), data, custom, self.progress, self.verbose)

    # -- helpers ---------------------------------------------------------------------------

    def _fitted(self) -> Fit:
        """The current fit, taken once by each call, so that a refit on
        another thread replaces it whole and never mixes with it."""
        fit = self._fit
        if fit is None:
            raise RuntimeError("the model has not been fitted: call fit(data) first")
        return fit

    @classmethod
    def _positions(cls, fit: Fit, targets) -> Tuple[List[int], object, bool]:
        """The indices of one target (a name: a str or an int) or of several
        distinct ones (a sequence of names), the name of their density and
        whether several were asked for."""
        if _is_name(targets):
            return [cls._position(fit, targets)], targets, False
        if not isinstance(targets, Iterable) or isinstance(targets, (bytes, dict)):
            raise TypeError(f"targets must be a variable's name (a str or an int) or a sequence of names, "
                            f"got {targets!r}")
        targets = list(targets)
        if not targets:
            raise ValueError("targets must name at least one variable")
        if len(set(targets)) != len(targets):
            raise ValueError(f"targets must be distinct, got {targets}")
        return [cls._position(fit, target) for target in targets], ", ".join(map(str, targets)), True

    @staticmethod
    def _position(fit: Fit, target) -> int:
        names = fit.names
        if not _is_name(target) or target not in names:
            raise ValueError(f"{target!r} is not a variable of the model ({', '.join(map(repr, names))})")
        return names.index(target)

    @staticmethod
    def _cases(fit: Fit, cases) -> Table:
        """Cases with every variable of the model as a column, in the
        model's order; absent variables are NaN. ValueError for a column the
        model does not know or a non-finite value that is not NaN."""
        import pandas as pd

        names = fit.names
        if isinstance(cases, Table):                  # read once by a set, this member's rows
            table = cases
        elif isinstance(cases, (pd.DataFrame, pd.Series)) or is_records(cases):
            if isinstance(cases, pd.Series):
                _refuse_a_row(cases, names)
            table = read_table(cases)
        else:
            cases = np.asarray(cases)
            if cases.ndim not in (1, 2) or cases.shape[-1] != len(names):
                raise ValueError(f"an array of cases has one column per variable "
                                 f"({', '.join(map(str, names))}), got shape {cases.shape}")
            table = read_table(cases, names)
        unknown = [name for name in table.names if name not in names]
        if unknown:
            raise ValueError(_unknown_columns(unknown, names, isinstance(cases, pd.Series)))
        values = np.full((len(table.values), len(names)), np.nan)
        for k, name in enumerate(table.names):
            values[:, names.index(name)] = table.values[:, k]
        table = Table(values, table.index, names, given=table.names)
        check_finite_or_nan(table)
        return table

    def __repr__(self):
        fit = self._fit
        state = f"fitted to {', '.join(map(str, fit.names))}" if fit else "not fitted"
        return (f"Model({state}; {self.chains} chains of {self.chain_length} sweeps, "
                f"burn-in {self.burn_in}, seed {self.seed})")


def _rows_by_pattern(codes: np.ndarray) -> List[Tuple[np.ndarray, np.ndarray]]:
    """(flags, positions of the rows with those flags) of each distinct row
    of `codes`, in the rows' lexicographic order (numpy.unique's along axis
    0); at once where every row has the same flags, as cases usually do.

    A row of n flags, each below 8, is the number sum_j codes[j] 8^(n-1-j)
    (below 2^63 for n <= 21), whose order is the rows' lexicographic order,
    so one-dimensional unique numbers group them."""
    if len(codes) and (codes == codes[0]).all():
        return [(codes[0], np.arange(len(codes)))]
    n = codes.shape[1]
    if n <= 21 and codes.min(initial=0) >= 0 and codes.max(initial=0) < 8:
        numbers = codes.astype(np.int64) @ (8 ** np.arange(n - 1, -1, -1, dtype=np.int64))
        _, first, group = np.unique(numbers, return_index=True, return_inverse=True)
        patterns = codes[first]
    else:
        patterns, group = np.unique(codes, axis=0, return_inverse=True)
    return [(pattern, np.flatnonzero(group.ravel() == g)) for g, pattern in enumerate(patterns)]


def _on_data_scale(variables: Variables, z: np.ndarray, censored: Censoring, positions) -> np.ndarray:
    """The forecast draws `z` (case, draw, target) of the targets
    `positions` on the data scale, in place, a block of cases of about
    `ELEMENTS_A_BLOCK` draws at a time (the block's temporaries, clipped
    and mapped, stay a few MiB), reported at the limits of the cases'
    censored targets (`_report_at_limits`). Every step maps each element
    alone, so the blocks give what the whole array would."""
    step = max(1, ELEMENTS_A_BLOCK // max(1, z.shape[1] * z.shape[2]))
    for start in range(0, len(z), step):
        rows = slice(start, start + step)
        z[rows] = variables.to_data_scale(z[rows], False, positions)
        _report_at_limits(z[rows], censored, positions, rows)
    return z


def _report_at_limits(draws: np.ndarray, censored: Censoring, positions, cases=slice(None)) -> None:
    """Draws (case, draw, target) of the targets `positions` reported as a
    censored target of a case was observed: a draw beyond its limit at the
    limit, so that a target censored at its own limit is scored as a dry
    day is at 0 mm. `cases` are the rows of `censored` that `draws` hold."""
    for k, p in enumerate(positions):
        for flag, limits, side in ((LEFTCENSORED, censored.left, np.maximum),
                                   (RIGHTCENSORED, censored.right, np.minimum)):
            rows = np.flatnonzero(censored.codes[cases, p] == flag)
            draws[rows, :, k] = side(draws[rows, :, k], limits[cases, p][rows, None])


def _climate_at_limits(climate: np.ndarray, censored: Censoring, variables: Variables, positions) -> np.ndarray:
    """The climatology draws (draw, target) of the targets `positions`, or,
    where a case's censored target has a limit of its own (other than its
    variable's threshold), per case (case, draw, target) reported at that
    limit as the forecasts are, so that both are scored alike."""
    if not censored.own_limits(variables)[:, positions].any():
        return climate
    per_case = np.repeat(climate[np.newaxis], len(censored.codes), axis=0)
    _report_at_limits(per_case, censored, positions)
    return per_case


def _is_name(target) -> bool:
    """Whether `target` is one variable's name, a str or an int, rather than
    a sequence of names."""
    return isinstance(target, str) or isinstance(target, (int, np.integer)) and not isinstance(
        target, (bool, np.bool_))


def _unknown_columns(unknown: List, names: Tuple, series: bool) -> str:
    """The refusal of columns that are not variables of the model, saying
    how to select the model's own."""
    listed = ", ".join(map(repr, unknown))
    verb = "is not a variable" if len(unknown) == 1 else "are not variables"
    message = (f"{listed} {verb} of the model ({', '.join(map(repr, names))}): select the model's "
               "columns, e.g. data[list(model.names)]")
    if series:
        message += ("; a Series is one variable over periods, named by the Series: give one case of "
                    "several variables as a DataFrame (series.to_frame().T)")
    return message


def _refuse_a_row(series, names: Tuple) -> None:
    """ValueError where a Series is one case (a row: its index labelled by
    variables of the model, its name not one), said before anything of its
    labels' types (a row's name is often a Timestamp)."""
    labels = [label for label in series.index if label in names]
    if labels and series.name not in names:
        raise ValueError(f"this Series is labelled by variables of the model ({', '.join(map(repr, labels))}): "
                         "a row, one case. A Series is one variable over periods, named by the Series: give "
                         "one case of several variables as a DataFrame (series.to_frame().T)")


def _thresholds_of(thresholds, targets: List[str], argument: str = "thresholds",
                   among: str = "a target") -> Dict[str, np.ndarray]:
    """The exceedance thresholds of each target, as finite float arrays;
    ValueError for a name that is not a target or a threshold that is not a
    finite number. `argument` names the argument in the messages, `among`
    what its keys must be."""
    if thresholds is None:
        return {}
    if not isinstance(thresholds, dict):
        raise TypeError(f"{argument} must map names to numbers, got {type(thresholds).__name__}")
    out = {}
    for name, values in thresholds.items():
        if name not in targets:
            raise ValueError(f"{argument} given for {name!r}, which is not {among} "
                             f"({', '.join(map(repr, targets))})")
        try:
            given = np.atleast_1d(np.asarray(values))
        except ValueError:      # a ragged sequence
            given = None
        if given is None or given.dtype.kind not in "iuf":
            raise ValueError(f"the {argument} of {name!r} must be real numbers, got {values!r}")
        out[name] = given.astype(np.float64)
        if out[name].ndim != 1 or not np.isfinite(out[name]).all():
            raise ValueError(f"the {argument} of {name!r} must be finite numbers, got {values!r}")
    return out
