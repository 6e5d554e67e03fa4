"""Log densities that condition on censored events, and joint log densities of
several targets, against numerical integration of the joint normal density
and scipy's multivariate normal on the same kept samples."""

import numpy as np
import pandas as pd
import pytest
from scipy import integrate, stats
from scipy.optimize import minimize_scalar
from scipy.special import log_ndtr, logsumexp

from conftest import pack_cov
from drelmodel import Model, PyDREL
from drelmodel._chains import Fit
from drelmodel._densities import log_bivariate_normal_cdf, log_orthant_probability
from drelmodel._variables import Variables

NAMES = ("y", "a", "b", "c")
LEFT = {"y": -0.2, "a": -0.3, "c": 0.1}
RIGHT = {"b": 0.4}
BURN_IN, CHAIN_LENGTH, CHAINS = 2, 7, 2        # three samples of each chain enter a density


def random_samples(rng, kept, n):
    """Kept samples: means near 0 and covariances W W' / n + 0.3 I."""
    mu = rng.normal(scale=0.5, size=(kept, n))
    w = rng.normal(size=(kept, n, n))
    cov = w @ np.swapaxes(w, 1, 2) / n + 0.3 * np.eye(n)
    return mu, cov


@pytest.fixture(scope="module")
def fixed():
    """A Model whose chains hold fixed kept samples; and those samples that
    enter its densities, (means, covariances)."""
    rng = np.random.default_rng(19)
    engines, used = [], []
    for c in range(CHAINS):
        mu, cov = random_samples(rng, CHAIN_LENGTH - BURN_IN, len(NAMES))
        engine = PyDREL(len(NAMES), BURN_IN, CHAIN_LENGTH, c + 1, verbose=False)
        engine.set_samples(mu, pack_cov(cov))
        engines.append(engine)
        used.append((mu[BURN_IN:], cov[BURN_IN:]))
    model = Model(left=LEFT, right=RIGHT, burn_in=BURN_IN, chain_length=CHAIN_LENGTH, chains=CHAINS)
    model._fit = Fit(Variables.build(NAMES, model.left, model.right, model.transform), tuple(engines))
    return model, [(m, s) for mu, cov in used for m, s in zip(mu, cov)]


def pooled(per_sample):
    """The log of the mean over the samples of exp(per_sample)."""
    return logsumexp(per_sample) - np.log(len(per_sample))


def normal_pdf(mean, cov, variables):
    """The density of the sub-vector `variables`, as a function of their
    values (from scipy's frozen distribution's parameters, made once)."""
    idx = [NAMES.index(v) for v in variables]
    frozen = stats.multivariate_normal(mean[idx], cov[np.ix_(idx, idx)])
    precision = np.linalg.inv(frozen.cov)
    scale = np.exp(frozen.logpdf(frozen.mean))

    def pdf(values):
        r = np.asarray(values) - frozen.mean
        return scale * np.exp(-0.5 * r @ precision @ r)
    return pdf


def side_integral(mean, cov, fixed_values, sides):
    """The integral of the joint density of `fixed_values` (name -> value)
    and of the variables of `sides` (name -> (low, high)) over their ranges,
    by scipy's quad or dblquad."""
    pdf = normal_pdf(mean, cov, list(fixed_values) + list(sides))
    point = list(fixed_values.values())
    if len(sides) == 1:
        (low, high), = sides.values()
        return integrate.quad(lambda u: pdf(point + [u]), low, high, epsabs=0, epsrel=1e-8)[0]
    (low1, high1), (low2, high2) = sides.values()
    return integrate.dblquad(lambda v, u: pdf(point + [u, v]), low1, high1, low2, high2,
                             epsabs=0, epsrel=1e-8)[0]


BELOW = {name: (-np.inf, value) for name, value in LEFT.items()}
ABOVE = {name: (value, np.inf) for name, value in RIGHT.items()}
SIDE = {**BELOW, **ABOVE}

