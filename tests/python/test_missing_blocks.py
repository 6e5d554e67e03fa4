"""The joint draw of values missing together (block_missing=True): the
posterior it samples, against exact draws from the closed-form posterior of a
monotone missing pattern and against long runs of the chain that draws them
one at a time, each compared in the Monte Carlo error its effective sample
size gives; the stream it must leave alone; and the setting carried by the
Model, its file and its pickle."""

import pickle

import arviz as az
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from drelmodel import LEFTCENSORED, MISSING, OBSERVED, Model, unpack_covariances
from drelmodel.pydrel import PyDREL

from conftest import correlated_data
from test_censored_moves import assert_within_error, estimates


def kept_draws(obs, cm, left, right, *, burn_in, chain_length, n_chains=4, seed=1, **settings):
    """Kept means (chains, draws, n) and covariances (chains, draws, n, n)."""
    n = obs.shape[0]
    mus, covs = [], []
    for c in range(n_chains):
        engine = PyDREL(n, burn_in, chain_length, seed + c, reproducible=True, verbose=False, **settings)
        mu, cov = engine.sample(obs, cm, left, right)
        mus.append(mu)
        covs.append(unpack_covariances(cov, n))
    return np.array(mus), np.array(covs)


def monotone_posterior_draws(w, xy, observed, size, rng):
    """Independent draws (mu (size, 3), V (size, 3, 3)) of the exact
    posterior of (w, x, y) ~ N(mu, V) given w in every period and (x, y) in
    the periods `observed` only, under the prior |V|^-2 that the chain
    implies: its covariance draw V^-1 ~ Wishart(S^-1, T - 1) and mean draw
    N(row means, V / T) are the complete-data posterior of the likelihood
    |V|^(-T/2) exp(-tr(V^-1 S) / 2 - T (mu - zbar)' V^-1 (mu - zbar) / 2)
    and the prior |V|^(-(n+1)/2), n = 3.

    Factor the normal into w's marginal (mu_w, s = V_ww) and the regression
    of (x, y) on w: intercepts a, slopes b (2), residual covariance R (2 x 2),
    mu_xy = a + b mu_w, V_xy,w = b s, V_xy,xy = R + s b b'. The map
    (mu, V) -> (mu_w, s, a, b, R) has Jacobian s^2 (V_xy,w = b s for fixed s;
    the rest is triangular with unit determinant), and |V| = s |R|, so the
    prior becomes s^-2 |R|^-2 s^2 = |R|^-2. The missing (x, y) integrate out
    of the likelihood, which then factors into w's normal over all T periods
    and the regression's over the T1 observed ones, and so does the
    posterior:
    - s ~ inverse-gamma((T - 3) / 2, S_w / 2) (s^(-T/2) exp(-S_w / 2s) after
      mu_w ~ N(wbar, s / T) is integrated out, S_w = sum (w - wbar)^2);
    - with X = [1, w] on the observed periods (q = 2 columns), the
      regression's likelihood is |R|^(-T1/2) exp(-tr R^-1 (E + (C - Ch)' X'X
      (C - Ch)) / 2), C = [a'; b'], Ch the least-squares fit, E its residual
      scatter; integrating C gives |R|^(-(T1 - q)/2 - 2), the inverse-Wishart
      with scale E and T1 - 1 degrees of freedom (|R|^-(nu + 3)/2), and
      C | R ~ N(Ch, (X'X)^-1 (x) R)."""
    t, t1 = len(w), int(observed.sum())
    s = stats.invgamma((t - 3) / 2, scale=np.sum((w - w.mean()) ** 2) / 2).rvs(size, random_state=rng)
    mu_w = rng.normal(w.mean(), np.sqrt(s / t))
    x = np.column_stack([np.ones(t1), w[observed]])
    y = xy[:, observed].T
    gram_inv = np.linalg.inv(x.T @ x)
    fitted = gram_inv @ x.T @ y
    residual = y - x @ fitted
    r = stats.invwishart(df=t1 - 1, scale=residual.T @ residual).rvs(size, random_state=rng)
    c = (fitted + np.linalg.cholesky(gram_inv) @ rng.normal(size=(size, 2, 2))
         @ np.linalg.cholesky(r).transpose(0, 2, 1))
    a, b = c[:, 0, :], c[:, 1, :]
    mu = np.column_stack([mu_w, a + b * mu_w[:, None]])
    v = np.empty((size, 3, 3))
    v[:, 0, 0] = s
    v[:, 0, 1:] = v[:, 1:, 0] = b * s[:, None]
    v[:, 1:, 1:] = r + s[:, None, None] * b[:, :, None] * b[:, None, :]
    return mu, v


