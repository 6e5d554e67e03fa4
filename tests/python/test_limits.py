"""Censoring limits per value: the engine's thresholds of shape (n, T) beside
those of shape (n,), the posterior they give against grids and closed forms,
the Model's explicit flags censoring each value at its own value in fit,
forecast, log_density and verify, and parse_censored."""

from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
import scoringrules
from scipy import stats
from scipy.special import logsumexp

from conftest import correlated_data
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, Model, PyDREL, parse_censored
from drelmodel import unpack_covariances
from test_sample import assert_within

INF = np.inf


def per_value(thresholds, periods):
    """Thresholds per variable (n,) repeated for every period, (n, periods)."""
    return np.repeat(np.asarray(thresholds, dtype=np.float64)[:, None], periods, axis=1)


def censored_record(t=40, seed=4):
    """Two correlated variables; the second left-censored below 0 and
    right-censored above 1.5, each censored value at its threshold."""
    obs = correlated_data(2, t, seed=seed, rho=0.7)
    cm = np.full(obs.shape, OBSERVED, np.int32)
    cm[1, obs[1] <= 0.0], cm[1, obs[1] >= 1.5] = LEFTCENSORED, RIGHTCENSORED
    cm[0, ::9] = MISSING
    obs[1] = np.clip(obs[1], 0.0, 1.5)
    return obs, cm, np.array([-INF, 0.0]), np.array([INF, 1.5])


def batch_se(x, batches=100):
    means = x.reshape(batches, -1).mean(axis=1)
    return means.std(ddof=1) / np.sqrt(batches)


# -- the engine -------------------------------------------------------------------------

def test_equal_limits_per_value_give_the_chain_and_densities_of_limits_per_variable():
    obs, cm, left, right = censored_record()
    t = obs.shape[1]
    runs = []
    for lo, hi in ((left, right), (per_value(left, t), per_value(right, t))):
        engine = PyDREL(2, 50, 450, 11, reproducible=True, verbose=False)
        mu, cov = engine.sample(obs, cm, lo, hi)
        case = np.array([0.3, 0.0])
        forecasts = engine.forecast(case, np.array([MISSING, LEFTCENSORED], np.int32), left, right, seed=3)
        densities = [engine.calc_densities(obs, np.array([o, f], np.int32), lo, hi, 1)
                     for o, f in ((OBSERVED, LEFTCENSORED), (OBSERVED, RIGHTCENSORED))]
        runs.append((mu, np.asarray(cov), forecasts, *densities))
    for written, each in zip(*runs):
        np.testing.assert_array_equal(written, each)


def test_densities_read_each_case_at_its_own_limit():
    """calc_densities with limits per case equals, case by case, the call
    with that case's limits per variable."""
    obs, cm, left, right = censored_record()
    engine = PyDREL(2, 50, 250, 2, verbose=False)
    engine.sample(obs, cm, left, right)
    cases = obs[:, :6]
    lo = per_value(left, 6)
    lo[1] = np.linspace(-0.5, 0.8, 6)
    flags = np.array([OBSERVED, LEFTCENSORED], np.int32)
    at_once = engine.calc_densities(cases, flags, lo, per_value(right, 6), 1)
    one_by_one = [engine.calc_densities(cases[:, [i]], flags, lo[:, i], right, 1)[0] for i in range(6)]
    np.testing.assert_array_equal(at_once, one_by_one)


T = 40
BAD_LIMITS = [
    ("non-finite where censored", dict(left=lambda lo, cm: lo.__setitem__((1, np.flatnonzero(cm[1] == 2)[2]), np.nan)),
     ValueError, r"^Non-finite left-censoring threshold of variable 1 at time period \d+: nan$"),
    ("infinite where right-censored", dict(right=lambda hi, cm: hi.__setitem__((1, np.flatnonzero(cm[1] == 4)[0]), INF)),
     ValueError, r"^Non-finite right-censoring threshold of variable 1 at time period \d+: inf$"),
    ("a column too many", dict(shape=(2, T + 1)), ValueError, r"^leftCensorThresholds has shape \(2, 41\), expected \(2, 40\)$"),
    ("a row too few", dict(shape=(1, T)), ValueError, r"^leftCensorThresholds has shape \(1, 40\), expected \(2, 40\)$"),
    ("one form each", dict(mixed=True), ValueError, "give both per variable or both per value"),
]


@pytest.mark.parametrize("change, exc, match", [row[1:] for row in BAD_LIMITS], ids=[row[0] for row in BAD_LIMITS])
def test_refused_limits_per_value(change, exc, match):
    obs, cm, left, right = censored_record(t=T)
    lo, hi = per_value(left, T), per_value(right, T)
    if "left" in change:
        change["left"](lo, cm)
    if "right" in change:
        change["right"](hi, cm)
    if "shape" in change:
        lo = np.zeros(change["shape"])
    if "mixed" in change:
        hi = right
    engine = PyDREL(2, 5, 20, 1, verbose=False)
    with pytest.raises(exc, match=match):
        engine.sample(obs, cm, lo, hi)
    with pytest.raises(SystemExit):  # nothing was fitted
        engine.gen_climatology()


