"""The summary of many members' chains at once: the statistics and
diagnostics of ``arviz.summary`` computed on arrays of series x chains x
draws, every parameter of every member in one pass of numpy (or, on the
data scale, every variable's mean, sd and quantiles per kept sample, from
`drelmodel._datascale`).

For each series (one parameter of one member, chains c = 1..C of N draws):

- mean, sd (ddof 1) and the highest density interval of probability p:
  the narrowest of the intervals [x_(i), x_(i + floor(p n))] of the n
  sorted draws;
- split chains: each chain's first and last floor(N/2) draws as two chains
  (Vehtari, Gelman, Simpson, Carpenter and Buerkner 2021);
- rank normalisation: z = Phi^-1((r - 3/8) / (n + 1/4)), r the average rank
  of a draw among all n draws of the series (Blom's offset);
- R-hat of chains x_c of N draws: sqrt(((N - 1)/N W + B/N) / W) with W the
  mean within-chain variance and B / N the variance of the chain means; the
  reported r_hat is the larger of the R-hat of the rank-normalised split
  chains and that of the rank-normalised split chains of |x - median|;
- effective sample size of chains of N draws, with rho_t the autocorrelation
  at lag t combined over chains (1 - (W - mean_c acov_c(t)) / var+, var+ =
  (N - 1)/N W + B / N): C N / tau, tau = -1 + 2 sum_t rho_t summed over
  Geyer's initial positive sequence of pairs rho_2j + rho_2j+1, made
  monotone (each pair no larger than the one before), at least 1/log10(C N);
- ess_bulk of the rank-normalised split chains, ess_tail the smaller of
  those of the split indicators x <= q at the 5% and 95% quantiles, the
  Monte Carlo errors of the mean sqrt(var / ess_mean) and of the sd from
  the effective size of the split squared deviations, as ArviZ takes them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Sequence, Tuple

import numpy as np
from scipy import fft, special

from drelmodel._datascale import data_scale_draws, quantile_label
from drelmodel._sets.routing import Samples
from drelmodel.transforms import Identity


# The columns of the summary, in order (the interval's named by its probability).
COLUMNS = ("mean", "sd", "hdi_low", "hdi_high", "mcse_mean", "mcse_sd", "ess_bulk", "ess_tail", "r_hat")

# Members summarised together in one pass: every pass over arrays of one shape.
BLOCK = 8

# Decimals of each column in the summary's default rounding, as ArviZ rounds its own.
DECIMALS = {"ess_bulk": 0, "ess_tail": 0, "r_hat": 2}


def parameters(names: Sequence[str]) -> List[str]:
    """The labels of a member's parameters: mu[v], sd[v], corr[v, w]."""
    rows, cols = np.triu_indices(len(names), k=1)
    return ([f"mu[{v}]" for v in names] + [f"sd[{v}]" for v in names]
            + [f"corr[{names[i]}, {names[j]}]" for i, j in zip(rows, cols)])


def kept_samples(member) -> Tuple[Tuple[str, ...], List[Tuple[np.ndarray, np.ndarray]]]:
    """A member's names and each chain's kept samples (means, packed
    covariances): all its summary needs, plain arrays that pickle cheaply.
    The member is a fitted Model, or the kept samples of one fitted on
    another process (`drelmodel._sets.routing.Samples`)."""
    if isinstance(member, Samples):
        return member.names, list(member.samples)
    fit = member._fitted()
    return fit.names, [engine.get_samples() for engine in fit.engines]


def packed_position(n: int, i, j):
    """The position of V_ij (i <= j) in the upper triangle of an n x n
    matrix packed row by row: row i starts after n + (n - 1) + ... + (n - i
    + 1) = i n - i (i - 1) / 2 numbers."""
    return i * n - i * (i - 1) // 2 + (j - i)


