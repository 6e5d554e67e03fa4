"""Transforms between the data scale and the model scale: inverses, derivatives,
monotonicity, round trips over the whole range of doubles, Yeo-Johnson against
scipy, and how users name them."""

import numpy as np
import pytest
from scipy import special, stats

from drelmodel.transforms import Identity, Log, Sqrt, Transform, YeoJohnson, as_transform

Y = np.array([-7.5, -1.0, -0.3, 0.0, 0.2, 1.0, 4.0, 30.0])

TRANSFORMS = {
    "sqrt": (Sqrt(), Y[Y != 0]),
    "log offset 1": (Log(1.0), Y[Y > -1]),
    "yeo-johnson 0.5": (YeoJohnson(0.5), Y),
    "yeo-johnson 0": (YeoJohnson(0.0), Y),
    "yeo-johnson 2": (YeoJohnson(2.0), Y),
    "yeo-johnson -0.7": (YeoJohnson(-0.7), Y),
    "custom pair": (Transform(np.cbrt, lambda z: z ** 3), Y[Y != 0]),
}


@pytest.mark.parametrize("transform, y", TRANSFORMS.values(), ids=TRANSFORMS.keys())
def test_inverse_derivative_and_order(transform, y):
    z = transform.forward(y)
    np.testing.assert_allclose(transform.inverse(z), y, rtol=1e-12, atol=1e-12)
    assert (np.diff(z) > 0).all()
    h = 1e-5 * np.maximum(np.abs(y), 1)
    numeric = np.log((transform.forward(y + h) - transform.forward(y - h)) / (2 * h))
    np.testing.assert_allclose(transform.log_derivative(y), numeric, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("lmbda", [-0.7, 0.0, 0.5, 1.0, 2.0, 2.6])
def test_yeo_johnson_agrees_with_scipy(lmbda):
    np.testing.assert_allclose(YeoJohnson(lmbda).forward(Y), stats.yeojohnson(Y, lmbda), rtol=1e-13)


# Values of both signs from 1e-280 to 1e300, and 0 (below 1e-280, lam log1p(y)
# with lam = 1e-12 would be a subnormal number, of fewer significant bits).
WIDE = np.concatenate([-np.logspace(300, -280, 233), [0.0], np.logspace(-280, 300, 233)])
# lambda at, and just beside, 0 and 2, where the map turns into a log.
LAMBDAS = [0.0, 1e-12, 1e-8, 1e-4, 0.3, 1.0, 1.7, 2 - 1e-4, 2 - 1e-8, 2 - 1e-12, 2.0]

# (transform, values, absolute tolerance): g^-1(g(y)) is y to 1e-12 relative;
# a log's offset c adds the absolute error of rounding y + c, 1e-12 |c|.
ROUND_TRIPS = {
    "identity": (Identity(), WIDE, 0.0),
    "sqrt": (Sqrt(), WIDE, 0.0),
    "log": (Log(), WIDE[WIDE > 0], 0.0),
    "log offset 1": (Log(1.0), WIDE[WIDE > -1], 1e-12),
    "log offset -3": (Log(-3.0), 3 + WIDE[WIDE > 1e-15], 3e-12),
    "custom cube root": (Transform(np.cbrt, lambda z: z ** 3), WIDE[np.abs(WIDE) < 1e100], 0.0),
    **{f"yeo-johnson {lam!r}": (YeoJohnson(lam), WIDE, 0.0) for lam in LAMBDAS},
}


@pytest.mark.parametrize("transform, y, atol", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_inverse_of_forward_returns_the_value(transform, y, atol):
    with np.errstate(over="ignore"):
        z = transform.forward(y)
    kept = np.isfinite(z)              # where g itself overflows, there is nothing to invert
    assert kept.mean() > 0.6
    np.testing.assert_allclose(transform.inverse(z[kept]), y[kept], rtol=1e-12, atol=atol)


@pytest.mark.parametrize("transform", [t for t, _, _ in ROUND_TRIPS.values()], ids=ROUND_TRIPS.keys())
def test_nan_maps_to_nan_both_ways(transform):
    nan = np.array([np.nan, 1.0])[:1]
    assert np.isnan(transform.forward(nan)).all() and np.isnan(transform.inverse(nan)).all()


@pytest.mark.parametrize("lmbda", LAMBDAS)
def test_yeo_johnson_inverse_agrees_with_scipys_inverse_box_cox(lmbda):
    # Each branch of Yeo-Johnson is a shifted Box-Cox map: g(y) = boxcox1p(y, lam)
    # for y >= 0 and -boxcox1p(-y, 2 - lam) for y < 0.
    z = np.concatenate([-np.logspace(-12, 1.2, 60), [0.0], np.logspace(-12, 1.2, 60)])
    expected = np.where(z >= 0, special.inv_boxcox1p(z, lmbda), -special.inv_boxcox1p(-z, 2 - lmbda))
    np.testing.assert_allclose(YeoJohnson(lmbda).inverse(z), expected, rtol=1e-13)


def test_latent_draws_beyond_the_range_of_a_bounded_yeo_johnson_map_to_infinity():
    assert YeoJohnson(-0.5).inverse(np.array([2.5]))[0] == np.inf
    assert YeoJohnson(2.5).inverse(np.array([-2.5]))[0] == -np.inf


@pytest.mark.parametrize("spec, name, parameter", [
    ("sqrt", "sqrt", None), ("log", "log", 0.0), (("log", 0.5), "log", 0.5),
    (("yeo-johnson", 0.3), "yeo-johnson", 0.3), (None, "identity", None),
    ((np.cbrt, np.cbrt), "custom", None),
])
def test_users_name_transforms(spec, name, parameter):
    transform = as_transform(spec)
    assert (transform.name, transform.parameter) == (name, parameter)


@pytest.mark.parametrize("spec, error, message", [
    ("cube", ValueError, "unknown transform"), ("yeo-johnson", ValueError, "needs its parameter"),
    (("sqrt", 2.0), ValueError, "takes no parameter"), (("log", np.inf), ValueError, "must be finite"),
    (3, ValueError, "must be a name"),
    (("log", [1, 2]), TypeError, r"offset of the log transform must be a real number, got \[1, 2\]"),
    (("log", "1.5"), TypeError, "offset of the log transform must be a real number"),
    (("yeo-johnson", True), TypeError, "Yeo-Johnson parameter must be a real number"),
])
def test_bad_transform_specifications(spec, error, message):
    with pytest.raises(error, match=f"^transform for 'rain'.*{message}"):
        as_transform(spec, "rain")


def test_a_custom_transform_needs_callables():
    with pytest.raises(TypeError, match="inverse must be callable"):
        Transform(np.cbrt, 3.0)