def test_non_finite_limits_where_no_value_is_censored_are_not_read():
    obs, cm, left, right = censored_record(t=T)
    lo, hi = per_value(left, T), per_value(right, T)
    lo[1, cm[1] != LEFTCENSORED] = np.nan
    hi[:, cm[1] != RIGHTCENSORED] = -INF
    written = PyDREL(2, 5, 20, 1, reproducible=True, verbose=False).sample(obs, cm, left, right)[0]
    np.testing.assert_array_equal(
        PyDREL(2, 5, 20, 1, reproducible=True, verbose=False).sample(obs, cm, lo, hi)[0], written)


def test_sample_and_forecast_takes_limits_per_variable_only():
    obs, cm, left, right = censored_record(t=T)
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        PyDREL(2, 5, 20, 1, verbose=False).sample_and_forecast(
            obs, cm, obs[:, 0].copy(), cm[:, 0].copy(), per_value(left, T), per_value(right, T))


# -- the posterior ----------------------------------------------------------------------

@pytest.mark.parametrize("censored_moves", [False, True])
def test_one_variable_with_many_limits_against_the_posterior_on_a_grid(censored_moves):
    """One variable, each value censored below a limit of its own (eight
    different limits): the chain samples the posterior of (mu, v) under the
    prior 1/v, p ∝ 1/v prod_obs N(y; mu, v) prod_cens Phi((c_t - mu) / sqrt v);
    its means against a numerical integration on a grid."""
    rng = np.random.default_rng(8)
    y = rng.normal(1.0, 2.0, size=40)
    limits = rng.choice(np.linspace(-1.0, 2.5, 8), size=40)
    flags = np.where(y <= limits, LEFTCENSORED, OBSERVED).astype(np.int32)
    values = np.where(flags == LEFTCENSORED, limits, y)
    assert 10 <= (flags == LEFTCENSORED).sum() <= 25 and len(np.unique(limits[flags == LEFTCENSORED])) >= 6

    draws, burn_in = 100000, 1000
    engine = PyDREL(1, burn_in, burn_in + draws, 5, censored_moves=censored_moves, verbose=False)
    mu, cov = engine.sample(values[None], flags[None], limits[None], np.full((1, 40), INF))
    mu, v = mu[:, 0], np.asarray(cov)[:, 0]

    observed, censored = y[flags == OBSERVED], limits[flags == LEFTCENSORED]
    mu_grid = np.linspace(-3.0, 5.0, 401)[:, None]
    log_v = np.linspace(np.log(0.5), np.log(100.0), 501)[None, :]
    sd = np.exp(log_v / 2)
    # the density in (mu, log v): the prior 1/v times the Jacobian v is flat
    log_post = stats.norm.logpdf(observed[None, None, :], mu_grid[..., None], sd[..., None]).sum(axis=-1)
    log_post += stats.norm.logcdf((censored[None, None, :] - mu_grid[..., None]) / sd[..., None]).sum(axis=-1)
    w = np.exp(log_post - log_post.max())
    w /= w.sum()
    # The grid holds the posterior: the mass on its edges, below 1e-5, moves
    # the means by less than 1e-5 of the grid's span, far under their
    # Monte Carlo error.
    assert w[[0, -1], :].sum() + w[:, [0, -1]].sum() < 1e-5
    assert_within(mu.mean(), (w * mu_grid).sum(), batch_se(mu))
    assert_within(v.mean(), (w * np.exp(log_v)).sum(), batch_se(v))


