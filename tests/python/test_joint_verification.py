"""Scores of joint forecasts and of exceedances: the array-level scoring
functions against scoringrules and counting, the multivariate rank histogram
against draws of known dispersion, and Model.verify with several targets and
thresholds, its summary, its plot and its errors."""

import re
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import scoringrules  # noqa: E402
from scipy import stats  # noqa: E402

from conftest import correlated_data  # noqa: E402
from drelmodel import Model  # noqa: E402
from drelmodel.verification import (ENERGY_SCORE_DRAWS, average_ranks, brier_scores,  # noqa: E402
                                    dependence_removed, energy_scores, exceedance_probabilities,
                                    reliability_table, threshold_weighted_crps, variogram_scores)

COV = np.array([[1.0, 0.8, 0.5], [0.8, 1.0, 0.6], [0.5, 0.6, 1.0]])


def joint_draws(cases, draws, scale=1.0, seed=0):
    """Observations (case, 3) from N(0, COV) and draws (case, draw, 3) from
    N(0, scale^2 COV)."""
    rng = np.random.default_rng(seed)
    y = rng.multivariate_normal(np.zeros(3), COV, size=cases)
    x = scale * rng.multivariate_normal(np.zeros(3), COV, size=(cases, draws))
    return y, x


# -- scores of joint draws -----------------------------------------------------------------

@pytest.mark.parametrize("draws", [50, ENERGY_SCORE_DRAWS + 700])
def test_energy_and_variogram_scores_are_scoringrules_on_the_same_draws(draws):
    y, x = joint_draws(6, draws)
    y[2, 1] = np.nan
    kept = x if draws <= ENERGY_SCORE_DRAWS else x[:, np.round(np.linspace(0, draws - 1,
                                                                           ENERGY_SCORE_DRAWS)).astype(int)]
    energy, variogram = energy_scores(y, x), variogram_scores(y, x)
    seen = [0, 1, 3, 4, 5]
    np.testing.assert_allclose(energy[seen], scoringrules.es_ensemble(y, kept)[seen], rtol=1e-12)
    np.testing.assert_allclose(variogram[seen], scoringrules.vs_ensemble(y, x)[seen], rtol=1e-12)
    assert np.isnan(energy[2]) and np.isnan(variogram[2])


def test_the_energy_score_thins_to_draws_evenly_spaced_over_the_chains():
    # Two chains of 1500 draws, one at 0 and one at 10: ten evenly spaced
    # draws take five from each, where the first ten would all be 0.
    x = np.concatenate([np.zeros((1, 1500, 2)), np.full((1, 1500, 2), 10.0)], axis=1)
    halves = np.concatenate([np.zeros((1, 5, 2)), np.full((1, 5, 2), 10.0)], axis=1)
    assert energy_scores([[0.0, 0.0]], x, max_draws=10)[0] == pytest.approx(
        scoringrules.es_ensemble(np.zeros((1, 2)), halves)[0], rel=1e-12)


def test_removing_the_dependence_keeps_each_margins_draws_and_loses_the_correlation():
    _, x = joint_draws(4, 2000)
    free = dependence_removed(x, np.random.default_rng(1))
    np.testing.assert_array_equal(np.sort(free, axis=1), np.sort(x, axis=1))
    corr = [np.corrcoef(free[c, :, 0], free[c, :, 1])[0, 1] for c in range(4)]
    assert np.max(np.abs(corr)) < 0.1 < 0.7 < np.corrcoef(x[0, :, 0], x[0, :, 1])[0, 1]
    np.testing.assert_array_equal(dependence_removed(x, np.random.default_rng(1)), free)


# -- the multivariate rank histogram ---------------------------------------------------------