def parameter_draws(n: int, mu: np.ndarray, cov: np.ndarray) -> np.ndarray:
    """Members' kept samples as (member, parameter, chain, draw), from their
    means mu (member, chain, draw, n) and packed covariances cov (member,
    chain, draw, n(n+1)/2): the means, the standard deviations sqrt(V_ii)
    and the correlations V_ij / (sd_i sd_j), as `Model.to_inference_data`
    gives them."""
    diagonal = np.arange(n)
    rows, cols = np.triu_indices(n, k=1)
    sd = np.sqrt(cov[..., packed_position(n, diagonal, diagonal)])
    corr = cov[..., packed_position(n, rows, cols)] / (sd[..., rows] * sd[..., cols])
    return np.concatenate([mu, sd, corr], axis=3).transpose(0, 3, 1, 2)


def summary_rows(hdi_prob: float, items) -> List[np.ndarray]:
    """The summary (parameter, column) of each member of `items` (key,
    names, kept samples): its means, standard deviations and correlations
    (`parameter_draws`), computed with `stacked_rows`."""
    return stacked_rows(hdi_prob, items, lambda which, n, mu, cov: parameter_draws(n, mu, cov))


@dataclass(frozen=True)
class DataScale:
    """The settings of a summary on the data scale: the interval's
    probability and the quantiles' probabilities."""

    hdi_prob: float
    quantiles: Tuple[float, ...]


def data_parameters(names: Sequence, quantiles: Sequence[float]) -> List[str]:
    """The labels of a member's rows on the data scale: mean[v], sd[v],
    q0.5[v], ..., as `Model.summary` (scale="data") gives them."""
    return [f"{stat}[{v}]" for stat in ("mean", "sd", *map(quantile_label, quantiles)) for v in names]


def data_summary_rows(shared: DataScale, items) -> List[np.ndarray]:
    """The summary (row, column) on the data scale of each member of
    `items` (key, names, kept samples, transforms): per kept sample each
    variable's mean, sd and quantiles on the data scale
    (`drelmodel._datascale`), from the sample's means and standard
    deviations, computed member by member, then summarised with
    `stacked_rows`."""
    def draws_of(which, n, mu, cov):
        moments = parameter_draws(n, mu, cov)[:, :2 * n].transpose(0, 2, 3, 1)      # (member, chain, draw, 2n)
        out = []
        for k, sample in zip(which, moments):
            rows = data_scale_draws(items[k][3], sample[..., :n], sample[..., n:], shared.quantiles)
            out.append(np.concatenate(list(rows.values()), axis=-1))
        return np.stack(out).transpose(0, 3, 1, 2)
    return stacked_rows(shared.hdi_prob, items, draws_of)


def stacked_rows(hdi_prob: float, items, draws_of) -> List[np.ndarray]:
    """The summary (row, column) of each member of `items` (key, names,
    kept samples, ...), its rows the series draws_of(positions of the
    members in `items`, n, mu, cov) gives (member, row, chain, draw) from
    their means mu (member, chain, draw, n) and packed covariances. The
    members of one shape of samples are stacked and computed in blocks of
    `BLOCK` members, the last block filled up with copies of its last
    member. numpy's reductions add in an order that may depend on the shape
    of the array, so every block has the same shape: a member's summary is
    then the same bit for bit whichever members share its batch."""
    shapes = [(len(item[1]), len(item[2]), item[2][0][0].shape[0]) for item in items]
    out: List[np.ndarray] = [None] * len(items)
    for shape in dict.fromkeys(shapes):
        which = [k for k, other in enumerate(shapes) if other == shape]
        mu = np.array([[m for m, _ in items[k][2]] for k in which])
        cov = np.array([[c for _, c in items[k][2]] for k in which])
        draws = draws_of(which, shape[0], mu, cov)
        filled = np.concatenate([draws, np.repeat(draws[-1:], -len(which) % BLOCK, axis=0)])
        rows = np.concatenate([summarise(filled[b:b + BLOCK].reshape(-1, *draws.shape[2:]), hdi_prob)
                               for b in range(0, len(filled), BLOCK)])
        for part, k in zip(np.split(rows[:len(which) * draws.shape[1]], len(which)), which):
            out[k] = part
    return out


def member_transforms(member, template) -> Tuple:
    """The transforms of a member's variables: a fitted Model's own; for the
    kept samples of one fitted on another process, the template's by name
    (the identity where it names none), as the member is rebuilt."""
    if isinstance(member, Samples):
        return tuple(template.transform.get(name, Identity()) for name in member.names)
    return member._fitted().variables.transforms