@pytest.mark.parametrize("censored_moves", [False, True])
def test_limits_per_value_beside_an_observed_variable_against_the_bivariate_posterior(censored_moves):
    """x observed, y left-censored at limits of its own. Under the prior
    |S|^(-3/2) (flat in mu) the chain samples, the posterior factorises as
    (mu_x, s_xx) given x, in closed form (E mu_x = mean x, E s_xx =
    S_xx / (T - 4)), and the regression y = a + b x + e, e ~ N(0, r), with
    the prior r^(-3/2) flat in (a, b), given the censored y: its posterior
    means of b and r on a grid."""
    rng = np.random.default_rng(21)
    t = 40
    x = rng.normal(0.0, 1.0, size=t)
    y = 0.5 + 0.8 * x + rng.normal(0.0, 0.6, size=t)
    limits = rng.choice([-0.2, 0.2, 0.5, 0.9, 1.3], size=t)
    flags = np.full((2, t), OBSERVED, np.int32)
    flags[1, y <= limits] = LEFTCENSORED
    censored = flags[1] == LEFTCENSORED
    assert 10 <= censored.sum() <= 30
    obs = np.vstack([x, np.where(censored, limits, y)])
    lo = np.vstack([np.full(t, -INF), limits])

    draws, burn_in = 60000, 1000
    engine = PyDREL(2, burn_in, burn_in + draws, 9, censored_moves=censored_moves, verbose=False)
    mu, cov = engine.sample(obs, flags, lo, np.full((2, t), INF))
    v = unpack_covariances(cov, 2)
    b = v[:, 0, 1] / v[:, 0, 0]
    r = v[:, 1, 1] - v[:, 0, 1] * b
    assert_within(mu[:, 0].mean(), x.mean(), batch_se(mu[:, 0]))
    assert_within(v[:, 0, 0].mean(), ((x - x.mean()) ** 2).sum() / (t - 4), batch_se(v[:, 0, 0]))

    a_grid = np.linspace(-0.5, 1.5, 81)[:, None, None]
    b_grid = np.linspace(0.0, 1.6, 81)[None, :, None]
    log_r = np.linspace(np.log(0.05), np.log(2.0), 81)[None, None, :]
    sd = np.exp(log_r / 2)
    mean = a_grid[..., None] + b_grid[..., None] * x
    # the density in (a, b, log r): the prior r^(-3/2) times the Jacobian r
    log_post = -0.5 * log_r + np.where(
        censored, stats.norm.logcdf((limits - mean) / sd[..., None]),
        stats.norm.logpdf(y, mean, sd[..., None])).sum(axis=-1)
    w = np.exp(log_post - log_post.max())
    w /= w.sum()
    assert_within(b.mean(), (w * b_grid).sum(), batch_se(b))
    assert_within(r.mean(), (w * np.exp(log_r)).sum(), batch_se(r))


# -- the Model --------------------------------------------------------------------------

def lab_record(t=50, seed=3):
    """Two co-measured concentrations, the second reported below limits that
    vary from sample to sample; values, explicit flags and the limits."""
    rng = np.random.default_rng(seed)
    z = rng.multivariate_normal([0.0, 0.3], [[1.0, 0.6], [0.6, 1.0]], size=t)
    values = pd.DataFrame(np.exp(z), columns=["a", "b"], index=pd.RangeIndex(t, name="sample"))
    limits = np.exp(rng.choice([-0.5, 0.0, 0.4, 0.8], size=t))
    flags = pd.DataFrame(OBSERVED, index=values.index, columns=values.columns)
    below = values["b"] <= limits
    flags.loc[below, "b"] = LEFTCENSORED
    values.loc[below, "b"] = limits[below]
    return values, flags


def lab_model(**kwargs):
    settings = dict(transform={"a": "log", "b": "log"}, burn_in=20, chain_length=140, chains=2, seed=4)
    settings.update(kwargs)
    return Model(**settings)


@pytest.fixture(scope="module")
def lab():
    values, flags = lab_record()
    return values, flags, lab_model().fit(values, flags)


def test_flags_at_the_thresholds_give_the_chains_of_the_derived_flags():
    """Flags that censor every value exactly where the thresholds would,
    each at the threshold, give the chains of the flags derived from it."""
    values, _ = lab_record()
    values["b"] = np.maximum(values["b"], 1.0)
    flags = pd.DataFrame(OBSERVED, index=values.index, columns=values.columns)
    flags.loc[values["b"] == 1.0, "b"] = LEFTCENSORED
    derived = lab_model(left={"b": 1.0}).fit(values)
    explicit = lab_model(left={"b": 1.0}).fit(values, flags)
    for a, b in zip(derived.engines, explicit.engines):
        for x, y in zip(a.get_samples(), b.get_samples()):
            np.testing.assert_array_equal(x, y)


def test_the_model_fits_each_value_at_its_transformed_limit(lab):
    values, flags, fitted = lab
    z = np.log(values.to_numpy())
    engine = PyDREL(2, 20, 140, fitted.chain_seeds[1], reproducible=True, wishart=fitted.wishart,
                    censored_moves=fitted.censored_moves, verbose=False)
    lo = np.where(flags.to_numpy() == LEFTCENSORED, z, -INF).T.copy()
    engine.sample(z.T.copy(), flags.to_numpy().T.astype(np.int32), lo, np.full(lo.shape, INF))
    for x, y in zip(engine.get_samples(), fitted.engines[1].get_samples()):
        np.testing.assert_array_equal(x, y)


def pooled(model):
    mus, covs = zip(*(e.get_samples() for e in model.engines))
    burn = model.burn_in
    return (np.concatenate([m[burn:] for m in mus]),
            np.concatenate([unpack_covariances(c, 2)[burn:] for c in covs]))


