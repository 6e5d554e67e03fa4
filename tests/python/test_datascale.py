"""Answers on the data scale: the summary's means, sds and quantiles of each
variable and the probabilities of exceeding limits, against values computed
by hand from the kept samples (closed forms, adaptive quadrature, the normal
tail), and a set's summary against its members'."""

import numpy as np
import pandas as pd
import pytest
from scipy import integrate, stats

from drelmodel import Model, ModelSet
from drelmodel.transforms import as_transform
from test_modelset import STATIONS, station_days, template

arviz = pytest.importorskip("arviz")


def lognormal_record(t=60, seed=2):
    """Two correlated positive variables (the second at times below 0 for
    the transforms that take negative values)."""
    rng = np.random.default_rng(seed)
    z = rng.multivariate_normal([0.3, 0.8], [[0.5, 0.3], [0.3, 0.6]], size=t)
    return pd.DataFrame({"a": np.exp(z[:, 0]), "b": z[:, 1] ** 3 + 0.2})


def fitted(transform):
    return Model(transform={"a": transform}, burn_in=50, chain_length=251, chains=3, seed=3).fit(lognormal_record())


def moments_by_quadrature(transform, mu, s):
    """E Y and sd Y of Y = g^-1(Z), Z ~ N(mu, s^2), for every kept sample
    (mu, s) at once, by scipy's adaptive quadrature over z (of the vector of
    every sample's integrand), split at 0, where the Yeo-Johnson map is not
    smooth."""
    edges = (min(0.0, (mu - 40 * s).min()), 0.0, max(0.0, (mu + 40 * s).max()))

    def integral(f):
        return sum(integrate.quad_vec(lambda z: f(z) * stats.norm.pdf(z, mu, s), lo, hi, epsabs=0, epsrel=1e-13,
                                      norm="max")[0] for lo, hi in zip(edges[:-1], edges[1:]))

    mean = integral(lambda z: transform.inverse([z])[0])
    return mean, np.sqrt(integral(lambda z: (transform.inverse([z])[0] - mean) ** 2))


HAND = {
    "identity": lambda t, mu, s: (mu, s),
    "log": lambda t, mu, s: (np.exp(mu + s ** 2 / 2) - t.parameter, np.sqrt(np.expm1(s ** 2) * np.exp(2 * mu + s ** 2))),
    "sqrt": None,                         # by quadrature, as the Yeo-Johnson map
    "yeo-johnson": None,
    # 10^Z: lognormal, exp(Z ln 10); it grows faster than exp(|z|), and the window widens
    "custom": lambda t, mu, s: (np.exp(np.log(10) * mu + (np.log(10) * s) ** 2 / 2),
                                np.sqrt(np.expm1((np.log(10) * s) ** 2) * np.exp(2 * np.log(10) * mu + (np.log(10) * s) ** 2))),
}


def exp10(z):
    return 10.0 ** z


@pytest.mark.parametrize("spec", ["identity", ("log", 0.5), "sqrt", ("yeo-johnson", 0.4), (np.log10, exp10)],
                         ids=["identity", "log", "sqrt", "yeo-johnson", "log10"])
def test_data_scale_rows_are_the_posterior_of_each_kept_sample_s_moments_and_quantiles(spec):
    model = fitted(spec)
    transform = as_transform(spec)
    posterior = model.to_inference_data().posterior
    mu, sd = posterior["mu"].sel(var="a").to_numpy(), posterior["sd"].sel(var="a").to_numpy()
    hand = HAND[transform.name]
    if hand is None:
        mean, spread = (x.reshape(mu.shape) for x in moments_by_quadrature(transform, mu.ravel(), sd.ravel()))
    else:
        mean, spread = hand(transform, mu, sd)
    draws = {"mean": mean, "sd": spread,
             "q0.1": transform.inverse(stats.norm.ppf(0.1, mu, sd)), "q0.95": transform.inverse(stats.norm.ppf(0.95, mu, sd))}
    expected = arviz.summary(arviz.from_dict(posterior=draws), round_to="none")
    table = model.summary(scale="data", quantiles=[0.1, 0.95], round_to="none")
    rows = [f"{stat}[a]" for stat in draws]
    assert list(table.columns) == list(expected.columns)
    np.testing.assert_allclose(table.loc[rows].to_numpy(), expected.loc[list(draws)].to_numpy(), rtol=1e-8)
    # b is fitted as it is: its mean and sd rows are those of mu and sd, its median mu's
    own = model.summary(round_to="none")
    np.testing.assert_array_equal(table.loc[["mean[b]", "sd[b]"]].to_numpy(), own.loc[["mu[b]", "sd[b]"]].to_numpy())
    assert list(table.index) == [f"{stat}[{v}]" for stat in draws for v in "ab"]


def test_the_model_scale_summary_is_today_s_and_the_rows_default_to_median_and_95th():
    model = fitted("log")
    assert model.summary().equals(arviz.summary(model.to_inference_data()))
    assert model.summary(scale="model", hdi_prob=0.9).equals(arviz.summary(model.to_inference_data(), hdi_prob=0.9))
    assert list(model.summary(scale="data").index[4:]) == ["q0.5[a]", "q0.5[b]", "q0.95[a]", "q0.95[b]"]


