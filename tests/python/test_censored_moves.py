"""The censored variables' moves (censored_moves=True): the posterior they
keep, against a grid of the exact posterior, a closed form beside a grid,
and long runs of the chain without moves, each compared in the Monte Carlo
error its effective sample size gives; the streams they must leave alone;
and the setting carried by the Model, its file, ModelSet and fit_many."""

import arviz as az
import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.special import log_ndtr

import drelmodel
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, Model, ModelSet, unpack_covariances
from drelmodel.pydrel import PyDREL

from conftest import correlated_data, data_with_gaps

PROBS = (0.1, 0.5, 0.9)
# Estimates more than this many Monte Carlo standard errors from their
# reference fail.
Z = 4.0


def chains(obs, cm, left, right, *, moves, burn_in, chain_length, n_chains=4, seed=1, wishart="normals"):
    """Kept means (chains, draws, n) and covariances (chains, draws, n, n)."""
    n = obs.shape[0]
    mus, covs = [], []
    for c in range(n_chains):
        engine = PyDREL(n, burn_in, chain_length, seed + c, reproducible=True, wishart=wishart,
                        censored_moves=moves, verbose=False)
        mu, cov = engine.sample(obs, cm, left, right)
        mus.append(mu)
        covs.append(unpack_covariances(cov, n))
    return np.array(mus), np.array(covs)


def estimates(draws):
    """Mean and quantiles of (chains, draws) samples, with their Monte Carlo
    standard errors from ArviZ's effective sample sizes."""
    values = [draws.mean()] + [np.quantile(draws, p) for p in PROBS]
    errors = [az.mcse(draws, method="mean")] + [az.mcse(draws, method="quantile", prob=p) for p in PROBS]
    return np.array(values), np.array([float(e) for e in errors])


def grid_summary(points, log_density, axis):
    """Mean and quantiles of the marginal of `axis` of a density given on the
    grid `points` (one 1-D array per axis) by its log (unnormalised)."""
    weights = np.exp(log_density - log_density.max())
    marginal = weights.sum(axis=tuple(a for a in range(weights.ndim) if a != axis))
    x = points[axis]
    marginal /= marginal.sum()
    cdf = np.cumsum(marginal) - marginal / 2
    return np.array([np.sum(x * marginal)] + [np.interp(p, cdf, x) for p in PROBS]), marginal


def assert_within_error(draws, reference, what, reference_error=0.0):
    values, errors = estimates(draws)
    bound = Z * np.sqrt(errors ** 2 + reference_error ** 2)
    assert np.all(np.abs(values - reference) < bound), (
        f"{what}: mean and quantiles {values} against {reference}, allowed {bound}")


# -- one variable against its posterior on a grid -------------------------------------

@pytest.mark.parametrize("moves, sign", [(True, 1), ("auto", 1), ("auto", -1)])
def test_one_variable_matches_its_posterior_on_a_grid(moves, sign):
    """74 of 80 values left-censored at 0 (93 %), six observed. With the
    prior |V|^-1 the posterior is flat in (mu, log s) times the likelihood
    of the observed data: the normal densities of the six values and
    Phi(-mu / s)^74. Its left tail in mu is long (about |mu|^-6). With sign
    -1 the data are mirrored: right-censored at 0, and the mean's posterior
    mirrored."""
    observed = np.array([0.2, 0.5, 0.8, 1.1, 1.6, 2.4])
    t, censored = 80, 74
    obs = np.zeros((1, t))
    obs[0, :6] = sign * observed
    cm = np.full((1, t), LEFTCENSORED if sign > 0 else RIGHTCENSORED, dtype=np.int32)
    cm[0, :6] = OBSERVED
    left, right = (np.zeros(1), np.full(1, np.inf)) if sign > 0 else (np.full(1, -np.inf), np.zeros(1))
    mu, cov = chains(obs, cm, left, right, moves=moves, burn_in=500, chain_length=4500)
    mu = sign * mu

    m = np.linspace(-80.0, 3.0, 4151)
    log_s = np.linspace(-2.5, 4.5, 701)
    mm, ll = np.meshgrid(m, log_s, indexing="ij")
    s = np.exp(ll)
    log_post = (stats.norm.logpdf(observed[:, None, None], mm, s).sum(axis=0)
                + censored * log_ndtr(-mm / s))
    for axis, draws, what in ((0, mu[..., 0], "mu"), (1, 0.5 * np.log(cov[..., 0, 0]), "log s")):
        reference, marginal = grid_summary((m, log_s), log_post, axis)
        assert marginal[0] < 1e-7 and marginal[-1] < 1e-7, f"the grid of {what} cuts the posterior"
        assert_within_error(draws, reference, what)

    # The chain without moves, same seeds and length, mixes far slower.
    plain, _ = chains(obs, cm, left, right, moves=False, burn_in=500, chain_length=4500)
    assert az.ess(mu[..., 0]) > 10 * az.ess(plain[..., 0])