def test_log_density_of_a_case_censored_at_its_own_limit(lab):
    """Per kept sample, log p(a | b <= c) = log P(b <= c | a) + log p(a) - log P(b <= c),
    and the censored target's log P(b <= c | a), pooled as the log of the mean."""
    _, _, fitted = lab
    cases = pd.DataFrame({"a": [0.7, 1.9, 3.0], "b": [0.5, 1.2, 2.5]})
    flags = pd.DataFrame({"a": [OBSERVED] * 3, "b": [LEFTCENSORED] * 3})
    mu, v = pooled(fitted)
    za, c = np.log(cases["a"].to_numpy())[None], np.log(cases["b"].to_numpy())[None]
    sa, sb = np.sqrt(v[:, 0, 0])[:, None], np.sqrt(v[:, 1, 1])[:, None]
    slope = (v[:, 0, 1] / v[:, 0, 0])[:, None]
    cond_sd = np.sqrt(v[:, 1, 1] - v[:, 0, 1] ** 2 / v[:, 0, 0])[:, None]
    mb_given_a = mu[:, 1:2] + slope * (za - mu[:, 0:1])
    log_side = stats.norm.logcdf((c - mb_given_a) / cond_sd)
    log_a = stats.norm.logpdf(za, mu[:, 0:1], sa) + log_side - stats.norm.logcdf((c - mu[:, 1:2]) / sb) - za
    k = len(mu)
    np.testing.assert_allclose(fitted.log_density(cases, "a", flags), logsumexp(log_a, axis=0) - np.log(k),
                               rtol=1e-9)
    np.testing.assert_allclose(fitted.log_density(cases, "b", flags), logsumexp(log_side, axis=0) - np.log(k),
                               rtol=1e-9)