def rank_counts(scale, bins=5, cases=1000, draws=19):
    y, x = joint_draws(cases, draws, scale=scale, seed=3)
    ranks = average_ranks(y, x, np.random.default_rng(4))
    assert ((ranks >= 1) & (ranks <= draws + 1) & (ranks == np.round(ranks))).all()
    return np.bincount(((ranks - 1) * bins // (draws + 1)).astype(int), minlength=bins)


def test_the_rank_histogram_is_flat_on_draws_of_the_true_joint_distribution():
    assert stats.chisquare(rank_counts(1.0)).pvalue > 0.01


@pytest.mark.parametrize("scale, shape", [(0.5, "U-shaped"), (2.0, "humped")])
def test_the_rank_histogram_shows_draws_too_narrow_or_too_wide(scale, shape):
    counts = rank_counts(scale)
    assert stats.chisquare(counts).pvalue < 1e-6
    ends, middle = counts[[0, -1]].mean(), counts[2]
    assert (ends > 1.5 * middle) if shape == "U-shaped" else (middle > 1.5 * ends)


def test_ranks_break_ties_at_random_where_the_draws_sit_at_a_threshold():
    # Every draw and every observation at the threshold: the rank is uniform.
    ranks = average_ranks(np.zeros((2000, 2)), np.zeros((2000, 9, 2)), np.random.default_rng(0))
    assert stats.chisquare(np.bincount(ranks.astype(int) - 1, minlength=10)).pvalue > 0.01
    y, x = joint_draws(3, 20)
    y[1, 0] = np.nan
    ranks = average_ranks(y, x, np.random.default_rng(0))
    assert np.isnan(ranks[1]) and not np.isnan(ranks[[0, 2]]).any()


# -- exceedances ------------------------------------------------------------------------------

def test_exceedance_probabilities_and_brier_scores_count_the_draws():
    draws = np.array([[0.0, 0.0, 2.0, 5.0], [1.0, 1.0, 1.0, 12.0], [0.0, 0.0, 0.0, 0.0]])
    y = np.array([3.0, 1.0, np.nan])
    thresholds = [1.0, 10.0]
    p = exceedance_probabilities(draws, thresholds)
    np.testing.assert_array_equal(p, [[0.5, 0.0], [0.25, 0.25], [0.0, 0.0]])
    brier = brier_scores(y, p, thresholds)
    np.testing.assert_allclose(brier[:2], [[0.25, 0.0], [0.0625, 0.0625]], rtol=1e-15)
    assert np.isnan(brier[2]).all()


def test_the_threshold_weighted_crps_is_the_crps_of_values_cut_off_below_the_threshold():
    rng = np.random.default_rng(0)
    draws, y = rng.gamma(1.0, 2.0, size=(5, 300)), np.array([0.0, 0.5, 1.5, 4.0, 9.0])
    twcrps = threshold_weighted_crps(y, draws, [1.0, 3.0])
    for j, t in enumerate([1.0, 3.0]):
        np.testing.assert_allclose(twcrps[:, j], scoringrules.crps_ensemble(np.maximum(y, t),
                                                                            np.maximum(draws, t)), rtol=1e-12)


def test_the_reliability_table_bins_the_probabilities_and_counts_the_outcomes():
    p = np.array([0.05, 0.15, 0.12, 0.95, 1.0, 0.5])
    outcome = np.array([0.0, 1.0, 0.0, 1.0, 1.0, np.nan])
    table = reliability_table(p, outcome, bins=4)
    assert table["count"].tolist() == [3, 0, 0, 2]
    np.testing.assert_allclose(table["forecast"].to_numpy()[[0, 3]], [(0.05 + 0.15 + 0.12) / 3, 0.975])
    np.testing.assert_allclose(table["observed"].to_numpy()[[0, 3]], [1 / 3, 1.0])
    assert table["observed"].iloc[1:3].isna().all()


# -- Model.verify of several targets ------------------------------------------------------------

NAMES = ["rain", "fc", "t"]
SETTINGS = dict(left={"rain": 0.0}, transform={"rain": "sqrt"}, burn_in=20, chain_length=140, chains=2, seed=5)


@pytest.fixture(scope="module")
def days():
    x = correlated_data(3, 80, seed=1).T
    x[:, 0] = np.maximum(x[:, 0] + 0.25, 0.0) ** 2
    frame = pd.DataFrame(x, columns=NAMES, index=pd.date_range("2001-01-01", periods=80, name="day"))
    frame.iloc[65, 1] = np.nan
    return frame.iloc[:60], frame.iloc[60:]


@pytest.fixture(scope="module")
def joint(days):
    train, test = days
    return Model(**SETTINGS).fit(train).verify(test, ["rain", "fc"], seed=2, thresholds={"rain": [0.5, 2.0]})


def test_verify_scores_the_joint_forecast_draws_and_their_independent_twins(days, joint):
    train, test = days
    twin = Model(**SETTINGS).fit(train)
    draws = twin.forecast(test[["t"]], seed=2).sel(variable=["rain", "fc"])
    np.testing.assert_array_equal(joint.forecasts, draws)
    assert joint.forecasts.dims == joint.independent.dims == ("case", "draw", "variable")
    np.testing.assert_array_equal(np.sort(joint.independent, axis=1), np.sort(joint.forecasts, axis=1))
    y = test[["rain", "fc"]].to_numpy()
    scores = joint.scores
    for name, sample in (("", joint.forecasts), ("_independent", joint.independent)):
        np.testing.assert_array_equal(scores[f"energy{name}"], energy_scores(y, sample))
        np.testing.assert_array_equal(scores[f"variogram{name}"], variogram_scores(y, sample))
    for k, t in enumerate(["rain", "fc"]):
        np.testing.assert_array_equal(scores[f"crps_{t}"], scoringrules.crps_ensemble(y[:, k], draws[:, :, k]))
    margins = sum(twin.log_density(test.drop(columns=other), t)
                  for t, other in (("rain", "fc"), ("fc", "rain")))
    np.testing.assert_allclose(scores["log_score_independent"], -margins, rtol=1e-12)
    np.testing.assert_allclose(scores["log_score"], -twin.log_density(test, ["rain", "fc"]), rtol=1e-12)
    assert scores["log_score"].notna().sum() == scores["log_score_independent"].notna().sum() == len(test) - 1
    assert scores.loc[test.index[5]].drop(["crps_rain", "crps_climatology_rain"]).isna().all()
    assert joint.rank_histogram.sum().tolist() == [len(test) - 1] * 2


def test_verify_is_reproducible_by_its_seed(days, joint):
    again = Model(**SETTINGS).fit(days[0]).verify(days[1], ["rain", "fc"], seed=2, thresholds={"rain": [0.5, 2.0]})
    np.testing.assert_array_equal(again.independent, joint.independent)
    pd.testing.assert_frame_equal(again.scores, joint.scores)


def test_verify_without_log_scores_leaves_them_nan_and_the_other_scores_as_they_are(days, joint):
    quick = Model(**SETTINGS).fit(days[0]).verify(days[1], ["rain", "fc"], seed=2, thresholds={"rain": [0.5, 2.0]},
                                                 log_score=False)
    log_scores = ["log_score", "log_score_independent"]
    assert quick.scores[log_scores].isna().all().all()
    pd.testing.assert_frame_equal(quick.scores.drop(columns=log_scores), joint.scores.drop(columns=log_scores))
    assert "log score" not in repr(quick) and "log score" in repr(joint)


def test_the_summary_gives_joint_and_independent_means_and_the_worth(joint):
    means = joint.joint_and_independent
    assert means.loc["energy", "joint"] == pytest.approx(joint.scores["energy"].mean())
    assert means.loc["variogram", "independent"] == pytest.approx(joint.scores["variogram_independent"].mean())
    assert joint.worth["energy"] == pytest.approx(1 - means.loc["energy", "joint"] / means.loc["energy", "independent"])
    assert list(joint.crps.index) == ["rain", "fc"] and joint.targets == ("rain", "fc")
    text = repr(joint)
    for words in ("jointly on 19 cases", "energy score", "variogram score", "worth", "rank histogram, joint",
                  "rain > 0.5", "rain > 2", "reliability"):
        assert words in text


def test_exceedances_of_the_joint_draws_count_them(days, joint):
    test = days[1]
    rain = joint.forecasts.sel(variable="rain").to_numpy()
    table = joint.exceedances.loc[("rain", 2.0)]
    np.testing.assert_array_equal(table["probability"], (rain > 2.0).mean(axis=1))
    np.testing.assert_array_equal(table["observed"], (test.rain > 2.0).astype(float))
    np.testing.assert_allclose(table["brier"], (table["probability"] - table["observed"]) ** 2, rtol=1e-12)
    assert joint.exceedance_scores.loc[("rain", 0.5), "twcrps"] == pytest.approx(
        joint.exceedances.loc[("rain", 0.5), "twcrps"].mean())
    assert joint.reliability.loc[("rain", 0.5), "count"].sum() == len(test)


def test_the_exceedance_tables_come_in_blocks_pandas_indexes_quickly_and_print_aligned(days):
    """Variables in the order given, each one's thresholds increasing; a
    (variable, threshold) looked up without pandas' PerformanceWarning (an
    error here); the summary's numbers right-aligned under their headings."""
    result = Model(**SETTINGS).fit(days[0]).verify(days[1], ["rain", "fc"], seed=2,
                                                   thresholds={"fc": [0.0], "rain": [2.0, 0.5]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for table in (result.exceedances, result.reliability):
            assert len(table.loc[("rain", 0.5)]) and len(table.loc[("fc", 0.0)])
    assert list(dict.fromkeys(result.exceedances.index.droplevel("case"))) == [("fc", 0.0), ("rain", 0.5),
                                                                              ("rain", 2.0)]
    lines = repr(result).splitlines()
    first = lines.index(next(line for line in lines if line.strip().startswith("exceedances")))
    heading, rows = lines[first], lines[first + 1:first + 4]
    ends = [heading.index(word) + len(word) for word in ("mean Brier", "Brier skill", "mean twCRPS")]
    assert [[number.end() for number in re.finditer(r"\d+\.\d{4}", row)] for row in rows] == [ends] * 3


def test_one_target_with_thresholds_keeps_its_scores_and_adds_the_exceedances(days):
    train, test = days
    plain = Model(**SETTINGS).fit(train).verify(test, "rain", seed=3)
    with_thresholds = Model(**SETTINGS).fit(train).verify(test, "rain", seed=3, thresholds={"rain": 1})
    pd.testing.assert_frame_equal(plain.scores, with_thresholds.scores)
    assert plain.exceedances is None and with_thresholds.exceedances.index.get_level_values("threshold")[0] == 1.0
    assert repr(with_thresholds).startswith(repr(plain))


@pytest.mark.parametrize("thresholds, panels, xlabel", [(None, 1, "PIT"), ({"rain": [1.0]}, 2, "PIT")])
def test_the_plot_of_one_target_draws_the_pit_histogram_and_the_reliability_diagram(days, thresholds, panels,
                                                                                    xlabel):
    result = Model(**SETTINGS).fit(days[0]).verify(days[1], "rain", thresholds=thresholds)
    figure = result.plot()
    assert isinstance(figure, matplotlib.figure.Figure)
    axes = figure.get_axes()
    assert len(axes) == panels and axes[0].get_xlabel() == xlabel
    assert sum(bar.get_height() for bar in axes[0].patches) == result.pit_histogram.sum()
    if panels == 2:
        assert axes[1].get_xlabel() == "forecast probability"
    matplotlib.pyplot.close(figure)


def test_the_plot_of_several_targets_draws_both_rank_histograms(joint):
    figure = joint.plot()
    ranks, reliability = figure.get_axes()
    assert ranks.get_xlabel().startswith("multivariate rank")
    assert len(ranks.patches) == 2 * len(joint.rank_histogram)
    assert [t.get_text() for t in reliability.get_legend().get_texts()][:2] == ["rain > 0.5", "rain > 2"]
    matplotlib.pyplot.close(figure)


@pytest.mark.parametrize("target, thresholds, error, match", [
    (["rain", "rain"], None, ValueError, "targets must be distinct"),
    ([], None, ValueError, "at least one variable"),
    (["rain", "snow"], None, ValueError, "'snow' is not a variable"),
    (["rain", "fc"], {"t": [1.0]}, ValueError, "'t', which is not a target"),
    ("rain", {"rain": [np.inf]}, ValueError, "must be finite"),
    ("rain", {"rain": ["wet"]}, ValueError, "must be real numbers"),
    ("rain", [1.0], TypeError, "thresholds must map"),
])
def test_verify_refuses_bad_targets_and_thresholds(days, target, thresholds, error, match):
    model = Model(**SETTINGS).fit(days[0])
    with pytest.raises(error, match=match):
        model.verify(days[1], target, thresholds=thresholds)


@pytest.mark.parametrize("member", ["joint_and_independent", "worth", "exceedance_scores"])
def test_the_joint_and_exceedance_summaries_need_what_they_summarise(days, member):
    result = Model(**SETTINGS).fit(days[0]).verify(days[1], "rain")
    with pytest.raises(ValueError, match="verified alone|no thresholds"):
        getattr(result, member)


@pytest.mark.parametrize("function, arguments", [
    (energy_scores, (np.zeros((2, 3)), np.zeros((2, 5, 2)))),
    (variogram_scores, (np.zeros((2, 3)), np.zeros((2, 5)))),
    (average_ranks, (np.zeros((3, 2)), np.zeros((2, 5, 2)), np.random.default_rng(0))),
    (dependence_removed, (np.zeros((2, 5)), np.random.default_rng(0))),
    (exceedance_probabilities, (np.zeros((2, 5, 1)), [1.0])),
    (brier_scores, (np.zeros(2), np.zeros((2, 3)), [1.0])),
    (threshold_weighted_crps, (np.zeros(3), np.zeros((2, 5)), [1.0])),
    (reliability_table, (np.zeros(2), np.zeros(3))),
])
def test_the_scoring_functions_refuse_arrays_of_other_shapes(function, arguments):
    with pytest.raises(ValueError, match="shape"):
        function(*arguments)


def test_the_brier_skill_is_that_of_the_forecasts_against_the_climatology_s_share(days):
    train, test = days
    model = Model(**SETTINGS).fit(train)
    result = model.verify(test, "rain", seed=3, thresholds={"rain": [0.5]})
    observed = (test["rain"].to_numpy() > 0.5).astype(float)
    forecast = (result.forecasts.to_numpy() > 0.5).mean(axis=1)
    climate = (model.climatology(seed=3).sel(variable="rain").to_numpy() > 0.5).mean()
    brier, brier_climatology = np.mean((forecast - observed) ** 2), np.mean((climate - observed) ** 2)
    means = result.exceedance_scores.loc[("rain", 0.5)]
    assert means["brier"] == pytest.approx(brier, rel=1e-14)
    assert means["brier_climatology"] == pytest.approx(brier_climatology, rel=1e-14)
    assert means["brier_skill"] == pytest.approx(1.0 - brier / brier_climatology, rel=1e-12)
    np.testing.assert_array_equal(result.exceedances["brier_climatology"], (climate - observed) ** 2)


@pytest.mark.parametrize("threshold, words", [(100.0, "no observation and no forecast draw exceeds it"),
                                              (-1.0, "every observation and every forecast draw exceeds it")])
def test_a_threshold_that_splits_nothing_warns_naming_it(days, threshold, words):
    train, test = days
    model = Model(**SETTINGS).fit(train)
    with pytest.warns(UserWarning, match=rf"threshold {threshold:g} of 'rain': {words}") as caught:
        model.verify(test, "rain", seed=3, thresholds={"rain": [threshold, 0.5]})
    assert len(caught) == 1


@pytest.mark.parametrize("draws", [1, 37, 199, 200])
def test_draws_scores_the_evenly_thinned_draws_of_the_whole_forecast(days, draws):
    train, test = days
    model = Model(**SETTINGS).fit(train)                        # 2 chains of 100 draws: m = 200
    whole = model.verify(test, "rain", seed=3, thresholds={"rain": [0.5]})
    thinned = model.verify(test, "rain", seed=3, thresholds={"rain": [0.5]}, draws=draws)
    picks = np.round(np.linspace(0, 199, draws)).astype(int)
    kept = np.ascontiguousarray(whole.forecasts.to_numpy()[:, picks])    # scoringrules sums in memory order
    climate = model.climatology(seed=3).sel(variable="rain").to_numpy()[picks]
    y = test["rain"].to_numpy()
    np.testing.assert_array_equal(thinned.forecasts.to_numpy(), kept)
    np.testing.assert_array_equal(thinned.scores["crps"], scoringrules.crps_ensemble(y, kept))
    # one climatology broadcast over the cases (stride 0) is summed in another order than a tiled copy
    np.testing.assert_allclose(thinned.scores["crps_climatology"],
                               scoringrules.crps_ensemble(y, np.tile(climate, (len(y), 1))), rtol=1e-14)
    np.testing.assert_array_equal(thinned.scores["log_score"], whole.scores["log_score"])
    u = np.random.default_rng(3).uniform(size=len(y))
    below, at = (kept < y[:, None]).mean(axis=1), (kept <= y[:, None]).mean(axis=1)
    np.testing.assert_array_equal(thinned.scores["pit"], below + u * (at - below))
    probability = (kept > 0.5).mean(axis=1)
    np.testing.assert_array_equal(thinned.exceedances["probability"], probability)
    np.testing.assert_array_equal(thinned.exceedances["brier_climatology"],
                                  ((climate > 0.5).mean() - (y > 0.5)) ** 2)


def test_draws_thin_joint_draws_alike(days, joint):
    train, test = days
    thinned = Model(**SETTINGS).fit(train).verify(test, ["rain", "fc"], seed=2, thresholds={"rain": [0.5, 2.0]},
                                                   draws=60)
    picks = np.round(np.linspace(0, 199, 60)).astype(int)
    kept = np.ascontiguousarray(joint.forecasts.to_numpy()[:, picks])     # scoringrules sums in memory order
    np.testing.assert_array_equal(thinned.forecasts.to_numpy(), kept)
    y = test[["rain", "fc"]].to_numpy()
    np.testing.assert_array_equal(thinned.scores["energy"], energy_scores(y, kept))
    np.testing.assert_array_equal(thinned.scores["variogram"], variogram_scores(y, kept))
    np.testing.assert_array_equal(thinned.scores["log_score"], joint.scores["log_score"])