def summarise(x: np.ndarray, hdi_prob: float) -> np.ndarray:
    """The summary columns of each series of x (series, chain, draw)."""
    series = x.shape[0]
    flat = x.reshape(series, -1)
    mean = flat.mean(axis=1)
    deviations = (flat - mean[:, None]) ** 2
    variance = deviations.sum(axis=1) / (flat.shape[1] - 1)
    order = np.argsort(flat, axis=1)
    ordered = np.take_along_axis(flat, order, axis=1)
    low, high = highest_density_interval(ordered, hdi_prob)
    split = split_chains(x)
    z_split, r_hat = ranked_split_chains(x, order, ordered)
    squared = split_chains(deviations.reshape(x.shape))
    # The five effective sizes in one pass: the draws (for the error of the
    # mean), their ranks (bulk), the two tail indicators, the squared deviations.
    ess_mean, ess_bulk, ess_low, ess_high, ess_squared = effective_size(np.concatenate(
        [split, z_split, *tail_indicators(x, ordered), squared])).reshape(5, series)
    evar = deviations.mean(axis=1)
    varvar = ((deviations ** 2).mean(axis=1) - evar ** 2) / ess_squared
    return np.column_stack([mean, np.sqrt(variance), low, high, np.sqrt(variance / ess_mean),
                            np.sqrt(varvar / evar / 4), ess_bulk, np.minimum(ess_low, ess_high), r_hat])


