"""A verification as plain arrays, and labelled as a `Verification`.

`Model.verify` forecasts the targets of its cases, takes their
climatology and log scores as a `Scorable`, and hands it here:
`verification_parts` scores it into a `Part` of plain arrays (score
columns, histogram counts, exceedances, the draws), which `verification_of`
labels as the `Verification` that `Model.verify` returns. A set scores the
Scorables of a batch's members together and hands back their Parts
unlabelled (see `drelmodel._sets.scores`).

One target's scores of several Scorables are taken at once, their cases'
rows stacked: every operation runs along a row (a case's draws), so each
row's value is the one its Scorable alone gives, bit for bit, and the cost
of each array operation is paid once per batch rather than per member.

The random parts, in the order they are drawn from the call's generator:
one target, a uniform per case for the randomised PIT; several, the
permutations that remove the dependence, then the tie-breaks of the joint
draws' ranks, then those of the independent draws'.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from drelmodel._checks import checked_count
from drelmodel.verification import (Verification, _bin_index, _evenly_spaced_positions, _histogram,
                                    _sorted_by_threshold, average_ranks,
                                    brier_scores, dependence_removed, energy_scores, exceedance_probabilities,
                                    reliability_table, threshold_weighted_crps, variogram_scores,
                                    _warn_if_uninformative)

# The draws (rows x draws) of a block of cases that one target's scores are
# taken on at once: the work arrays of a block (sorted copies, indicators,
# scoringrules' own) stay about a MiB each beside the draws a verification keeps.
ELEMENTS_A_BLOCK = 2 ** 17

# The columns of an exceedance table, in order.
EXCEEDANCE_COLUMNS = ("probability", "observed", "brier", "brier_climatology", "twcrps")


def thinned_draws(count: int, draws) -> Optional[np.ndarray]:
    """The positions among a case's `count` pooled draws (chain by chain)
    that a verification given `draws` uses: None (all) for None, else
    `draws` positions evenly spaced over all of them, round(i (count - 1)
    / (draws - 1)) for i = 0 .. draws - 1, so that every chain gives its
    share. TypeError or ValueError naming `draws` for anything but an
    integer from 1 to `count`."""
    if draws is None:
        return None
    draws = checked_count("draws", draws)
    if draws > count:
        raise ValueError(f"draws must be at most the {count} draws a case has "
                         f"(chains x (chain_length - 2 burn_in)), got {draws}")
    return _evenly_spaced_positions(count, draws)


def randomised_pit(y: np.ndarray, draws: np.ndarray, uniforms: np.ndarray) -> np.ndarray:
    """F(y-) + U (F(y) - F(y-)) with F the empirical distribution of each
    case's draws and U its uniform; NaN where y is NaN."""
    below = np.mean(draws < y[:, None], axis=1)
    at_or_below = np.mean(draws <= y[:, None], axis=1)
    return np.where(np.isnan(y), np.nan, below + uniforms * (at_or_below - below))


def bin_counts(values, bins: int) -> np.ndarray:
    """Counts of the values (NaN left out) in `bins` equal bins of [0, 1]."""
    values = np.asarray(values, dtype=np.float64)
    return np.histogram(values[~np.isnan(values)], bins=bins, range=(0.0, 1.0))[0]


def bin_counts_by_block(values: np.ndarray, sizes: Sequence[int], bins: int) -> np.ndarray:
    """`bin_counts` of each block of consecutive values (block b has
    sizes[b] values), (block, bin): the bins are numpy.histogram's,
    [e_i, e_i+1) for the edges e = linspace(0, 1, bins + 1), the last one
    closed, so a value on an edge falls where numpy.histogram puts it."""
    edges = np.linspace(0.0, 1.0, bins + 1)
    block = np.repeat(np.arange(len(sizes)), sizes)
    kept = ~np.isnan(values)
    index = np.minimum(np.searchsorted(edges, values[kept], side="right") - 1, bins - 1)
    return np.bincount(block[kept] * bins + index, minlength=len(sizes) * bins).reshape(len(sizes), bins)


def crps_columns(y: np.ndarray, draws: np.ndarray, climate: np.ndarray, suffix: str) -> Dict:
    """The CRPS of one target's draws (case, draw) and of its climatology
    draws, (draw,) or per case (case, draw), against the observations y
    (case,): each ensemble sorted here (np.sort, the values scoringrules'
    own argsort and gather give), then scoringrules' estimator on sorted
    members."""
    import scoringrules

    climate = np.broadcast_to(np.sort(climate, axis=-1), (len(y), climate.shape[-1]))
    return {f"crps{suffix}": scoringrules.crps_ensemble(y, np.sort(draws, axis=-1), sorted_ensemble=True),
            f"crps_climatology{suffix}": scoringrules.crps_ensemble(y, climate, sorted_ensemble=True)}