# -- a censored variable beside an observed one ---------------------------------------

@pytest.mark.parametrize("moves", [True, "auto"])
def test_censored_beside_observed_factors_into_closed_form_and_grid(moves):
    """x observed, y left-censored (80 %). In (mu_x, V_xx, a, b, log s),
    y = a + b x + s eps, the prior |V|^{-3/2} becomes V_xx^{-1/2} s^{-1} and
    the posterior factors: V_xx ~ inverse-gamma(T/2 - 1, S/2) and mu_x a
    t(T - 2) about the mean of x with scale sqrt(S / (T (T - 2))); (a, b,
    log s) has s^{-1} times the censored regression's likelihood, on a
    three-dimensional grid."""
    t = 100
    rng = np.random.default_rng(3)
    x = rng.normal(0.2, 1.0, t)
    y = 0.5 + 0.8 * x + 0.6 * rng.normal(size=t)
    c = np.quantile(y, 0.8)
    below = y <= c
    obs = np.vstack([x, np.where(below, c, y)])
    cm = np.full((2, t), OBSERVED, dtype=np.int32)
    cm[1, below] = LEFTCENSORED
    left, right = np.array([-np.inf, c]), np.full(2, np.inf)
    mu, cov = chains(obs, cm, left, right, moves=moves, burn_in=500, chain_length=3500)

    scatter = np.sum((x - x.mean()) ** 2)
    v_xx = stats.invgamma(t / 2 - 1, scale=scatter / 2)
    mu_x = stats.t(t - 2, loc=x.mean(), scale=np.sqrt(scatter / (t * (t - 2))))
    for law, draws, what in ((mu_x, mu[..., 0], "mu_x"), (v_xx, cov[..., 0, 0], "V_xx")):
        assert_within_error(draws, np.array([law.mean()] + [law.ppf(p) for p in PROBS]), what)

    b = cov[..., 0, 1] / cov[..., 0, 0]
    params = {"a": mu[..., 1] - b * mu[..., 0], "b": b,
              "log s": 0.5 * np.log(cov[..., 1, 1] - b * cov[..., 0, 1])}
    points = [np.linspace(p.mean() - 8 * p.std(), p.mean() + 8 * p.std(), 81) for p in params.values()]
    b_, l_ = np.meshgrid(points[1], points[2], indexing="ij")
    s_ = np.exp(l_)[..., None]
    log_post = np.empty((81, 81, 81))
    for k, a in enumerate(points[0]):  # one slice of a at a time: T values per grid point
        fitted = a + b_[..., None] * x
        log_post[k] = -l_ + np.sum(np.where(below, log_ndtr((c - fitted) / s_),
                                            stats.norm.logpdf(y, fitted, s_)), axis=-1)
    for axis, (what, draws) in enumerate(params.items()):
        reference, marginal = grid_summary(points, log_post, axis)
        assert marginal[0] < 1e-5 and marginal[-1] < 1e-5, f"the grid of {what} cuts the posterior"
        assert_within_error(draws, reference, what)


