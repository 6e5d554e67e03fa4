"""The scores of a Model's forecasts against what was observed."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["Verification"]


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


def _randomised_pit(y: np.ndarray, draws: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """F(y-) + U (F(y) - F(y-)) with F the empirical distribution of each
    case's draws; NaN where y is NaN. One uniform per case, in case order."""
    below = np.mean(draws < y[:, None], axis=1)
    at_or_below = np.mean(draws <= y[:, None], axis=1)
    pit = below + rng.uniform(size=len(y)) * (at_or_below - below)
    return np.where(np.isnan(y), np.nan, pit)