# Cases: values of the variables (NaN missing; a censored value sits beyond
# its threshold), the targets, and the censored ones among the others.
CASES = [
    ("one censored predictor", {"y": 0.3, "a": -1.0, "b": 0.1, "c": 0.7}, ["y"]),
    ("one censored predictor, upper side", {"y": -0.6, "a": 0.2, "b": 0.9, "c": 0.5}, ["y"]),
    ("two censored predictors", {"y": 0.5, "a": -0.5, "b": 2.0, "c": 0.4}, ["y"]),
    ("two censored predictors, one missing", {"y": 1.1, "a": -0.4, "b": 0.6, "c": np.nan}, ["y"]),
    ("censored target, censored predictor", {"y": -0.5, "a": -2.0, "b": 0.0, "c": 0.6}, ["y"]),
    ("two targets, censored predictor", {"y": 0.2, "a": -0.9, "b": 0.0, "c": 0.8}, ["y", "b"]),
    ("observed and censored targets", {"y": 0.2, "a": -0.9, "b": 0.0, "c": -0.3}, ["c", "y"]),
]


def expected_log_density(samples, values, targets):
    """log mean_s p_s(targets | others) by integrating the joint density of
    each sample over the censored variables' sides."""
    present = {k: v for k, v in values.items() if not np.isnan(v)}
    censored = [k for k, v in present.items() if k in SIDE and (v <= LEFT.get(k, -np.inf) or v >= RIGHT.get(k, np.inf))]
    observed = {k: v for k, v in present.items() if k not in censored}
    given = {k: v for k, v in observed.items() if k not in targets}
    events = {k: SIDE[k] for k in censored if k not in targets}
    per_sample = []
    for mean, cov in samples:
        numerator = side_integral(mean, cov, observed, {k: SIDE[k] for k in censored}) if censored else \
            normal_pdf(mean, cov, list(observed))(list(observed.values()))
        denominator = side_integral(mean, cov, given, events) if events else \
            normal_pdf(mean, cov, list(given))(list(given.values()))
        per_sample.append(np.log(numerator / denominator))
    return pooled(np.array(per_sample))