# -- two censored variables and a missing one, against the chain without moves -------

@pytest.mark.parametrize("wishart, moves", [("normals", True), ("bartlett", True), ("bartlett", "auto")])
def test_two_censored_and_a_missing_variable_match_long_chains_without_moves(wishart, moves):
    """Variable 0 missing in places, variable 1 censored on both sides, 2
    right-censored; every parameter's mean and quantiles agree with those of
    long chains without moves, within their joint Monte Carlo error."""
    n, t = 3, 80
    obs = correlated_data(n, t, seed=4, rho=0.6)
    cm = np.full((n, t), OBSERVED, dtype=np.int32)
    cm[0, ::6] = MISSING
    left, right = np.array([-np.inf, np.quantile(obs[1], 0.5), -np.inf]), np.full(n, np.inf)
    right[1:] = np.quantile(obs[1], 0.9), np.quantile(obs[2], 0.6)
    cm[1, obs[1] <= left[1]] = LEFTCENSORED
    cm[1, obs[1] >= right[1]] = RIGHTCENSORED
    cm[2, obs[2] >= right[2]] = RIGHTCENSORED
    moved = chains(obs, cm, left, right, moves=moves, burn_in=500, chain_length=4500, wishart=wishart)
    written = chains(obs, cm, left, right, moves=False, burn_in=1000, chain_length=25000, seed=101)
    for i, j in zip(*np.triu_indices(n)):
        reference, error = estimates(written[1][..., i, j])
        assert_within_error(moved[1][..., i, j], reference, f"V[{i}, {j}]", error)
    for i in range(n):
        reference, error = estimates(written[0][..., i])
        assert_within_error(moved[0][..., i], reference, f"mu[{i}]", error)


# -- streams ------------------------------------------------------------------------------

def test_moves_leave_the_stream_without_censored_values_and_off_alone():
    """censored_moves=False is the default chain; True without a censored
    value (missing ones only) is that chain too, bit for bit."""
    n, t = 3, 30
    obs, cm, left, right = data_with_gaps(n, t, seed=2)

    def fit(cm, **moves):
        return PyDREL(n, 5, 40, 9, reproducible=True, verbose=False, **moves).sample(obs, cm, left, right)

    gaps_only = np.where(cm == MISSING, MISSING, OBSERVED).astype(np.int32)
    for flags, moved_differs in ((gaps_only, False), (cm, True)):
        default, off, on = fit(flags), fit(flags, censored_moves=False), fit(flags, censored_moves=True)
        assert np.array_equal(default[0], off[0]) and np.array_equal(np.asarray(default[1]), np.asarray(off[1]))
        assert np.array_equal(default[0], on[0]) != moved_differs
        assert np.array_equal(np.asarray(default[1]), np.asarray(on[1])) != moved_differs


def two_censoring_shares(t=400, seed=6):
    """Three correlated variables: the second left-censored at its 25 %
    quantile (the sweep alone mixes it well), the third at its 97 %."""
    obs = correlated_data(3, t, seed=seed, rho=0.6)
    cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
    left, right = np.array([-np.inf, *np.quantile(obs[1:], [0.25, 0.97], axis=1).diagonal()]), np.full(3, np.inf)
    for v in (1, 2):
        cm[v, obs[v] <= left[v]] = LEFTCENSORED
        obs[v, obs[v] <= left[v]] = left[v]
    return obs, cm, left, right