def test_a_monotone_pattern_matches_its_closed_form_posterior():
    """w observed throughout; x and y, correlated 0.999 given w, missing
    together in a third of the periods. The chain's mean and quantiles of
    every parameter agree with 200,000 exact draws; the chain drawing the two
    one at a time, same seeds and length, mixes far slower."""
    t = 60
    rng = np.random.default_rng(11)
    cov = np.array([[1.0, 0.5, 0.5], [0.5, 1.0, 0.999], [0.5, 0.999, 1.0]])
    obs = np.ascontiguousarray(rng.multivariate_normal([0.3, -0.2, 0.1], cov, size=t).T)
    observed = np.arange(t) % 3 != 0
    cm = np.full((3, t), OBSERVED, dtype=np.int32)
    cm[1:, ~observed] = MISSING
    left, right = np.full(3, -np.inf), np.full(3, np.inf)
    settings = dict(burn_in=300, chain_length=2300, wishart="bartlett")
    mu, v = kept_draws(obs, cm, left, right, block_missing=True, **settings)
    exact_mu, exact_v = monotone_posterior_draws(obs[0], obs[1:], observed, 200_000, rng)
    for i in range(3):
        reference, error = estimates(exact_mu[None, :, i])
        assert_within_error(mu[..., i], reference, f"mu[{i}]", error)
    for i, j in zip(*np.triu_indices(3)):
        reference, error = estimates(exact_v[None, :, i, j])
        assert_within_error(v[..., i, j], reference, f"V[{i}, {j}]", error)

    one_at_a_time, _ = kept_draws(obs, cm, left, right, block_missing=False, **settings)
    assert az.ess(mu[..., 1]) > 10 * az.ess(one_at_a_time[..., 1])


def test_blocks_match_long_chains_drawing_one_at_a_time():
    """Four variables, missing in several patterns (pairs, a triple, whole
    periods, single values) beside left-censored values of variable 3, some
    in periods with two missing: with the blocks and the censored moves (the
    Model's settings) every parameter's mean and quantiles agree with those
    of long chains of the sweep alone, within their joint Monte Carlo error."""
    n, t = 4, 90
    obs = correlated_data(n, t, seed=6, rho=0.7)
    cm = np.full((n, t), OBSERVED, dtype=np.int32)
    cm[0:2, 0::5] = MISSING
    cm[1:4, 1::9] = MISSING
    cm[:, 3::17] = MISSING
    cm[2, 2::7] = MISSING
    left, right = np.array([-np.inf, -np.inf, -np.inf, np.quantile(obs[3], 0.4)]), np.full(n, np.inf)
    cm[3, (obs[3] <= left[3]) & (cm[3] == OBSERVED)] = LEFTCENSORED
    obs[cm == MISSING] = np.nan
    assert ((cm == MISSING).sum(axis=0) >= 2).sum() > 20 and (cm == LEFTCENSORED).sum() > 20
    blocked = kept_draws(obs, cm, left, right, burn_in=500, chain_length=4500, wishart="bartlett",
                         censored_moves=True, block_missing=True)
    written = kept_draws(obs, cm, left, right, burn_in=1000, chain_length=25000, seed=101)
    for i, j in zip(*np.triu_indices(n)):
        reference, error = estimates(written[1][..., i, j])
        assert_within_error(blocked[1][..., i, j], reference, f"V[{i}, {j}]", error)
    for i in range(n):
        reference, error = estimates(written[0][..., i])
        assert_within_error(blocked[0][..., i], reference, f"mu[{i}]", error)