@pytest.mark.parametrize("values, targets", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_censored_predictor_is_conditioned_on_its_event(fixed, values, targets):
    model, samples = fixed
    got = model.log_density(pd.DataFrame([values]), targets).iloc[0]
    # Relative error of the density below 1e-9 (found near 1e-14).
    assert got == pytest.approx(expected_log_density(samples, values, targets), abs=1e-9)


def test_without_censored_predictors_the_density_is_the_engines(fixed):
    """calc_densities of each chain, pooled: the values of a model that
    conditions on censored predictors' thresholds, where there are none."""
    model, _ = fixed
    rng = np.random.default_rng(3)
    # Every other variable observed; targets at or below -0.2 left-censored.
    cases = pd.DataFrame(rng.uniform([-1.0, -0.25, -1.0, 0.15], [1.0, 1.0, 0.35, 1.0], size=(30, 4)),
                         columns=NAMES)
    got = model.log_density(cases, "y").to_numpy()
    v = model._fit.variables
    obs = np.array(cases.to_numpy().T, order="C")
    for flag, rows in ((2, cases.y <= -0.2), (1, cases.y > -0.2)):
        flags = np.array([flag, 1, 1, 1], np.int32)
        per_chain = [e.calc_densities(obs, flags, v.left_z, v.right_z, 0) for e in model.engines]
        expected = logsumexp(per_chain, axis=0) - np.log(CHAINS)
        np.testing.assert_allclose(got[rows], expected[rows], rtol=1e-12)


def test_the_joint_density_of_observed_targets_is_scipys(fixed):
    model, samples = fixed
    rng = np.random.default_rng(4)
    cases = pd.DataFrame(rng.uniform([-0.15, -0.25, -1.0, 0.15], [1.0, 1.0, 0.35, 1.0], size=(6, 4)),
                         columns=NAMES)                              # every value observed
    cases.loc[5, "a"] = np.nan
    got = model.log_density(cases, ["c", "y"])
    assert got.name == "c, y"
    for t, row in cases.iterrows():
        given = [n for n in ("a", "b") if not np.isnan(row[n])]
        per_sample = [stats.multivariate_normal(m[idx], s[np.ix_(idx, idx)]).logpdf(row[["c", "y"] + given])
                      - (stats.multivariate_normal(m[idx[2:]], s[np.ix_(idx[2:], idx[2:])]).logpdf(row[given])
                         if given else 0.0)
                      for m, s in samples for idx in [[3, 0] + [NAMES.index(n) for n in given]]]
        assert got[t] == pytest.approx(pooled(np.array(per_sample)), rel=1e-12)


def test_a_missing_target_gives_nan_and_a_transform_its_jacobian(fixed):
    model, _ = fixed
    cases = pd.DataFrame({"y": [0.3, np.nan], "a": [0.1, 0.1], "b": [0.2, 0.2], "c": [0.5, 0.5]})
    plain = model.log_density(cases, ["y", "c"]).to_numpy()
    assert np.isnan(plain[1])
    logged = Model(left=LEFT, right=RIGHT, transform={"c": "log"}, burn_in=BURN_IN,
                   chain_length=CHAIN_LENGTH, chains=CHAINS)
    variables = Variables.build(NAMES, logged.left, logged.right, logged.transform)
    logged._fit = Fit(variables, model.engines)
    # On the model scale log c = 0.5, so on the data scale c = e^0.5 and dz/dc = e^-0.5.
    shifted = cases.assign(c=np.exp(cases.c))
    np.testing.assert_allclose(logged.log_density(shifted, ["y", "c"]).to_numpy()[0], plain[0] - 0.5, rtol=1e-13)


# -- distribution functions of censored events -------------------------------------------------

def test_three_censored_dimensions_by_quasi_monte_carlo_to_their_stated_accuracy():
    """Orthant probabilities in three dimensions against exact values: at the
    origin 1/8 + (asin r12 + asin r13 + asin r23) / (4 pi), and with the
    third variable independent the bivariate value times Phi. One sample's
    is within a few 1e-2; the mean over many samples' (each with its own
    shift of the points) within 5e-4."""
    corr = np.array([[[1.0, 0.5, -0.3], [0.5, 1.0, 0.2], [-0.3, 0.2, 1.0]],
                     [[1.0, -0.6, 0.0], [-0.6, 1.0, 0.0], [0.0, 0.0, 1.0]]])
    limits = np.array([[[0.0, 0.0, 0.0]], [[-1.5, 0.8, -0.7]]])
    rows, cols = np.triu_indices(3, k=1)
    exact = [1 / 8 + np.arcsin(corr[0, rows, cols]).sum() / (4 * np.pi),
             np.exp(log_bivariate_normal_cdf(-1.5, 0.8, -0.6) + log_ndtr(-0.7))]
    one = np.exp(log_orthant_probability(-limits, corr, np.zeros(3)))[:, 0]
    np.testing.assert_allclose(one, exact, rtol=5e-2)
    kept = 4000
    many = log_orthant_probability(np.repeat(-limits, kept, axis=0), np.repeat(corr, kept, axis=0), np.zeros(3))
    mean = np.exp(logsumexp(many.reshape(2, kept), axis=1) - np.log(kept))
    np.testing.assert_allclose(mean, exact, rtol=5e-4)
    again = log_orthant_probability(-limits, corr, np.zeros(3))
    np.testing.assert_array_equal(np.exp(again)[:, 0], one)      # seeded: the same call, the same values


def log_bivariate_by_quad(h, k, rho):
    """log Phi_2(h, k; rho) = log int_-inf^min(h, k) phi(x) Phi((max(h, k) - rho x) / s) dx
    by scipy's quad, the integrand scaled by its peak so that tails keep their digits."""
    h, k = min(h, k), max(h, k)
    s = np.sqrt((1 - rho) * (1 + rho))

    def log_f(x):
        return -0.5 * x * x - 0.5 * np.log(2 * np.pi) + log_ndtr((k - rho * x) / s)
    mode = min(h, minimize_scalar(lambda x: -log_f(x), bounds=(h - 80, h), method="bounded",
                                  options={"xatol": 1e-10}).x)
    top = log_f(mode)
    edges = sorted({p for p in (mode - 1, mode - 0.1, mode, mode + 0.1) if p < h}) + [h]
    pieces = [(-np.inf, edges[0])] + list(zip(edges[:-1], edges[1:]))
    return top + np.log(sum(integrate.quad(lambda x: np.exp(log_f(x) - top), a, b, epsabs=0, epsrel=1e-13,
                                           limit=200)[0] for a, b in pieces))


# (h, k, rho): Owen's formula where Phi_2 >= 1e-3, Plackett's integral below,
# far tails, correlations near -1 and 1, and h near -k or k.
BIVARIATE = [(0.3, -0.4, 0.5), (-1.2, 0.7, -0.8), (2.0, 1.5, 0.95), (0.0, 0.4, 0.999), (0.0, 0.0, -0.9999),
             (-0.5, 0.4, -0.7), (-3.0, -2.5, 0.3), (-6.0, -5.0, 0.6), (-8.0, 3.0, -0.5), (5.0, -5.1, -0.99),
             (8.0, -8.0, -0.999), (5.415, -5.492, -0.7615), (0.396, -0.175, -0.9992), (-4.0, -4.0, 0.9999),
             (-2.0, -3.0, -0.95), (-20.0, -18.0, 0.9), (-30.0, 1.0, 0.2), (-1.75, -0.31, -0.9965)]


@pytest.mark.parametrize("h, k, rho", BIVARIATE)
def test_the_bivariate_normal_distribution_function_keeps_twelve_digits_into_the_tails(h, k, rho):
    """Relative error of Phi_2 below 1e-12; where log Phi_2 is below -100 its
    log to 1e-14 of its size, the precision of the quadrature."""
    expected = log_bivariate_by_quad(h, k, rho)
    got = log_bivariate_normal_cdf(h, k, rho)
    assert abs(got - expected) <= max(1e-12, 1e-14 * abs(expected))
    assert log_bivariate_normal_cdf(k, h, rho) == pytest.approx(got, abs=1e-13)


def test_three_censored_predictors_end_to_end_against_scipys_distribution_function(fixed):
    """y given a below, b above and c below their thresholds: per sample
    p(y) P(E | y) / P(E), the event's probabilities by scipy's
    multivariate_normal.cdf with lower and upper limits; pooled. The six
    samples' quasi-Monte Carlo errors (of the order of 1e-2 each) leave
    about 2e-4 in the log density."""
    model, samples = fixed
    values = {"y": 0.4, "a": -1.0, "b": 1.0, "c": 0.0}
    upper = np.array([LEFT["a"], np.inf, LEFT["c"]])
    lower = np.array([-np.inf, RIGHT["b"], -np.inf])
    per_sample = []
    for m, s in samples:
        beta = s[1:, 0] / s[0, 0]
        conditional = (m[1:] + beta * (values["y"] - m[0]), s[1:, 1:] - np.outer(beta, s[0, 1:]))
        marginal = (m[1:], s[1:, 1:])
        probability = [stats.multivariate_normal.cdf(upper, mean=mean, cov=cov, lower_limit=lower, abseps=1e-7,
                                                     releps=1e-7, rng=np.random.default_rng(0))
                       for mean, cov in (conditional, marginal)]
        per_sample.append(stats.norm(m[0], np.sqrt(s[0, 0])).logpdf(values["y"])
                          + np.log(probability[0]) - np.log(probability[1]))
    got = model.log_density(pd.DataFrame([values]), "y").iloc[0]
    assert got == pytest.approx(pooled(np.array(per_sample)), abs=2e-3)