def test_auto_chain_is_the_chain_of_its_chosen_moves():
    """The pilot keeps the move of the mostly censored variable and drops the
    other; the fit is then the chain with that choice given explicitly, bit
    for bit (the pilot leaves the fit's random source and starting point
    alone). A burn-in shorter than the pilot keeps every move."""
    data = two_censoring_shares()

    def fit(moves, burn_in=130):
        engine = PyDREL(3, burn_in, burn_in + 60, 11, reproducible=True, wishart="bartlett",
                        censored_moves=moves, verbose=False)
        mu, cov = engine.sample(*data)
        return engine.moved_variables, np.hstack([mu, cov])

    chosen, auto = fit("auto")
    assert chosen == (2,)
    for moves, same in (((2,), True), ([2, 2], True), (True, False), (False, False), ((1,), False)):
        assert np.array_equal(fit(moves)[1], auto) is same, moves
    assert fit(True)[0] == (1, 2) and fit(False)[0] == () and fit([0, 1])[0] == (1,)
    short, everything = fit("auto", burn_in=129), fit(True, burn_in=129)
    assert short[0] == (1, 2) and np.array_equal(short[1], everything[1])


def near_break_even(share=0.2, t=1000):
    """x beside y left-censored at its `share` quantile (correlation 0.8),
    where the moves about pay for their cost: one pilot's choice is a coin
    toss."""
    rng = np.random.default_rng(1)
    obs = rng.multivariate_normal([0.0, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=t).T.copy()
    threshold = np.quantile(obs[1], share)
    cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
    cm[1, obs[1] <= threshold] = LEFTCENSORED
    obs[1, obs[1] <= threshold] = threshold
    return obs, cm, np.array([-np.inf, threshold]), np.full(2, np.inf)


def auto_engine(seed, moves="auto", burn_in=130, chain_length=270):
    return PyDREL(2, burn_in, chain_length, seed, reproducible=True, wishart="bartlett", censored_moves=moves,
                  verbose=False)


def test_a_pilot_run_alone_chooses_as_the_fit_does():
    """move_pilot runs the pilot a fit with "auto" runs (whatever the room
    for kept samples), and leaves the object as the fit finds it:
    choose_moves of that one pilot is the fit's choice, and the fit after the
    pilot is bit for bit the fit alone."""
    data = near_break_even()
    choices = set()
    for seed in range(6):
        piloted, alone = auto_engine(seed), auto_engine(seed)
        pilot = piloted.move_pilot(*data)
        assert np.array_equal(auto_engine(seed, chain_length=131).move_pilot(*data), pilot)   # room kept: none
        choice = piloted.choose_moves([pilot])
        assert np.array_equal(piloted.sample(*data)[0], alone.sample(*data)[0])
        assert choice == piloted.moved_variables == alone.moved_variables
        choices.add(choice)
    assert choices == {(), (1,)}


@pytest.mark.parametrize("burn_in, censored, expected", [
    (129, True, (1,)),          # a burn-in shorter than the pilot: every move
    (130, False, ()),           # nothing censored: no move
])
def test_where_no_pilot_runs_every_censored_variable_moves(burn_in, censored, expected):
    obs, cm, left, right = near_break_even(t=200)
    if not censored:
        cm[:] = OBSERVED
    engine = auto_engine(1, burn_in=burn_in)
    pilot = engine.move_pilot(obs, cm, left, right)
    assert pilot.shape == (0, 4)
    assert engine.choose_moves([pilot, pilot]) == engine.choose_moves([]) == expected


@pytest.mark.parametrize("pilots, match", [
    ([], r"^the moves are judged from at least one pilot, got none$"),
    ([np.zeros((80, 3))], r"^each of pilots must have the shape move_pilot returns, \(80, 4\) or \(0, 4\), "
                          r"got \(80, 3\)$"),
    ([np.zeros((80, 4)), np.zeros((79, 4))], r"got \(79, 4\)$"),
])
def test_choose_moves_refuses_pilots_of_another_shape(pilots, match):
    engine = auto_engine(1)
    with pytest.raises(RuntimeError, match=r"^the moves are chosen for the record of a pilot: run move_pilot first$"):
        engine.choose_moves([np.zeros((80, 4))])
    engine.move_pilot(*near_break_even(t=200))
    with pytest.raises(ValueError, match=match):
        engine.choose_moves(pilots)


def test_model_chains_share_one_choice_from_their_pilots_judged_together():
    """On a record where one pilot's choice is a coin toss, the chains of a
    Model run one choice, that of their pilots judged together; each chain
    is the engine's chain with that choice given explicitly, bit for bit."""
    obs, cm, left, right = near_break_even()
    frame = pd.DataFrame(obs.T, columns=["x", "y"])
    model = Model(left={"y": left[1]}, burn_in=130, chain_length=270, chains=4, seed=3).fit(frame)
    seeds = model.chain_seeds
    engines = [auto_engine(seed) for seed in seeds]
    pilots = [engine.move_pilot(obs, cm, left, right) for engine in engines]
    alone = {engine.choose_moves([pilot]) for engine, pilot in zip(engines, pilots)}
    assert alone == {(), (1,)}                               # the chains alone would disagree
    shared = engines[0].choose_moves(pilots)
    assert {engine.moved_variables for engine in model.engines} == {shared}
    for engine, seed in zip(model.engines, seeds):
        assert np.array_equal(engine.get_samples()[0], auto_engine(seed, moves=shared).sample(obs, cm, left, right)[0])


@pytest.mark.parametrize("moves, error, match", [
    ("on", TypeError, r"^censored_moves must be True or False \(or 0 or 1\), 'auto' or a sequence of variable "
                      r"indices, got 'on'$"),
    (None, TypeError, r"^censored_moves must be True or False \(or 0 or 1\), 'auto' or a sequence of variable "
                      r"indices, got None$"),
    (2, TypeError, r"got 2$"),
    ([0, 2.5], TypeError, r"got \[0, 2.5\]$"),
    ([True], TypeError, r"got \[True\]$"),
    ([0, 3], ValueError, r"^censored_moves lists variable 3, outside 0 to 2$"),
    ((-1,), ValueError, r"^censored_moves lists variable -1, outside 0 to 2$"),
])
def test_engine_refuses_a_move_setting(moves, error, match):
    with pytest.raises(error, match=match):
        PyDREL(3, 10, 20, 1, censored_moves=moves, verbose=False)


@pytest.mark.parametrize("moves", [True, "auto", (0, 2)])
def test_fit_files_keep_the_move_setting(moves, tmp_path):
    data = two_censoring_shares(t=60)
    engine = PyDREL(3, 10, 30, 2, censored_moves=moves, verbose=False)
    engine.sample(*data)
    drelmodel.save_fit(tmp_path / "fit.npz", engine, data[2], data[3])
    assert drelmodel.load_fit(tmp_path / "fit.npz", verbose=False).model.get_settings()["censored_moves"] == moves


# -- the setting above the engine ---------------------------------------------------

@pytest.fixture(scope="module")
def rain():
    """Days with a censored variable: rain left-censored at 0 beside a forecast."""
    rng = np.random.default_rng(7)
    x = rng.multivariate_normal([0.0, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=80)
    return pd.DataFrame({"rain": np.maximum(x[:, 0], 0.0), "fc": x[:, 1]},
                        index=pd.date_range("2020-01-01", periods=80, name="day"))


SMALL = dict(left={"rain": 0}, burn_in=20, chain_length=100, chains=2, seed=3)


@pytest.mark.parametrize("moves", [True, False, "auto"])
def test_model_runs_its_engines_with_the_setting_and_its_file_keeps_it(rain, moves, tmp_path):
    model = Model(**SMALL, censored_moves=moves).fit(rain)
    # "auto" fits every chain with the moves chosen, given explicitly
    ran = (0,) if moves == "auto" else moves
    assert all(e.get_settings()["censored_moves"] == ran for e in model.engines)
    engine = PyDREL(2, 20, 100, model.chain_seeds[0], reproducible=True, wishart="bartlett",
                    censored_moves=moves, verbose=False)
    mu, _ = engine.sample(*(np.ascontiguousarray(a) for a in _engine_arrays(model, rain)))
    assert np.array_equal(model.engines[0].get_samples()[0], mu)
    path = tmp_path / "m.npz"
    model.save(path)
    loaded = Model.load(path)
    assert loaded.censored_moves == moves
    assert all(e.get_settings()["censored_moves"] == moves for e in loaded.engines)
    assert Model(**SMALL, censored_moves=moves).fit(rain).summary().equals(model.summary())
    assert {"r_hat", "ess_bulk"} <= set(model.summary().columns)


def _engine_arrays(model, frame):
    """obs, cm, left, right of `frame` as the Model hands them to its engines."""
    v = model._fit.variables
    codes = v.flags(frame[list(model.names)].to_numpy())
    z = v.to_model_scale(frame[list(model.names)].to_numpy(), codes, frame.index)
    return z.T, codes.T, v.left_z, v.right_z


def test_model_defaults_to_the_automatic_choice_and_older_files_load_without_moves(rain, tmp_path):
    assert Model().censored_moves == "auto"
    model = Model(**SMALL).fit(rain)
    path = tmp_path / "m.npz"
    model.save(path)
    with np.load(path) as archive:
        entries = {k: archive[k] for k in archive.files if k != "censored_moves"}
    older = tmp_path / "older.npz"
    np.savez(older, **entries)
    assert Model.load(older).censored_moves is False


@pytest.mark.parametrize("value", [2, "yes", None, (0,)])
def test_model_refuses_a_setting_that_is_not_a_bool(value):
    with pytest.raises(TypeError, match="censored_moves"):
        Model(censored_moves=value)


def test_set_members_and_fit_many_jobs_carry_the_setting(rain):
    template = Model(**SMALL, censored_moves=False)
    members = ModelSet.rolling(template, rain, window=60, dates=rain.index[-2:])
    assert len(members) == 2
    assert all(e.get_settings()["censored_moves"] is False for key in members for e in members[key].engines)
    obs, cm, left, right = (np.ascontiguousarray(a) for a in _engine_arrays(template.fit(rain), rain))
    job = dict(obs=obs, cm=cm, leftCensorThresholds=left, rightCensorThresholds=right, num_vars=2,
               burn_in=10, chain_length=50, random_seed=4, reproducible=True, verbose=False)
    results = drelmodel.fit_many([job, dict(job, censored_moves=True), dict(job, censored_moves="auto")])
    direct = PyDREL(2, 10, 50, 4, reproducible=True, censored_moves=True, verbose=False).sample(
        obs, cm, left, right)
    assert np.array_equal(results[1].mu, direct[0]) and np.array_equal(results[2].mu, direct[0])
    assert not np.array_equal(results[0].mu, results[1].mu)
    default = ModelSet.rolling(Model(**SMALL), rain, window=60, dates=rain.index[-1:])
    assert all(default[key].censored_moves == "auto" and e.moved_variables == (0,)
               for key in default for e in default[key].engines)


def test_progress_and_a_stop_reach_a_fit_with_moves():
    """The moves run inside the sweeps: progress counts the sweeps to their
    total, and a progress callable that raises stops the fit and leaves the
    earlier one."""
    n, t, length = 3, 60, 300
    obs, cm, left, right = data_with_gaps(n, t, seed=5)
    model = PyDREL(n, 50, length, 3, reproducible=True, censored_moves=True, verbose=False)
    calls = []
    mu, _ = model.sample(obs, cm, left, right, progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (length, length)

    def stop(done, total):
        raise ValueError(f"stop at {done} of {total}")

    with pytest.raises(ValueError, match=rf"^stop at \d+ of {length}$"):
        model.sample(obs, cm, left, right, progress=stop)
    np.testing.assert_array_equal(model.get_samples()[0], mu)