def test_a_bounded_yeo_johnson_map_has_an_infinite_mean():
    model = fitted(("yeo-johnson", -0.5))
    table = model.summary(scale="data", round_to="none")
    assert table.loc["mean[a]", "mean"] == np.inf
    assert np.isfinite(table.loc["q0.5[a]", "mean"])


@pytest.mark.parametrize("spec", ["log", ("yeo-johnson", 0.4)], ids=str)
def test_exceedance_is_the_posterior_of_each_kept_sample_s_normal_tail(spec):
    model = fitted(spec)
    transform = as_transform(spec)
    posterior = model.to_inference_data().posterior
    mu, sd = (posterior[k].to_numpy() for k in ("mu", "sd"))
    limits = {"a": [1.0, 3.0], "b": 2}
    table = model.exceedance(limits, hdi_prob=0.8, round_to="none")
    tails = np.stack([stats.norm.sf(transform.forward([1.0])[0], mu[..., 0], sd[..., 0]),
                      stats.norm.sf(transform.forward([3.0])[0], mu[..., 0], sd[..., 0]),
                      stats.norm.sf(2.0, mu[..., 1], sd[..., 1])], axis=-1)
    expected = arviz.summary(arviz.from_dict(posterior={"p": tails}, dims={"p": ["k"]}), kind="stats",
                             hdi_prob=0.8, round_to="none")
    assert table.index.tolist() == [("a", 1.0), ("a", 3.0), ("b", 2.0)]
    assert table.index.names == ["variable", "limit"]
    assert table.columns.tolist() == ["mean", "sd", "hdi_10%", "hdi_90%"]
    np.testing.assert_allclose(table.to_numpy(), expected.to_numpy(), rtol=1e-12)


REFUSED = [
    (lambda m: m.summary(scale="latent"), ValueError, "scale must be \"model\" or \"data\", got 'latent'"),
    (lambda m: m.summary(quantiles=[0.5]), ValueError, "quantiles are rows of the summary on the data scale"),
    (lambda m: m.summary(scale="data", quantiles=[0.5, 1.0]), ValueError, "strictly between 0 and 1"),
    (lambda m: m.summary(scale="data", quantiles=["0.5"]), ValueError, "strictly between 0 and 1"),
    (lambda m: m.summary(scale="data", quantiles=[0.5, 0.5]), ValueError, "quantiles must be distinct"),
    (lambda m: m.exceedance([1.0]), TypeError, "limits must map names to numbers, got list"),
    (lambda m: m.exceedance({"c": 1.0}), ValueError, "limits given for 'c', which is not a variable of the model"),
    (lambda m: m.exceedance({"a": np.inf}), ValueError, "the limits of 'a' must be finite numbers"),
    (lambda m: m.exceedance({}), ValueError, r"limits must give at least one limit, got \{\}"),
    (lambda m: m.exceedance({"a": []}), ValueError, "limits must give at least one limit"),
    (lambda m: m.exceedance({"a": "1"}), ValueError, "the limits of 'a' must be real numbers"),
    (lambda m: m.exceedance({"a": 0.0}), ValueError,
     r"the exceedance threshold 0.0 of 'a' lies outside the domain of its transform Log\(0.0\)"),
    (lambda m: Model().summary(scale="data"), RuntimeError, "has not been fitted"),
]


@pytest.mark.parametrize("call, exc, message", REFUSED, ids=[r[2][:40] for r in REFUSED])
def test_refusals_name_what_they_refuse(call, exc, message):
    with pytest.raises(exc, match=message):
        call(fitted("log"))


@pytest.mark.parametrize("executor", [None, "process"])
def test_a_set_s_data_scale_summary_is_its_members(executor):
    """Computed for all members at once (on a process pool: from the
    members' kept samples and the template's transforms), each member's
    rows are its own summary's."""
    from concurrent.futures import ProcessPoolExecutor

    models = ModelSet(template(transform={"rain": "sqrt", "fc": ("yeo-johnson", 0.7)}), by="station")
    pool = ProcessPoolExecutor(2) if executor else None
    try:
        models.fit(station_days(), executor=pool)
        summary = models.summary(scale="data", quantiles=(0.25, 0.5), round_to="none", executor=pool)
    finally:
        if pool:
            pool.shutdown()
    for station in STATIONS:
        own = models[station].summary(scale="data", quantiles=(0.25, 0.5), round_to="none")
        assert list(summary.loc[station].index) == list(own.index)
        np.testing.assert_allclose(summary.loc[station].to_numpy(), own.to_numpy(), rtol=1e-12, atol=1e-15)
    assert models.summary(scale="data").loc["east"].equals(models["east"].summary(scale="data"))
    with pytest.raises(ValueError, match="quantiles are rows"):
        models.summary(quantiles=0.5)