def test_forecast_given_a_value_censored_at_its_own_limit(lab):
    """The forecast of a given b <= c is the engine's forecast with the
    case's limit, draw for draw; its mean is that of the exact conditionals
    of the kept samples, E[a | b <= c] = mu_a + s_ab / s_b (-phi(h) / Phi(h)),
    h = (c - mu_b) / s_b, within the Monte Carlo error of its effective
    sample size."""
    import arviz

    _, _, fitted = lab
    c = 0.6
    case = pd.DataFrame({"a": [np.nan], "b": [c]})
    flags = pd.DataFrame({"a": [MISSING], "b": [LEFTCENSORED]})
    draws = fitted.forecast(case, flags, seed=5, latent=True).sel(variable="a").to_numpy()[0]
    reported = fitted.forecast(case, flags, seed=5).sel(variable="b").to_numpy()[0]
    assert (reported == c).all()
    from drelmodel._chains import draw_seed_sequence, forecast_seeds
    seeds = forecast_seeds(draw_seed_sequence(5), fitted.chains, 1)
    z = np.array([np.nan, np.log(c)])
    codes = np.array([MISSING, LEFTCENSORED], np.int32)
    engine_draws = np.concatenate([e.forecast(z, codes, np.array([-INF, np.log(c)]), np.full(2, INF),
                                              seed=int(seeds[k, 0]))[:, 0] for k, e in enumerate(fitted.engines)])
    np.testing.assert_array_equal(draws, np.exp(engine_draws))

    # many kept samples for the Monte Carlo comparison on the model scale
    model = lab_model(burn_in=200, chain_length=8200, chains=2).fit(*lab_record())
    latent = np.log(model.forecast(case, flags, seed=1, latent=True).sel(variable="a").to_numpy()[0])
    mu, v = pooled(model)
    used = np.concatenate([np.arange(model.burn_in, len(mu) // 2), len(mu) // 2 + np.arange(model.burn_in, len(mu) // 2)])
    mu, v = mu[used], v[used]
    sb = np.sqrt(v[:, 1, 1])
    h = (np.log(c) - mu[:, 1]) / sb
    exact = np.mean(mu[:, 0] - v[:, 0, 1] / sb * np.exp(stats.norm.logpdf(h) - stats.norm.logcdf(h)))
    per_chain = latent.reshape(2, -1)
    ess = arviz.ess(per_chain[None] if per_chain.ndim == 1 else per_chain)
    assert_within(latent.mean(), exact, latent.std() / np.sqrt(float(ess)))


def test_verify_scores_a_target_censored_at_its_own_limit(lab):
    """The log score is minus the log probability of its side; the CRPS, and
    that of the climatology, are taken against the draws reported at the
    limit."""
    _, _, fitted = lab
    cases = pd.DataFrame({"a": [0.7, 1.9, 3.0], "b": [0.5, 1.2, 2.5]})
    flags = pd.DataFrame({"a": [OBSERVED] * 3, "b": [LEFTCENSORED, OBSERVED, LEFTCENSORED]})
    result = fitted.verify(cases, "b", flags, seed=2)
    np.testing.assert_array_equal(result.scores["log_score"], -fitted.log_density(cases, "b", flags))
    unseen = cases.assign(b=np.nan)
    draws = fitted.forecast(unseen, flags.assign(b=MISSING), seed=2).sel(variable="b").to_numpy()
    draws = np.where(flags[["b"]].to_numpy() == LEFTCENSORED, np.maximum(draws, cases[["b"]].to_numpy()), draws)
    np.testing.assert_array_equal(result.forecasts.to_numpy(), draws)
    np.testing.assert_allclose(result.scores["crps"], scoringrules.crps_ensemble(cases["b"].to_numpy(), draws))
    climate = fitted.climatology(seed=2).sel(variable="b").to_numpy()
    climate = np.where(flags[["b"]].to_numpy() == LEFTCENSORED, np.maximum(climate, cases[["b"]].to_numpy()),
                       climate)
    np.testing.assert_allclose(result.scores["crps_climatology"],
                               scoringrules.crps_ensemble(cases["b"].to_numpy(), climate))


def test_a_variable_with_limits_per_value_only_is_forecast_by_its_latent_draws(lab):
    """b has no threshold: its forecast is the latent concentration, draws
    below every limit of the record included, the same with latent=True."""
    values, flags, fitted = lab
    case = pd.DataFrame({"a": [1.0], "b": [np.nan]})
    reported = fitted.forecast(case, seed=3).sel(variable="b")
    assert (reported < values["b"][flags["b"] == LEFTCENSORED].min()).any()
    assert reported.equals(fitted.forecast(case, seed=3, latent=True).sel(variable="b"))


MODEL_REFUSALS = [
    ("censored NaN without threshold", lambda v, f: (v.assign(b=np.where(f["b"] == LEFTCENSORED, np.nan, v["b"])), f),
     r"variable 'b', period \d+: flagged left-censored with no value, and the variable has no left threshold"),
    ("limit outside the transform", lambda v, f: (v.assign(b=np.where(f["b"] == LEFTCENSORED, 0.0, v["b"])), f),
     r"variable 'b', period \d+: the left-censored value 0.0 lies outside the domain of its transform"),
]


@pytest.mark.parametrize("change, match", [r[1:] for r in MODEL_REFUSALS], ids=[r[0] for r in MODEL_REFUSALS])
@pytest.mark.parametrize("call", ["fit", "forecast", "log_density"])
def test_the_model_refuses_limits_it_cannot_use(lab, change, match, call):
    values, flags, fitted = lab
    values, flags = change(values, flags)
    with pytest.raises(ValueError, match=match):
        if call == "fit":
            lab_model().fit(values, flags)
        elif call == "forecast":
            fitted.forecast(values, flags)
        else:
            fitted.log_density(values, "a", flags)


def test_a_censored_value_without_a_value_takes_the_threshold(lab):
    values, flags, _ = lab
    at_one = values.assign(b=np.where(flags["b"] == LEFTCENSORED, 1.0, np.maximum(values["b"], 1.0)))
    flags_at_one = flags.copy()
    flags_at_one.loc[at_one["b"] == 1.0, "b"] = LEFTCENSORED
    unknown = at_one.assign(b=np.where(flags_at_one["b"] == LEFTCENSORED, np.nan, at_one["b"]))
    a = lab_model(left={"b": 1.0}).fit(at_one, flags_at_one)
    b = lab_model(left={"b": 1.0}).fit(unknown, flags_at_one)
    np.testing.assert_array_equal(a.engines[0].get_samples()[0], b.engines[0].get_samples()[0])


def test_limits_per_value_survive_files_pickling_and_summary(lab, tmp_path):
    import pickle

    values, flags, fitted = lab
    fitted.save(tmp_path / "lab.npz")
    for again in (Model.load(tmp_path / "lab.npz"), pickle.loads(pickle.dumps(fitted))):
        assert again.log_density(values, "a", flags).equals(fitted.log_density(values, "a", flags))
        assert again.forecast(values.iloc[:2], flags.iloc[:2], seed=1).equals(
            fitted.forecast(values.iloc[:2], flags.iloc[:2], seed=1))
    assert list(fitted.summary().index[:2]) == ["mu[a]", "mu[b]"]


def test_a_set_and_fit_many_carry_limits_per_value():
    """A ModelSet's member fitted with its rows' flags is the Model fitted
    alone to them; a fit_many job with thresholds per value is the engine's
    fit with them."""
    from drelmodel import FitJob, ModelSet, fit_many

    values, flags = lab_record(t=60)
    values["site"] = np.repeat(["north", "south"], 30)
    models = ModelSet(lab_model(), by="site").fit(values, flags)
    for site, rows in (("north", slice(0, 30)), ("south", slice(30, 60))):
        alone = lab_model(seed=models.group_seed(site)).fit(values.iloc[rows].drop(columns="site"), flags.iloc[rows])
        for a, b in zip(alone.engines, models[site].engines):
            np.testing.assert_array_equal(a.get_samples()[0], b.get_samples()[0])
    for call, message in ((lambda: ModelSet(lab_model(), by="site").fit(values, flags.iloc[::-1]),
                           "flags must be a DataFrame with the index of data"),
                          (lambda: models.log_density(values, "a", flags.to_numpy()[:-1]),
                           r"flags must have a row per row of data \(60\)")):
        with pytest.raises(ValueError, match=message):
            call()
    assert models.log_density(values, "a", flags.to_numpy()).equals(models.log_density(values, "a", flags))
    # the set's forecasts, densities and scores are its members' with their rows' flags
    cases, case_flags = values.iloc[[0, 40, 1]], flags.iloc[[0, 40, 1]]
    member_rows = {"north": [0, 2], "south": [1]}
    density = models.log_density(cases, "b", case_flags)
    draws = models.forecast(cases.assign(a=np.nan), case_flags.assign(a=MISSING), seed=6)
    scores = models.verify(cases, "b", case_flags, seed=6).scores
    for site, rows in member_rows.items():
        member, part, part_flags = models[site], cases.iloc[rows].drop(columns="site"), case_flags.iloc[rows]
        np.testing.assert_array_equal(density.iloc[rows], member.log_density(part, "b", part_flags))
        np.testing.assert_array_equal(draws.to_numpy()[rows], member.forecast(
            part.assign(a=np.nan), part_flags.assign(a=MISSING), seed=models.draw_seed(6, site)).to_numpy())
        own = member.verify(part, "b", part_flags, seed=models.draw_seed(6, site)).scores
        pd.testing.assert_frame_equal(scores.iloc[rows][own.columns].set_axis(own.index), own)

    obs, cm, left, right = censored_record(t=T)
    lo = per_value(left, T)
    lo[1, cm[1] == LEFTCENSORED] -= np.linspace(0.0, 0.5, (cm[1] == LEFTCENSORED).sum())
    job = FitJob(obs, cm, lo, per_value(right, T), 2, 10, 60, 7, reproducible=True, verbose=False)
    engine = PyDREL(2, 10, 60, 7, reproducible=True, verbose=False)
    np.testing.assert_array_equal(fit_many([job])[0].mu, engine.sample(obs, cm, lo, per_value(right, T))[0])


# -- the Model remembers its limits per value ---------------------------------------------

CALLS_WITH_DATA = {
    "forecast": lambda m, data, flags: m.forecast(data.assign(a=np.nan), None if flags is None else
                                                  flags.assign(a=MISSING), seed=1),
    "log_density": lambda m, data, flags: m.log_density(data, "a", flags),
    "verify": lambda m, data, flags: m.verify(data, "a", flags, seed=1),
}


def copies(model, tmp_path):
    """The model, a pickled copy and one read from its file."""
    import pickle

    model.save(tmp_path / "m.npz")
    return {"fitted": model, "pickled": pickle.loads(pickle.dumps(model)), "file": Model.load(tmp_path / "m.npz")}


@pytest.mark.parametrize("call", CALLS_WITH_DATA)
def test_values_without_flags_of_a_variable_fitted_with_limits_per_value_warn_once(lab, call, tmp_path):
    import warnings

    values, flags, fitted = lab
    for source, model in copies(fitted, tmp_path).items():
        with pytest.warns(UserWarning) as caught:
            CALLS_WITH_DATA[call](model, values, None)
        assert len(caught) == 1, source
        message = str(caught[0].message)
        assert message.startswith("'b' was fitted with censoring limits per value") and "Pass flags=" in message
        assert caught[0].filename == __file__            # pointing at the caller's line
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            CALLS_WITH_DATA[call](model, values, flags)
            if call == "forecast":                           # b not given: nothing is misread
                model.forecast(values[["a"]], seed=1)
                model.forecast(values.assign(b=np.nan), seed=1)


def test_no_warning_for_a_model_fitted_without_limits_per_value(tmp_path):
    """Flags at the thresholds are no limits of their own; a file written
    before the Model remembered its limits has none."""
    import warnings

    values, flags = lab_record()
    at_threshold = values.assign(b=np.maximum(values["b"], 1.0))
    threshold_flags = flags.copy()
    threshold_flags["b"] = np.where(at_threshold["b"] == 1.0, LEFTCENSORED, OBSERVED)
    models = {"no flags": lab_model().fit(values),
              "flags at the threshold": lab_model(left={"b": 1.0}).fit(at_threshold, threshold_flags)}
    lab_model().fit(values, flags).save(tmp_path / "limits.npz")
    with np.load(tmp_path / "limits.npz") as archive:
        entries = {key: archive[key] for key in archive.files}
    assert entries.pop("limits_per_value").tolist() == [False, True]
    np.savez(tmp_path / "older.npz", **entries)
    models["older file"] = Model.load(tmp_path / "older.npz")
    for name, model in models.items():
        for call in CALLS_WITH_DATA.values():
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                call(model, values, None)
    with np.load(tmp_path / "limits.npz") as archive:
        entries = {key: archive[key] for key in archive.files}
    entries["limits_per_value"] = np.array([1, 0])
    np.savez(tmp_path / "bad.npz", **entries)
    with pytest.raises(ValueError, match="malformed entry 'limits_per_value': one boolean per name"):
        Model.load(tmp_path / "bad.npz")


@pytest.mark.parametrize("pool", [False, True], ids=["threads", "processes"])
def test_a_set_remembers_its_members_limits_per_value(pool):
    """Also where members were fitted on another process and travel as their
    kept samples."""
    import warnings
    from concurrent.futures import ProcessPoolExecutor
    from drelmodel import ModelSet

    values, flags = lab_record(t=60)
    values["site"] = np.repeat(["north", "south"], 30)
    executor = ProcessPoolExecutor(2) if pool else None
    try:
        models = ModelSet(lab_model(), by="site").fit(values, flags, executor=executor)
        with pytest.warns(UserWarning, match="'b' was fitted with censoring limits per value") as caught:
            models.log_density(values, "a", executor=executor)
        assert len(caught) == 1
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            models.log_density(values, "a", flags, executor=executor)
    finally:
        if executor:
            executor.shutdown()


# -- text -------------------------------------------------------------------------------

TEXT = [
    ("<0.5", 0.5, LEFTCENSORED), ("< 0.5", 0.5, LEFTCENSORED), ("<1e-3", 1e-3, LEFTCENSORED),
    (" <  .25 ", 0.25, LEFTCENSORED), (">750000", 750000.0, RIGHTCENSORED), ("> 7.5E5", 750000.0, RIGHTCENSORED),
    ("0.8", 0.8, OBSERVED), ("-2", -2.0, OBSERVED), (0.8, 0.8, OBSERVED), (3, 3.0, OBSERVED),
    (np.float32(0.5), 0.5, OBSERVED), ("", np.nan, MISSING), ("  ", np.nan, MISSING), (None, np.nan, MISSING),
    (np.nan, np.nan, MISSING), (pd.NA, np.nan, MISSING),
]
REFUSED_TEXT = ["<", "<abc", "1.2.3", "<<2", "> ", "ND", "<nan", "inf", "<0.5 mg", True, np.inf]


@pytest.mark.parametrize("entry, value, flag", TEXT, ids=[repr(r[0]) for r in TEXT])
def test_parse_censored_reads_text_as_laboratories_write_it(entry, value, flag):
    values, flags = parse_censored(pd.Series(["1", entry], index=["x", "y"], name="lead", dtype=object))
    np.testing.assert_array_equal(values.to_numpy(), [1.0, value])
    np.testing.assert_array_equal(flags.to_numpy(), [OBSERVED, flag])
    assert values.name == flags.name == "lead" and list(values.index) == ["x", "y"]


@pytest.mark.parametrize("entry", REFUSED_TEXT, ids=map(repr, REFUSED_TEXT))
def test_parse_censored_refuses_what_it_cannot_read_naming_column_and_row(entry):
    frame = pd.DataFrame({"lead": ["1", "2"], "zinc": ["<3", entry]}, index=["s1", "s2"])
    with pytest.raises(ValueError, match=r"^column 'zinc', row 's2': cannot read "):
        parse_censored(frame)


U_LEFT = {"qualifiers": {"U": "left", "J": "observed", "E": "observed"}}
COMMA = {"decimal": ","}
SPELLINGS = [
    ("<=0.1", {}, 0.1, LEFTCENSORED), ("≤ 0.1", {}, 0.1, LEFTCENSORED), (">= 2", {}, 2.0, RIGHTCENSORED),
    ("≥2", {}, 2.0, RIGHTCENSORED), (Decimal("0.5"), {}, 0.5, OBSERVED), (Decimal("NaN"), {}, np.nan, MISSING),
    ("<0,1", COMMA, 0.1, LEFTCENSORED), ("1,5", COMMA, 1.5, OBSERVED), (",5", COMMA, 0.5, OBSERVED),
    ("-2", COMMA, -2.0, OBSERVED), (0.25, COMMA, 0.25, OBSERVED),
    ("0.1 U", U_LEFT, 0.1, LEFTCENSORED), ("0.1U", U_LEFT, 0.1, LEFTCENSORED), ("0.1 u", U_LEFT, 0.1, LEFTCENSORED),
    ("< 0.1 U ", U_LEFT, 0.1, LEFTCENSORED), ("0.3 j", U_LEFT, 0.3, OBSERVED), ("0.3", U_LEFT, 0.3, OBSERVED),
    ("1E", U_LEFT, 1.0, OBSERVED), ("1E5", U_LEFT, 1e5, OBSERVED), ("0,1 U", {**U_LEFT, **COMMA}, 0.1, LEFTCENSORED),
]
MISREAD = [
    ("0.1 U", {}, "cannot read '0.1 U' as a value"), ("1,5", {}, "cannot read '1,5'"),
    ("1.5", COMMA, "cannot read '1.5'"), ("1.000,5", COMMA, "cannot read"), (Decimal("Infinity"), {}, "cannot read"),
    ("0.1 K", U_LEFT, r"cannot read '0.1 K': the qualifier 'K' is none of qualifiers \('U', 'J', 'E'\)"),
    ("<0.1 J", U_LEFT, r"cannot read '<0.1 J': its side '<' and its qualifier 'J' say different things"),
    ("0.1 mg", U_LEFT, "cannot read '0.1 mg': the qualifier 'mg' is none of"), ("U", U_LEFT, r"cannot read 'U' as a value.*\"value Q\""),
]
BAD_OPTIONS = [
    ({"decimal": ";"}, ValueError, "decimal must be \".\" or \",\", got ';'"),
    ({"qualifiers": ["U"]}, TypeError, "qualifiers must map qualifiers to"),
    ({"qualifiers": {"U1": "left"}}, ValueError, "a qualifier is letters, such as \"U\", got 'U1'"),
    ({"qualifiers": {"U": "below"}}, ValueError, "'U' must say \"left\", \"right\" or \"observed\", got 'below'"),
    ({"qualifiers": {"U": "left", "u": "right"}}, ValueError, "'u' is given twice"),
]


@pytest.mark.parametrize("entry, options, value, flag", SPELLINGS, ids=[f"{r[0]!r} {r[1]}" for r in SPELLINGS])
def test_parse_censored_reads_the_spellings_of_laboratory_exports(entry, options, value, flag):
    values, flags = parse_censored(pd.Series([entry], index=["s1"], name="nickel", dtype=object), **options)
    np.testing.assert_array_equal(values.to_numpy(), [value])
    np.testing.assert_array_equal(flags.to_numpy(), [flag])


@pytest.mark.parametrize("entry, options, message", MISREAD, ids=[f"{r[0]!r} {r[1]}" for r in MISREAD])
def test_parse_censored_refuses_misread_spellings_naming_column_and_row(entry, options, message):
    with pytest.raises(ValueError, match=r"^column 'nickel', row 's2': " + message):
        parse_censored(pd.DataFrame({"nickel": ["1", entry]}, index=["s1", "s2"]), **options)


@pytest.mark.parametrize("options, exc, message", BAD_OPTIONS, ids=[str(r[0]) for r in BAD_OPTIONS])
def test_parse_censored_refuses_options_naming_them(options, exc, message):
    with pytest.raises(exc, match=message):
        parse_censored(pd.Series(["1"], name="nickel"), **options)


def test_fit_points_text_to_parse_censored_and_flags_in_another_order_to_reindex():
    from drelmodel import ModelSet

    values, flags = lab_record()
    text = values.assign(b=values["b"].astype(object))
    text.loc[flags["b"] == LEFTCENSORED, "b"] = "<" + values["b"].astype(str)
    with pytest.raises(TypeError, match=r"variable 'b' must hold real numbers, got dtype .*: it holds text such as "
                                        r"'<[\d.]+'; read .* with drelmodel.parse_censored"):
        lab_model().fit(text)
    with pytest.raises(ValueError, match=r"^flags must have the same index as the data: they hold the data's labels "
                                         r"in another order.*flags.reindex\(data.index\)"):
        lab_model().fit(values, flags.iloc[::-1])
    with pytest.raises(ValueError, match=r"^flags must have the same index as the data$"):
        lab_model().fit(values, flags.iloc[1:])
    with pytest.raises(ValueError, match=r"^flags must be a DataFrame with the index of data .*another order"):
        ModelSet(lab_model(), by="site").fit(values.assign(site="x"), flags.iloc[::-1])


def test_parse_censored_keeps_the_frame_labels_and_a_numeric_column():
    frame = pd.DataFrame({"lead": ["<0.5", "2"], "zinc": [1.5, np.nan]}, index=pd.Index([10, 20], name="sample"))
    values, flags = parse_censored(frame)
    pd.testing.assert_frame_equal(values, pd.DataFrame({"lead": [0.5, 2.0], "zinc": [1.5, np.nan]}, index=frame.index))
    pd.testing.assert_frame_equal(flags, pd.DataFrame({"lead": [LEFTCENSORED, OBSERVED], "zinc": [OBSERVED, MISSING]},
                                                      index=frame.index, dtype=np.int32))
    with pytest.raises(TypeError, match="DataFrame or Series"):
        parse_censored(["<0.5"])