@pytest.mark.parametrize("wishart", ["normals", "bartlett"])
@pytest.mark.parametrize("moves", [False, True])
def test_without_two_values_missing_together_the_stream_is_the_written_one(wishart, moves):
    """block_missing=False is the default chain; True is that chain bit for
    bit while no period has two missing values (single gaps and censored
    values, several in one period), and another once one period has."""
    n, t = 3, 40
    obs = correlated_data(n, t, seed=8)
    cm = np.full((n, t), OBSERVED, dtype=np.int32)
    cm[obs <= -0.8] = LEFTCENSORED
    for i in range(n):
        cm[i, 1 + i::5] = MISSING
    left, right = np.full(n, -0.8), np.full(n, np.inf)
    assert ((cm == MISSING).sum(axis=0) <= 1).all() and ((cm != OBSERVED).sum(axis=0) >= 2).any()

    def fit(flags, **blocks):
        engine = PyDREL(n, 5, 60, 9, reproducible=True, wishart=wishart, censored_moves=moves, verbose=False,
                        **blocks)
        mu, cov = engine.sample(obs, flags, left, right)
        return np.concatenate([mu, np.asarray(cov)], axis=1)

    default = fit(cm)
    assert np.array_equal(default, fit(cm, block_missing=False))
    assert np.array_equal(default, fit(cm, block_missing=True))
    pair = cm.copy()
    pair[:2, 0] = MISSING
    assert not np.array_equal(fit(pair), fit(pair, block_missing=True))


# -- the setting above the engine ---------------------------------------------------

@pytest.fixture(scope="module")
def gappy():
    """Days of two variables missing together on every fifth day, beside a third."""
    frame = pd.DataFrame(correlated_data(3, 60, seed=2, rho=0.9).T, columns=["a", "b", "c"],
                         index=pd.date_range("2020-01-01", periods=60, name="day"))
    frame.iloc[::5, :2] = np.nan
    return frame


SMALL = dict(burn_in=20, chain_length=100, chains=2, seed=3)


@pytest.mark.parametrize("blocks", [True, False])
def test_model_runs_its_engines_with_the_setting_and_keeps_it(gappy, blocks, tmp_path):
    model = Model(**SMALL, block_missing=blocks).fit(gappy)
    assert all(e.get_settings()["block_missing"] is blocks for e in model.engines)
    z = np.array(gappy.to_numpy().T, order="C")
    cm = np.where(np.isnan(z), MISSING, OBSERVED).astype(np.int32)
    engine = PyDREL(3, 20, 100, model.chain_seeds[0], reproducible=True, wishart="bartlett",
                    block_missing=blocks, verbose=False)
    mu, _ = engine.sample(z, cm, np.full(3, -np.inf), np.full(3, np.inf))
    assert np.array_equal(model.engines[0].get_samples()[0], mu)
    path = tmp_path / "m.npz"
    model.save(path)
    for again in (Model.load(path), pickle.loads(pickle.dumps(model)),
                  pickle.loads(pickle.dumps(Model(**SMALL, block_missing=blocks)))):
        assert again.block_missing is blocks
    assert all(e.get_settings()["block_missing"] is blocks for e in Model.load(path).engines)


def test_model_defaults_to_blocks_and_older_files_load_without_them(gappy, tmp_path):
    """A file written before the setting existed holds chains drawn one value
    at a time, and loads so."""
    assert Model().block_missing is True
    path = tmp_path / "m.npz"
    Model(**SMALL).fit(gappy).save(path)
    with np.load(path) as archive:
        entries = {k: archive[k] for k in archive.files if k != "block_missing"}
    older = tmp_path / "older.npz"
    np.savez(older, **entries)
    assert Model.load(older).block_missing is False


@pytest.mark.parametrize("value", [2, "yes", None])
def test_model_refuses_a_setting_that_is_not_a_bool(value):
    with pytest.raises(TypeError, match="block_missing"):
        Model(block_missing=value)
