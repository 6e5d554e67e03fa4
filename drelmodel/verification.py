"""The scores of a Model's forecasts against what was observed.

The functions here take forecast draws and observations as arrays and
return scores, case by case: the energy and variogram scores of joint
draws, the multivariate rank, draws with their dependence removed, the
probabilities of exceeding thresholds with their Brier scores and
threshold-weighted CRPS, and the reliability table. `Model.verify` forecasts
and hands its draws to them; `Verification` holds what they return.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict

import numpy as np

__all__ = ["Verification", "SetVerification", "ENERGY_SCORE_DRAWS", "energy_scores", "variogram_scores", "dependence_removed",
           "average_ranks", "exceedance_probabilities", "brier_scores", "threshold_weighted_crps",
           "reliability_table"]

# The energy score's ensemble estimator costs draws^2 per case (scoringrules'
# NumPy backend: some 10 ms a case at 200 draws of 5 variables, 0.1 s at 600):
# it is taken on at most this many draws, evenly spaced over the pooled chains.
ENERGY_SCORE_DRAWS = 200
# scoringrules scores all the cases it is given at once, holding every
# pairwise difference: cases go to it in chunks of at most this many.
_ELEMENTS_AT_ONCE = 2 ** 24


# -- scores of joint draws ---------------------------------------------------------------

def _cases_by_variables(observations, draws):
    """observations (case, variable) and draws (case, draw, variable) as
    float arrays, their shapes checked against each other."""
    observations = np.asarray(observations, dtype=np.float64)
    draws = np.asarray(draws, dtype=np.float64)
    if draws.ndim != 3 or observations.shape != (draws.shape[0], draws.shape[2]):
        raise ValueError(f"need observations of shape (case, variable) and draws of shape (case, draw, "
                         f"variable) with the same cases and variables; got observations "
                         f"{observations.shape} and draws {draws.shape}")
    return observations, draws


def _evenly_spaced(draws: np.ndarray, most: int) -> np.ndarray:
    """At most `most` of the draws (axis 1), evenly spaced over all of them,
    so that every chain of pooled draws contributes equally."""
    count = draws.shape[1]
    if count <= most:
        return draws
    return draws[:, _evenly_spaced_positions(count, most)]


def _evenly_spaced_positions(count: int, most: int) -> np.ndarray:
    """The positions round(i (count - 1) / (most - 1)), i = 0 .. most - 1, of
    `most` <= `count` draws evenly spaced over `count` (position 0 for
    one): their step is at least 1, so they are distinct and increasing."""
    return np.round(np.linspace(0, count - 1, most)).astype(np.intp)


def _in_chunks(score, observations: np.ndarray, draws: np.ndarray, per_case: int) -> np.ndarray:
    """score(observations, draws) of the cases in chunks that each hold at
    most _ELEMENTS_AT_ONCE of the `per_case` intermediate elements a case needs."""
    step = max(1, _ELEMENTS_AT_ONCE // max(per_case, 1))
    chunks = [np.asarray(score(observations[i:i + step], draws[i:i + step]), dtype=np.float64)
              for i in range(0, len(draws), step)]
    return np.concatenate(chunks) if chunks else np.empty(0)


def energy_scores(observations, draws, *, max_draws=ENERGY_SCORE_DRAWS):
    """Per case, the energy score of joint draws (scoringrules).

    ES = mean_i ||X_i - y|| - 1/2 mean_ij ||X_i - X_j||, Euclidean norms over
    the variables. The second term costs draws^2 per case, so the score is
    taken on at most `max_draws` draws, evenly spaced over all of them (over
    every chain of pooled draws alike).

    Parameters
    ----------
    observations : array_like, shape (case, variable)
        The observed values of each case.
    draws : array_like, shape (case, draw, variable)
        The joint draws of each case.
    max_draws : int, default ENERGY_SCORE_DRAWS (200)
        The most draws the score is taken on.

    Returns
    -------
    ndarray, shape (case,)
        NaN where an observation of the case is NaN.

    Raises
    ------
    ValueError
        If the shapes do not agree.

    Examples
    --------
    >>> from drelmodel.verification import energy_scores
    >>> draws = np.zeros((1, 4, 2))
    >>> energy_scores([[3.0, 4.0]], draws)
    array([5.])
    """
    import scoringrules

    observations, draws = _cases_by_variables(observations, draws)
    draws = _evenly_spaced(draws, max_draws)
    return _in_chunks(scoringrules.es_ensemble, observations, draws, draws.shape[1] ** 2 * draws.shape[2])


def variogram_scores(observations, draws, *, p=0.5):
    """Per case, the variogram score of order `p` of joint draws (scoringrules).

    ``VS = sum_ij (mean_m |X_mi - X_mj|^p - |y_i - y_j|^p)^2`` over the pairs
    of variables, unweighted: it scores the differences between variables that
    the draws give, so it sees the dependence the margins do not. Its cost is
    linear in the draws, all of which are used.

    Parameters
    ----------
    observations : array_like, shape (case, variable)
        The observed values of each case.
    draws : array_like, shape (case, draw, variable)
        The joint draws of each case.
    p : float, default 0.5
        The order of the variogram: the power of the absolute differences.

    Returns
    -------
    ndarray, shape (case,)
        NaN where an observation of the case is NaN.

    Raises
    ------
    ValueError
        If the shapes do not agree.
    """
    import scoringrules

    observations, draws = _cases_by_variables(observations, draws)
    return _in_chunks(lambda y, x: scoringrules.vs_ensemble(y, x, p=p), observations, draws,
                      draws.shape[1] * draws.shape[2] ** 2)


def dependence_removed(draws, rng: np.random.Generator) -> np.ndarray:
    """The draws with each variable's draws permuted independently in each case.

    Each margin keeps exactly its draws, while the dependence between the
    variables is gone: scored beside the joint draws, they measure what the
    joint model's dependence is worth.

    Parameters
    ----------
    draws : array_like, shape (case, draw, variable)
        The joint draws of each case.
    rng : numpy.random.Generator
        The source of the permutations.

    Returns
    -------
    ndarray, shape (case, draw, variable)
        In each case, each variable's draws in an order of their own.

    Raises
    ------
    ValueError
        If `draws` is not 3-D.
    """
    draws = np.asarray(draws, dtype=np.float64)
    if draws.ndim != 3:
        raise ValueError(f"draws must have shape (case, draw, variable), got {draws.shape}")
    return rng.permuted(draws, axis=1)


def _ranks_ties_at_random(values: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """The ranks 1..m of values (m, variable) along axis 0, ties in random order."""
    order = np.lexsort((rng.random(values.shape), values), axis=0)
    ranks = np.empty(values.shape)
    np.put_along_axis(ranks, order, np.arange(1.0, len(values) + 1)[:, None], axis=0)
    return ranks


def average_ranks(observations, draws, rng: np.random.Generator) -> np.ndarray:
    """Per case, the multivariate rank of the observation among the draws by
    average ranks.

    The observation and the m draws are ranked variable by variable; each
    one's pre-rank is the mean of its ranks over the variables; the rank of
    the observation is that of its pre-rank among all m + 1 pre-ranks. Ties
    are broken at random at both steps (censored variables tie at their
    thresholds). Where the draws come from the distribution the observation
    comes from, the rank is uniform on 1 .. m + 1; draws too narrow give a
    U-shaped histogram of ranks, too wide a humped one, as for one variable.

    Parameters
    ----------
    observations : array_like, shape (case, variable)
        The observed values of each case.
    draws : array_like, shape (case, draw, variable)
        The m joint draws of each case.
    rng : numpy.random.Generator
        The source of the tie-breaks.

    Returns
    -------
    ndarray of float, shape (case,)
        Ranks in 1 .. m + 1; NaN where an observation of the case is NaN.

    Raises
    ------
    ValueError
        If the shapes do not agree.
    """
    observations, draws = _cases_by_variables(observations, draws)
    out = np.full(len(observations), np.nan)
    for case in np.flatnonzero(~np.isnan(observations).any(axis=1)):
        members = np.concatenate([observations[case, None], draws[case]])
        pre_ranks = _ranks_ties_at_random(members, rng).mean(axis=1)
        below = np.count_nonzero(pre_ranks[1:] < pre_ranks[0])
        ties = np.count_nonzero(pre_ranks[1:] == pre_ranks[0])
        out[case] = 1 + below + rng.integers(0, ties + 1)
    return out


# -- exceedances -----------------------------------------------------------------------------

def exceedance_probabilities(draws, thresholds) -> np.ndarray:
    """Per case and threshold, the share of the draws above the threshold.

    Parameters
    ----------
    draws : array_like, shape (case, draw)
        One variable's draws.
    thresholds : array_like, shape (threshold,)
        The thresholds, on the draws' scale.

    Returns
    -------
    ndarray, shape (case, threshold)
        The share of each case's draws above each threshold.

    Raises
    ------
    ValueError
        If `draws` is not 2-D.
    """
    draws = _one_variable(draws)
    thresholds = np.asarray(thresholds, dtype=np.float64)
    return np.mean(draws[:, :, None] > thresholds, axis=1)


def brier_scores(observations, probabilities, thresholds) -> np.ndarray:
    """Per case and threshold, the Brier score (p - 1{y > t})^2 of the
    probability p of exceeding the threshold t (scoringrules).

    Parameters
    ----------
    observations : array_like, shape (case,)
        The observed value of each case.
    probabilities : array_like, shape (case, threshold)
        As `exceedance_probabilities` gives them.
    thresholds : array_like, shape (threshold,)
        The thresholds, on the observations' scale.

    Returns
    -------
    ndarray, shape (case, threshold)
        NaN where the observation is NaN.

    Raises
    ------
    ValueError
        If the shapes do not agree.
    """
    import scoringrules

    observations = np.asarray(observations, dtype=np.float64)
    probabilities = np.asarray(probabilities, dtype=np.float64)
    thresholds = np.asarray(thresholds, dtype=np.float64)
    if probabilities.shape != (observations.size, thresholds.size):
        raise ValueError(f"need probabilities of shape (case, threshold) = "
                         f"{(observations.size, thresholds.size)}, got {probabilities.shape}")
    out = np.full(probabilities.shape, np.nan)
    seen = ~np.isnan(observations)
    outcomes = (observations[seen, None] > thresholds).astype(np.float64)
    out[seen] = scoringrules.brier_score(outcomes, probabilities[seen])
    return out


def threshold_weighted_crps(observations, draws, thresholds) -> np.ndarray:
    """Per case and threshold t, the CRPS of the draws above t (scoringrules'
    ``twcrps_ensemble``, chaining function v(x) = max(x, t)): the CRPS of the
    forecast and the observation both cut off below t, so it scores only
    how well the forecast places values beyond t.

    Parameters
    ----------
    observations : array_like, shape (case,)
        The observed value of each case.
    draws : array_like, shape (case, draw)
        One variable's draws of each case.
    thresholds : array_like, shape (threshold,)
        The thresholds t, on the observations' scale.

    Returns
    -------
    ndarray, shape (case, threshold)
        NaN where the observation is NaN.

    Raises
    ------
    ValueError
        If `draws` is not 2-D with a row per observation.
    """
    import scoringrules

    draws = _one_variable(draws)
    observations = np.asarray(observations, dtype=np.float64)
    if observations.shape != draws.shape[:1]:
        raise ValueError(f"need one observation per row of draws, got observations of shape "
                         f"{observations.shape} and draws of shape {draws.shape}")
    return np.column_stack([
        scoringrules.twcrps_ensemble(observations, draws, v_func=lambda x, t=t: np.maximum(x, t))
        for t in np.asarray(thresholds, dtype=np.float64)]).reshape(len(draws), -1)


def reliability_table(probabilities, outcomes, bins=10):
    """The reliability table of probability forecasts: in equal bins of the
    forecast probability, the mean forecast probability, the observed
    frequency of the event and the number of forecasts.

    Parameters
    ----------
    probabilities : array_like, shape (case,)
        The forecast probability of the event in each case.
    outcomes : array_like, shape (case,)
        1 where the event happened, 0 where not, NaN where unknown (left out).
    bins : int, default 10
        The number of equal bins of [0, 1].

    Returns
    -------
    pandas.DataFrame
        Indexed by the bins of [0, 1] (the last one holds 1), with columns
        ``forecast``, ``observed`` (NaN in an empty bin) and ``count``.

    Raises
    ------
    ValueError
        If the shapes differ.
    """
    import pandas as pd

    probabilities = np.asarray(probabilities, dtype=np.float64)
    outcomes = np.asarray(outcomes, dtype=np.float64)
    if probabilities.shape != outcomes.shape:
        raise ValueError(f"probabilities {probabilities.shape} and outcomes {outcomes.shape} differ in shape")
    seen = ~np.isnan(outcomes)
    which = np.minimum((probabilities[seen] * bins).astype(np.intp), bins - 1)
    count = np.bincount(which, minlength=bins)
    with np.errstate(invalid="ignore"):
        forecast = np.bincount(which, probabilities[seen], minlength=bins) / count
        observed = np.bincount(which, outcomes[seen], minlength=bins) / count
    index = pd.IntervalIndex.from_breaks(np.arange(bins + 1) / bins, closed="left", name="bin")
    return pd.DataFrame({"forecast": forecast, "observed": observed, "count": count}, index=index)


def _warn_if_uninformative(pair, probabilities: np.ndarray, outcomes: np.ndarray) -> None:
    """A warning naming the variable and threshold of `pair` where no
    observation and no draw exceeds the threshold, or all do: every
    forecast is then right by construction, its Brier score 0 and its
    reliability table one bin, which says nothing of the forecasts."""
    import warnings

    seen = outcomes[~np.isnan(outcomes)]
    for value, words in ((0.0, "no observation and no forecast draw exceeds it"),
                         (1.0, "every observation and every forecast draw exceeds it")):
        if np.all(probabilities == value) and np.all(seen == value):
            name, threshold = pair
            warnings.warn(f"threshold {threshold:g} of {name!r}: {words}, so its Brier score and "
                          "reliability table say nothing of the forecasts", UserWarning, stacklevel=4)


def _one_variable(draws) -> np.ndarray:
    draws = np.asarray(draws, dtype=np.float64)
    if draws.ndim != 2:
        raise ValueError(f"draws of one variable must have shape (case, draw), got {draws.shape}")
    return draws


# -- what Model.verify returns ------------------------------------------------------------------


@dataclass
class Verification:
    """Scores of forecasts against what was observed, as `Model.verify`
    returns them.

    Attributes
    ----------
    target : str, int or tuple
        The variable scored (named as in the data), or a tuple of the
        variables scored jointly.
    scores : pandas.DataFrame
        One row per case, indexed like the cases. For one target the
        columns ``crps`` (the CRPS of the forecast draws), ``crps_climatology``
        (the CRPS of the climatology draws), ``log_score`` (minus the log
        predictive density, so that lower is better, as for the CRPS) and
        ``pit`` (the forecast distribution function at the observation,
        randomised between F(y-) and F(y) where the observation ties with
        draws, as at a threshold). For several targets ``energy`` and
        ``variogram`` (`energy_scores`, `variogram_scores` on the data
        scale), ``log_score`` (minus the joint log density), ``rank`` (the
        multivariate rank, `average_ranks`), each with an ``_independent``
        twin scoring the draws with their dependence removed (the log score
        of independent margins: minus the sum of each target's log density),
        and per target ``crps_<target>`` and ``crps_climatology_<target>``
        (the same for both sets of draws, whose margins are the same). NaN
        where an observation the score needs is missing.
    forecasts : xarray.DataArray
        The forecast draws on the data scale, pooled over chains: dims
        (case, draw) for one target, (case, draw, variable) for several.
    pit_histogram : pandas.Series of int or None
        For one target, counts of the PIT values in equal bins of [0, 1].
    independent : xarray.DataArray or None
        For several targets, `forecasts` with each target's draws permuted
        independently within each case (`dependence_removed`).
    rank_histogram : pandas.DataFrame or None
        For several targets, counts of the multivariate ranks in equal bins
        of [0, 1] (rank r of m + 1 at (r - 1/2) / (m + 1)), columns
        ``joint`` and ``independent``.
    exceedances : pandas.DataFrame or None
        With thresholds, one row per (variable, threshold, case): the
        forecast ``probability`` of exceeding the threshold, the
        ``observed`` outcome (1, 0 or NaN), its ``brier`` score, that of
        the climatology's probability (``brier_climatology``) and the
        threshold-weighted CRPS ``twcrps`` above it.
    reliability : pandas.DataFrame or None
        With thresholds, the reliability table (`reliability_table`) of each
        (variable, threshold), rows indexed by (variable, threshold, bin).

    Means over the cases skip those without an observation.
    """

    target: object
    scores: object
    forecasts: object
    pit_histogram: object = None
    independent: object = None
    rank_histogram: object = None
    exceedances: object = None
    reliability: object = None

    @property
    def _several(self) -> bool:
        """Whether several targets were scored jointly (`target` a tuple)."""
        return isinstance(self.target, tuple)

    @property
    def targets(self) -> tuple:
        """The variables scored, as a tuple even for one.

        Returns
        -------
        tuple of str
        """
        return self.target if self._several else (self.target,)

    def _per_target(self, prefix):
        import pandas as pd

        if not self._several:
            return float(self.scores[prefix].mean())
        return pd.Series({t: float(self.scores[f"{prefix}_{t}"].mean()) for t in self.target},
                         name=prefix)

    @property
    def crps(self):
        """The mean CRPS of the forecasts.

        Returns
        -------
        float or pandas.Series
            The mean of ``scores["crps"]``; for several targets one per
            target, indexed by the targets.
        """
        return self._per_target("crps")

    @property
    def crps_climatology(self):
        """The mean CRPS of the climatology.

        Returns
        -------
        float or pandas.Series
            The mean of ``scores["crps_climatology"]``; for several targets
            one per target.
        """
        return self._per_target("crps_climatology")

    @property
    def crps_skill(self):
        """The skill of the forecasts against the climatology.

        Returns
        -------
        float or pandas.Series
            1 - `crps` / `crps_climatology`: 0 no better than the climatology,
            1 perfect, negative worse; for several targets one per target.
        """
        return 1.0 - self.crps / self.crps_climatology

    @property
    def log_score(self) -> float:
        """The mean of ``scores["log_score"]``, the forecasts' (joint) log score.

        Returns
        -------
        float
        """
        return float(self.scores["log_score"].mean())

    @property
    def joint_and_independent(self):
        """The mean scores of the joint draws beside those of the draws with
        their dependence removed.

        Returns
        -------
        pandas.DataFrame
            Rows ``energy``, ``variogram`` and ``log_score``, columns
            ``joint`` and ``independent``.

        Raises
        ------
        ValueError
            If one target was scored.
        """
        import pandas as pd

        self._need_several("joint_and_independent")
        rows = ["energy", "variogram", "log_score"]
        return pd.DataFrame({"joint": [float(self.scores[r].mean()) for r in rows],
                             "independent": [float(self.scores[f"{r}_independent"].mean()) for r in rows]},
                            index=rows)

    @property
    def worth(self):
        """What the joint model's dependence is worth: the relative
        improvement of the mean energy and variogram scores of the joint
        draws over those of the draws with their dependence removed.

        Returns
        -------
        pandas.Series
            ``energy`` and ``variogram``, each 1 - joint / independent: 0 the
            dependence gains nothing, positive it improves the score.

        Raises
        ------
        ValueError
            If one target was scored.
        """
        means = self.joint_and_independent.loc[["energy", "variogram"]]
        return (1.0 - means["joint"] / means["independent"]).rename("worth")

    @property
    def exceedance_scores(self):
        """The mean Brier score, that of the climatology, the Brier skill
        and the mean threshold-weighted CRPS of each variable and threshold.

        Returns
        -------
        pandas.DataFrame
            Indexed by (variable, threshold), columns ``brier``,
            ``brier_climatology`` (the Brier score of the share of the
            climatology's draws above the threshold), ``brier_skill`` (1 -
            brier / brier_climatology, as `crps_skill` is made: 0 no better
            than the climatology, 1 perfect) and ``twcrps``.

        Raises
        ------
        ValueError
            If `Model.verify` was given no thresholds.
        """
        if self.exceedances is None:
            raise ValueError("no thresholds were verified: give verify thresholds={variable: [...]}")
        means = self.exceedances.groupby(["variable", "threshold"], sort=False)[
            ["brier", "brier_climatology", "twcrps"]].mean()
        means.insert(2, "brier_skill", 1.0 - means["brier"] / means["brier_climatology"])
        return means

    def plot(self):
        """Draw the PIT histogram, or for several targets the multivariate rank
        histograms of the joint and the dependence-removed draws; with
        thresholds also the reliability diagram.

        Returns
        -------
        matplotlib.figure.Figure
            One axes for the histogram, a second for the reliability
            diagram where thresholds were verified.

        Raises
        ------
        ImportError
            If matplotlib is not installed.
        """
        import matplotlib.pyplot as plt

        panels = 1 if self.reliability is None else 2
        fig, axes = plt.subplots(1, panels, figsize=(5.5 * panels, 4), squeeze=False)
        if self.rank_histogram is None:
            _draw_histogram(axes[0, 0], {"PIT": self.pit_histogram}, "PIT", f"PIT of {self.target!r}")
        else:
            _draw_histogram(axes[0, 0], {name: self.rank_histogram[name] for name in self.rank_histogram},
                            "multivariate rank (average ranks)",
                            f"ranks of {', '.join(map(repr, self.target))}")
        if self.reliability is not None:
            _draw_reliability(axes[0, 1], self.reliability)
        fig.tight_layout()
        return fig

    def _need_several(self, what):
        if not self._several:
            raise ValueError(f"{what} compares joint draws of several targets; {self.target!r} was "
                             f"verified alone")

    def __repr__(self):
        lines = self._joint_lines() if self.rank_histogram is not None else self._single_lines()
        if self.exceedances is not None:
            lines += self._exceedance_lines()
        return "\n".join(lines)

    def _single_lines(self):
        cases = int(self.scores["crps"].notna().sum())
        return [f"Verification of {self.target!r} on {cases} cases",
                f"  mean CRPS              {self.crps:.4f}",
                f"  mean CRPS, climatology {self.crps_climatology:.4f}",
                f"  CRPS skill             {self.crps_skill:.4f}",
                f"  mean log score         {self.log_score:.4f}",
                f"  PIT histogram          {_counts(self.pit_histogram)}"]

    def _joint_lines(self):
        cases = int(self.scores["energy"].notna().sum())
        means, worth = self.joint_and_independent, self.worth
        lines = [f"Verification of {', '.join(map(repr, self.target))} jointly on {cases} cases",
                 f"  {'mean score':24s} {'joint':>10s} {'independent':>12s} {'worth':>8s}"]
        for row, label in (("energy", "energy score"), ("variogram", "variogram score"),
                           ("log_score", "log score")):
            if means.loc[row].isna().all():
                continue
            gain = f"{worth[row]:8.4f}" if row in worth else ""
            lines.append(f"  {label:24s} {means.joint[row]:10.4f} {means.independent[row]:12.4f} {gain}")
        for t, crps, skill in zip(self.target, self.crps, self.crps_skill):
            lines.append(f"  {'CRPS ' + repr(t):24s} {crps:10.4f}   (skill {skill:.4f})")
        lines += [f"  rank histogram, joint       {_counts(self.rank_histogram['joint'])}",
                  f"  rank histogram, independent {_counts(self.rank_histogram['independent'])}"]
        return lines

    def _exceedance_lines(self):
        scores = self.exceedance_scores
        labels = [f"{name} > {threshold:g}" for name, threshold in scores.index]
        width = max(map(len, labels + ["exceedances"]))
        lines = [f"  {'exceedances':{width + 2}s} {'mean Brier':>10s}   {'Brier skill':>11s}   {'mean twCRPS':>11s}"]
        for label, brier, skill, twcrps in zip(labels, scores["brier"], scores["brier_skill"], scores["twcrps"]):
            lines.append(f"    {label:{width}s} {brier:10.4f}   {skill:11.4f}   {twcrps:11.4f}")
        lines.append("  reliability (forecast probability, observed frequency, count per bin)")
        for (name, threshold), table in self.reliability.groupby(level=["variable", "threshold"], sort=False):
            used = table[table["count"] > 0]
            lines.append(f"    {name} > {threshold:g}: " + ", ".join(
                f"{f:.2f}/{o:.2f}/{int(c)}" for f, o, c in used.itertuples(index=False)))
        return lines


@dataclass
class SetVerification(Verification):
    """Scores of a set's forecasts, as `ModelSet.verify` and
    `ModelSet.backtest` return them: those of all cases, as `Verification`
    holds them for one model, with the keys beside them, and a summary per
    group.

    Attributes
    ----------
    scores : pandas.DataFrame
        One row per case, in the cases' order, on a plain RangeIndex: first
        the key columns (the set's `by` names), then the cases' own labels
        (each level of their index that is not a key, named as the level;
        an unnamed one ``case``), then the score columns of
        `Verification`; a backtest's then ``r_hat`` and ``ess_bulk``, the
        largest r_hat and smallest bulk ESS of the case's member. No name
        is both an index level and a column, so ``scores.groupby(key)``,
        ``reset_index()`` and ``to_csv`` work for every key, a rolling
        set's date included.
    exceedances : pandas.DataFrame or None
        With thresholds, one row per (variable, threshold, case) on a plain
        RangeIndex: the columns ``variable`` and ``threshold``, the cases'
        key and label columns as in `scores`, then the columns of
        `Verification`'s exceedances.
    groups : pandas.DataFrame
        Indexed by the key, in the order of the keys' first cases: the
        number of cases scored (``cases``) and the mean of every score
        column (NaN left out) but the PIT and the ranks (a backtest's
        member's ``r_hat`` and ``ess_bulk`` among them); for one target
        ``crps``, ``crps_climatology``, ``crps_skill`` (1 - crps /
        crps_climatology) and ``log_score``.
    errors : dict
        Of a backtest with ``errors="collect"``: the message of each key
        whose fit or verification failed; empty otherwise.

    The other attributes are those of `Verification`, over all cases in the
    cases' order. A backtest keeps no forecast draws: its ``forecasts`` and
    ``independent`` are None.
    """

    groups: object = None
    errors: object = None

    def __repr__(self):
        return f"{super().__repr__()}\n  groups                 {len(self.groups)} (per group in .groups)"


def _counts(histogram) -> str:
    return " ".join(str(int(c)) for c in histogram.to_numpy())


def _draw_histogram(ax, histograms: Dict, xlabel: str, title: str) -> None:
    """Bars of each histogram (counts in equal bins of [0, 1]) side by side,
    with the count a flat histogram would have."""
    width = 1.0 / len(next(iter(histograms.values())))
    for k, (label, counts) in enumerate(histograms.items()):
        share = width / len(histograms)
        ax.bar(np.arange(len(counts)) * width + k * share, counts.to_numpy(), width=share, align="edge",
               label=label, edgecolor="white")
    total = next(iter(histograms.values())).sum()
    ax.axhline(total * width, color="black", linewidth=1, label="flat")
    ax.set(xlim=(0, 1), xlabel=xlabel, ylabel="cases", title=title)
    ax.legend()


def _draw_reliability(ax, reliability) -> None:
    for (name, threshold), table in reliability.groupby(level=["variable", "threshold"], sort=False):
        used = table[table["count"] > 0]
        ax.plot(used["forecast"], used["observed"], marker="o", label=f"{name} > {threshold:g}")
    ax.plot([0, 1], [0, 1], color="black", linewidth=1, linestyle="--", label="reliable")
    ax.set(xlim=(0, 1), ylim=(0, 1), xlabel="forecast probability", ylabel="observed frequency",
           title="reliability")
    ax.legend()


# -- histograms and tables labelled ------------------------------------------------------------

def _bin_index(bins: int):
    """The `bins` equal bins of [0, 1], closed on the left, as np.histogram makes them."""
    import pandas as pd

    return pd.IntervalIndex.from_breaks(np.linspace(0.0, 1.0, bins + 1), closed="left")


def _histogram(counts: np.ndarray, bins: int, name: str):
    """`counts` as a Series labelled by the `bins` equal bins of [0, 1]."""
    import pandas as pd

    return pd.Series(counts, index=_bin_index(bins), name=name)


def _sorted_by_threshold(table):
    """`table`, whose rows come in blocks of a variable and a threshold
    (variables in the order given, each one's thresholds increasing), with
    its index's levels in that order: the variables as they come, the
    thresholds increasing. Its codes are then lexically sorted, so that
    ``table.loc[(variable, threshold)]`` indexes within pandas' sort depth,
    whatever the types of the names (which need not compare with each
    other)."""
    import pandas as pd

    index = table.index
    variables = pd.unique(index.codes[0])
    order = np.empty(len(index.levels[0]), dtype=np.intp)
    order[variables] = np.arange(len(variables))
    thresholds = np.argsort(index.levels[1].to_numpy(), kind="stable")
    rank = np.empty(len(thresholds), dtype=np.intp)
    rank[thresholds] = np.arange(len(thresholds))
    levels = [index.levels[0][variables], index.levels[1][thresholds], *index.levels[2:]]
    codes = [order[index.codes[0]], rank[index.codes[1]], *index.codes[2:]]
    return table.set_axis(pd.MultiIndex(levels=levels, codes=codes, names=index.names), axis=0)
