"""Transforms between the data scale and the model scale: inverses, derivatives,
monotonicity, Yeo-Johnson against scipy, and how users name them."""

import numpy as np
import pytest
from scipy import stats

from drelmodel.transforms import Log, Sqrt, Transform, YeoJohnson, as_transform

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


@pytest.mark.parametrize("spec, message", [
    ("cube", "unknown transform"), ("yeo-johnson", "needs its parameter"),
    (("sqrt", 2.0), "takes no parameter"), (("log", np.inf), "must be finite"), (3, "must be a name"),
])
def test_bad_transform_specifications(spec, message):
    with pytest.raises(ValueError, match=message):
        as_transform(spec, "rain")