def convergence(x: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The r_hat, ess_bulk and ess_tail of each series of x (series, chain,
    draw), as `summarise` takes them, without the other columns."""
    flat = x.reshape(x.shape[0], -1)
    order = np.argsort(flat, axis=1)
    ordered = np.take_along_axis(flat, order, axis=1)
    z_split, r_hat = ranked_split_chains(x, order, ordered)
    ess_bulk, ess_low, ess_high = effective_size(np.concatenate(
        [z_split, *tail_indicators(x, ordered)])).reshape(3, x.shape[0])
    return r_hat, ess_bulk, np.minimum(ess_low, ess_high)


def ranked_split_chains(x: np.ndarray, order: np.ndarray, ordered: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The rank-normalised split chains of each series of x (series, chain,
    draw) and its r_hat (NaN for one chain), from the argsort `order` of
    each series' draws and the draws sorted, `ordered`."""
    flat_size = ordered.shape[1]
    if x.shape[2] % 2 == 0:
        # The split chains hold every draw: their ranks are those of the series.
        z_split = split_chains(normal_scores(order, ordered).reshape(x.shape))
    else:
        z_split = rank_normalised(split_chains(x))
    if x.shape[1] == 1:
        return z_split, np.full(x.shape[0], np.nan)
    half = (flat_size - 1) // 2, flat_size // 2
    median = (ordered[:, half[0]] + ordered[:, half[1]]) / 2      # as numpy's median of the sorted draws
    folded = rank_normalised(split_chains(np.abs(x - median[:, None, None])))
    return z_split, np.maximum(potential_scale_reduction(z_split), potential_scale_reduction(folded))


def tail_indicators(x: np.ndarray, ordered: np.ndarray) -> List[np.ndarray]:
    """The split chains of the indicators x <= q at the 5% and 95% quantiles
    of each series (its draws sorted, `ordered`), whose effective sizes
    give ess_tail."""
    q05, q95 = np.quantile(ordered, [0.05, 0.95], axis=1)
    return [split_chains((x <= q05[:, None, None]).astype(float)),
            split_chains((x <= q95[:, None, None]).astype(float))]


def highest_density_interval(ordered: np.ndarray, prob: float) -> Tuple[np.ndarray, np.ndarray]:
    """The narrowest interval holding floor(prob n) + 1 of each row's n draws,
    sorted (the first such interval where several are as narrow)."""
    n = ordered.shape[1]
    span = int(np.floor(prob * n))
    widths = ordered[:, span:] - ordered[:, :n - span]
    start = np.argmin(widths, axis=1)
    rows = np.arange(len(ordered))
    return ordered[rows, start], ordered[rows, start + span]


def split_chains(x: np.ndarray) -> np.ndarray:
    """(series, 2 C, floor(N/2)): every chain's first half, then every
    chain's last half."""
    half = x.shape[2] // 2
    return np.concatenate([x[:, :, :half], x[:, :, -half:]], axis=1)


def rank_normalised(x: np.ndarray) -> np.ndarray:
    """The normal scores of each draw's average rank among the n draws of
    its series."""
    flat = x.reshape(x.shape[0], -1)
    order = np.argsort(flat, axis=1)
    return normal_scores(order, np.take_along_axis(flat, order, axis=1)).reshape(x.shape)


def normal_scores(order: np.ndarray, ordered: np.ndarray) -> np.ndarray:
    """Phi^-1((r - 3/8) / (n + 1/4)) of the average rank r (1 .. n) of each
    value within its row, from the argsort `order` of each row and the row
    sorted, `ordered`. Tied values share the mean of their ranks: a run of
    equal sorted values at positions i .. j (from 0) gets (i + j) / 2 + 1,
    the others their position + 1, whose scores are the same in every row
    and computed once."""
    series, n = ordered.shape
    position = np.arange(n)
    sorted_scores = np.repeat(special.ndtri((position + 1.0 - 0.375) / (n + 0.25))[None, :], series, axis=0)
    same = ordered[:, 1:] == ordered[:, :-1]
    if same.any():
        # i, the start of each value's run: the last start at or before it;
        # j, its end: the first end at or after it.
        starts = np.concatenate([np.ones((series, 1), dtype=bool), ~same], axis=1)
        ends = np.concatenate([~same, np.ones((series, 1), dtype=bool)], axis=1)
        first = np.maximum.accumulate(np.where(starts, position, 0), axis=1)
        last = np.minimum.accumulate(np.where(ends, position, n - 1)[:, ::-1], axis=1)[:, ::-1]
        tied = first != last
        sorted_scores[tied] = special.ndtri(((first[tied] + last[tied]) / 2.0 + 1.0 - 0.375) / (n + 0.25))
    scores = np.empty(ordered.shape)
    np.put_along_axis(scores, order, sorted_scores, axis=1)
    return scores


def potential_scale_reduction(x: np.ndarray) -> np.ndarray:
    """R-hat of chains (series, chain, draw): sqrt((B/W + N - 1) / N), B = N
    times the variance of the chain means, W the mean chain variance."""
    n = x.shape[2]
    between = n * np.var(x.mean(axis=2), axis=1, ddof=1)
    within = np.var(x, axis=2, ddof=1).mean(axis=1)
    return np.sqrt((between / within + n - 1) / n)


def autocovariance(centred: np.ndarray) -> np.ndarray:
    """The autocovariance of each chain (centred) at every lag (divided by
    N), by FFT on a length of at least 2N (so no wrap-around)."""
    n = centred.shape[-1]
    m = fft.next_fast_len(2 * n)
    padded = np.zeros((*centred.shape[:-1], m))
    padded[..., :n] = centred
    spectrum = fft.rfft(padded, axis=-1)
    return fft.irfft(spectrum * spectrum.conj(), n=m, axis=-1)[..., :n] / n


def first_autocovariances(centred: np.ndarray, lags: int) -> np.ndarray:
    """The autocovariance of each chain (centred) at lags 0 .. lags - 1,
    sum_t c_t c_t+k / N, each lag's sum along the chain."""
    n = centred.shape[-1]
    return np.stack([np.einsum("...t,...t->...", centred[..., :n - k], centred[..., k:])
                     for k in range(min(lags, n))], axis=-1) / n


# Geyer's sequence stops at the first pair of autocorrelations that is not
# positive, a few lags in for chains that mix well. The autocovariances at
# the first DIRECT_LAGS lags are summed directly, a block's series together;
# a series whose sequence runs on past them takes every lag by FFT, alone
# (so that its sums do not depend on which other series run on).
DIRECT_LAGS = 16


def effective_size(x: np.ndarray) -> np.ndarray:
    """The effective sample size of each series of chains (series, chain,
    draw), Geyer's initial monotone sequence estimator (module docstring);
    C N for a series whose draws are all equal."""
    series, chains, n = x.shape
    centred = x - x.mean(axis=2, keepdims=True)
    tau, stopped = initial_sequence_tau(x, first_autocovariances(centred, DIRECT_LAGS))
    for s in np.flatnonzero(~stopped):
        tau[s] = initial_sequence_tau(x[s:s + 1], autocovariance(centred[s:s + 1]))[0][0]
    draws = chains * n
    ess = draws / np.maximum(tau, 1.0 / np.log10(draws))
    constant = np.ptp(x.reshape(series, -1), axis=1) < np.finfo(float).resolution
    ess[constant] = draws
    return ess


def initial_sequence_tau(x: np.ndarray, acov: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """tau = -1 + 2 sum_t rho_t of each series of chains x (series, chain,
    N) over Geyer's initial monotone sequence, from the chains'
    autocovariances acov at the first L lags (NaN where an autocorrelation
    is NaN), and whether the sequence stopped within them (always, with
    every lag): where it did not, tau is not yet known."""
    series, chains, n = x.shape
    lags = acov.shape[-1]
    mean_var = acov[:, :, 0].mean(axis=1) * n / (n - 1.0)
    var_plus = mean_var * (n - 1.0) / n
    if chains > 1:
        var_plus = var_plus + np.var(x.mean(axis=2), axis=1, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        rho = 1.0 - (mean_var[:, None] - acov.mean(axis=1)) / var_plus[:, None]
    rho[:, 0] = 1.0
    # Pairs P_j = rho_2j + rho_2j+1 for j = 0 .. J_lim: the sequence computes
    # P_j for j >= 1 while 2j - 1 < N - 3 and the pair before was positive.
    limit = max(0, (n - 1) // 2 - 1)                  # the j >= 1 with 2j - 1 < N - 3
    pairs = rho[:, 0:2 * limit + 2:2] + rho[:, 1:2 * limit + 2:2]
    known = min(limit, pairs.shape[1])                   # the pairs at hand whose sign may stop it
    nonpositive = pairs[:, :known] <= 0
    found = nonpositive.any(axis=1)
    stopped = found | (lags >= n)
    last = np.where(found, np.argmax(nonpositive, axis=1) if known else 0, limit)
    last = np.minimum(last, pairs.shape[1] - 1)
    rows = np.arange(series)
    # Pairs before the last are positive, summed made monotone; the last
    # pair's even term counts where the pair is kept (>= 0) or the term is
    # positive.
    monotone = np.minimum.accumulate(pairs, axis=1)
    kept = np.arange(pairs.shape[1])[None, :] < last[:, None]
    even = rho[rows, 2 * last]
    tail = np.where((pairs[rows, last] >= 0) | (even > 0), even, 0.0)
    tau = -1.0 + 2.0 * np.where(kept, monotone, 0.0).sum(axis=1) + tail
    tau[np.isnan(rho).any(axis=1) & stopped] = np.nan
    return tau, stopped


def member_convergence(names: Sequence[str], samples) -> np.ndarray:
    """The largest r_hat and the smallest ess_bulk and ess_tail over the
    parameters of one member (its names and each chain's kept samples), NaN
    left out (r_hat is NaN for one chain). Taken on the member's chains
    alone, so that a member gives the same values bit for bit wherever they
    are taken: by a set's diagnostics, or on a backtest's worker."""
    mu = np.array([[m for m, _ in samples]])
    cov = np.array([[c for _, c in samples]])
    r_hat, ess_bulk, ess_tail = convergence(parameter_draws(len(names), mu, cov)[0])
    return np.array([np.fmax.reduce(r_hat), np.fmin.reduce(ess_bulk), np.fmin.reduce(ess_tail)])


def convergence_of(_, item) -> np.ndarray:
    """`member_convergence` of a set's item (key, names, kept samples), as
    a set's call runs it on a worker."""
    _, names, samples = item
    return member_convergence(names, samples)