@dataclass
class Part:
    """A verification's scores as plain arrays, before they are labelled:
    the score columns' names and values (case, column), the PIT counts (one
    target) or the rank counts (bin, joint/independent; several targets),
    the (variable, threshold) pairs with their exceedances (pair, case,
    `EXCEEDANCE_COLUMNS`), and the forecast draws (and those
    with their dependence removed) unless dropped. A set's members hand
    these back, small and quick to pickle; `verification_of` labels one."""

    columns: Tuple[str, ...]
    scores: np.ndarray
    pit: Optional[np.ndarray]
    ranks: Optional[np.ndarray]
    pairs: Tuple[Tuple[str, float], ...]
    exceedances: Optional[np.ndarray]
    forecasts: Optional[np.ndarray] = None
    independent: Optional[np.ndarray] = None


@dataclass
class Scorable:
    """A verification's forecasts before they are scored: the targets
    (scored jointly if `several`), the observations y (case, target), the
    forecast draws (case, draw, target), the climatology's draws (draw,
    target) or per case (case, draw, target), minus the log densities
    (joint; for several targets also that of independent margins) and the
    generator of the verification's random parts."""

    targets: Tuple[str, ...]
    several: bool
    y: np.ndarray
    draws: np.ndarray
    climate: np.ndarray
    log_scores: Tuple
    rng: np.random.Generator


def verification_parts(scorables: Sequence[Scorable], bins: int, thresholds: Dict[str, np.ndarray]) -> List[Part]:
    """The Part of each Scorable (all of one verification's settings: the
    same targets), in their order."""
    if not scorables:
        return []
    if scorables[0].several:
        return [several_targets_part(s.targets, s.y, s.draws, s.climate, s.log_scores, s.rng, bins, thresholds)
                for s in scorables]
    return one_target_parts(scorables, bins, thresholds)


def one_target_parts(scorables: Sequence[Scorable], bins: int, thresholds: Dict[str, np.ndarray]) -> List[Part]:
    """The Parts of one target, their cases' rows stacked: the CRPS of the
    draws and of the climatology, the log score and the randomised PIT with
    each Scorable's uniforms, its histogram counted per Scorable, and the
    exceedances. The rows are scored in blocks of about `ELEMENTS_A_BLOCK`
    draws (`row_blocks`), so that the work arrays stay a few MiB beside the
    draws kept."""
    sizes = [len(s.y) for s in scorables]
    y = np.concatenate([s.y[:, 0] for s in scorables])
    uniforms = np.concatenate([s.rng.uniform(size=len(s.y)) for s in scorables])
    columns = ("crps", "crps_climatology", "log_score", "pit")
    scores = np.empty((len(y), len(columns)))
    scores[:, 2] = np.concatenate([s.log_scores[0] for s in scorables])
    pairs = exceedance_pairs(thresholds)
    exceedances = np.empty((len(pairs), len(y), len(EXCEEDANCE_COLUMNS))) if pairs else None
    for rows, draws, climate in row_blocks(scorables):
        crps = crps_columns(y[rows], draws, climate, "")
        scores[rows, 0], scores[rows, 1] = crps["crps"], crps["crps_climatology"]
        scores[rows, 3] = randomised_pit(y[rows], draws, uniforms[rows])
        if pairs:
            exceedances[:, rows] = exceedance_arrays(y[rows, None], draws[:, :, None], climate[:, :, None],
                                                     thresholds)[1]
    counts = bin_counts_by_block(scores[:, 3], sizes, bins)
    ends = np.cumsum(sizes)
    return [Part(columns, scores[end - size:end], counts[b], None, pairs,
                 None if exceedances is None else exceedances[:, end - size:end], forecasts=s.draws[:, :, 0])
            for b, (s, size, end) in enumerate(zip(scorables, sizes, ends))]


def row_blocks(scorables: Sequence[Scorable]) -> Iterator[Tuple[slice, np.ndarray, np.ndarray]]:
    """(rows, draws, climatology) of consecutive blocks of the Scorables'
    stacked cases, one target's: the rows as a slice of the stack, the
    draws and each row's climatology draws (row, draw), of about
    `ELEMENTS_A_BLOCK` draws a block, a block taking rows of several
    Scorables where theirs are few."""
    step = max(1, ELEMENTS_A_BLOCK // max(1, scorables[0].draws.shape[1]))
    pieces, taken, first = [], 0, 0
    for s in scorables:
        start = 0
        while start < len(s.y):
            stop = min(len(s.y), start + step - taken)
            pieces.append((s, start, stop))
            taken, start = taken + stop - start, stop
            if taken == step:
                yield _block(pieces, first, taken)
                pieces, first, taken = [], first + taken, 0
    if pieces:
        yield _block(pieces, first, taken)


def _block(pieces, first: int, taken: int) -> Tuple[slice, np.ndarray, np.ndarray]:
    """The rows, draws and climatology of the (Scorable, start, stop) pieces."""
    draws = np.concatenate([s.draws[start:stop, :, 0] for s, start, stop in pieces])
    climate = np.concatenate([np.broadcast_to(s.climate[..., 0], (len(s.y), s.climate.shape[-2]))[start:stop]
                              for s, start, stop in pieces])
    return slice(first, first + taken), draws, climate


def several_targets_part(targets: Sequence[str], y, draws, climate, log_scores, rng, bins, thresholds) -> Part:
    """The Part of several targets jointly: y (case, target), draws (case,
    draw, target), climate (draw, target) or (case, draw, target),
    log_scores a pair (joint, independent) of arrays (case,)."""
    independent = dependence_removed(draws, rng)
    columns = {}
    joint_log_score, independent_log_score = log_scores
    for name, sample, log_score in (("", draws, joint_log_score),
                                    ("_independent", independent, independent_log_score)):
        columns[f"energy{name}"] = energy_scores(y, sample)
        columns[f"variogram{name}"] = variogram_scores(y, sample)
        columns[f"log_score{name}"] = log_score
        columns[f"rank{name}"] = average_ranks(y, sample, rng)
    for k, t in enumerate(targets):
        columns.update(crps_columns(y[:, k], draws[:, :, k], climate[..., k], f"_{t}"))
    slots = draws.shape[1] + 1
    ranks = np.column_stack([bin_counts((columns[f"rank{name}"] - 0.5) / slots, bins) for name in ("", "_independent")])
    return Part(tuple(columns), np.column_stack(list(columns.values())), None, ranks,
                *exceedance_arrays(y, draws, climate, thresholds, targets), forecasts=draws, independent=independent)


def exceedance_pairs(thresholds: Dict[str, np.ndarray]) -> Tuple[Tuple[str, float], ...]:
    """The (variable, threshold) pairs of `thresholds`, in the order of
    `exceedance_arrays`: the variables in its order, each one's thresholds
    increasing."""
    return tuple((name, float(t)) for name, values in thresholds.items() for t in np.unique(values))


def exceedance_arrays(y, draws, climate, thresholds: Dict[str, np.ndarray], targets=None):
    """The (variable, threshold) pairs of `thresholds` (variable to
    thresholds: the variables in its order, each one's thresholds
    increasing) and their exceedances (pair, case, `EXCEEDANCE_COLUMNS`:
    probability, observed, Brier score, Brier score of the climatology's
    probability, threshold-weighted CRPS), from y (case, target), draws
    (case, draw, target) and the climatology (draw, target) or (case,
    draw, target) of `targets` (one target: the only one)."""
    if not thresholds:
        return (), None
    pairs, blocks = [], []
    for name, values in thresholds.items():
        values = np.unique(values)
        k = 0 if targets is None else list(targets).index(name)
        probability = exceedance_probabilities(draws[:, :, k], values)
        observed = np.where(np.isnan(y[:, k, None]), np.nan, y[:, k, None] > values)
        brier = brier_scores(y[:, k], probability, values)
        climate_probability = (np.broadcast_to(exceedance_probabilities(climate[None, :, k], values), probability.shape)
                               if climate.ndim == 2 else exceedance_probabilities(climate[:, :, k], values))
        brier_climatology = brier_scores(y[:, k], climate_probability, values)
        twcrps = threshold_weighted_crps(y[:, k], draws[:, :, k], values)
        pairs.extend((name, float(t)) for t in values)
        blocks.append(np.stack([probability, observed, brier, brier_climatology, twcrps], axis=-1).transpose(1, 0, 2))
    return tuple(pairs), np.concatenate(blocks)


def verification_of(target, part: Part, index, bins: int) -> Verification:
    """The Verification of `target` (a name, or a tuple of several) from
    its Part, the cases labelled by `index`."""
    import pandas as pd
    import xarray as xr

    scores = pd.DataFrame(dict(zip(part.columns, part.scores.T)), index=index)
    tables = exceedance_tables(part, index, bins)
    if isinstance(target, str):
        forecasts = xr.DataArray(part.forecasts, dims=("case", "draw"), coords={"case": index.rename("case")},
                                 name=target)
        return Verification(target, scores, forecasts, _histogram(part.pit, bins, "pit"), **tables)
    rank_histogram = pd.DataFrame(part.ranks, index=_bin_index(bins), columns=["joint", "independent"])
    coords = {"case": index.rename("case"), "variable": list(target)}
    labelled = [xr.DataArray(a, dims=("case", "draw", "variable"), coords=coords, name=n)
                for a, n in ((part.forecasts, "forecast"), (part.independent, "independent"))]
    return Verification(tuple(target), scores, labelled[0], None, labelled[1], rank_histogram, **tables)


def exceedance_tables(part: Part, index, bins: int) -> Dict:
    """The exceedance table of a Part's (variable, threshold) pairs and
    each pair's reliability table."""
    import pandas as pd

    if not part.pairs:
        return {}
    frames, tables = {}, {}
    for pair, values in zip(part.pairs, part.exceedances):
        _warn_if_uninformative(pair, values[:, 0], values[:, 1])
        frames[pair] = pd.DataFrame(dict(zip(EXCEEDANCE_COLUMNS, values.T)), index=index.rename("case"))
        tables[pair] = reliability_table(values[:, 0], values[:, 1], bins)
    return {"exceedances": _sorted_by_threshold(pd.concat(frames, names=["variable", "threshold"])),
            "reliability": _sorted_by_threshold(pd.concat(tables, names=["variable", "threshold"]))}
