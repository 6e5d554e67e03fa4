"""Per-variable transforms between the scale of the data and the scale of the model.

The model is a multivariate normal, so a skewed variable such as precipitation
is fitted on a scale where it is closer to normal: y -> z = g(y). Every
transform here is strictly increasing on the whole real line (the square root
is extended to negative numbers as -sqrt(-y)), so that

- thresholds map to thresholds and censoring keeps its side: y <= c  <=>  g(y) <= g(c);
- a latent draw below a threshold maps back below the threshold;
- densities change by the Jacobian: log p_Y(y) = log p_Z(g(y)) + log g'(y).

`as_transform` turns what a user writes (``"sqrt"``, ``("log", 1.0)``,
``("yeo-johnson", 0.5)``, a `Transform`, or a pair of callables) into a
`Transform`.
"""

from __future__ import annotations

import copyreg
import numbers
from typing import Callable, Optional, Tuple

import numpy as np

__all__ = ["Transform", "Identity", "Sqrt", "Log", "YeoJohnson", "as_transform"]


class Transform:
    """A strictly increasing map g from the data scale to the model scale.

    ``forward(y) = g(y)``, ``inverse(z) = g^-1(z)`` and ``log_derivative(y) =
    log g'(y)``, each elementwise on float64 arrays. The named transforms
    (`Identity`, `Sqrt`, `Log`, `YeoJohnson`) are subclasses; one made from
    the user's callables is "custom": a model file records only its name,
    so it is given again to `drelmodel.Model.load`.

    Parameters
    ----------
    forward : callable
        The map g: a float64 array to an array of the same shape, strictly
        increasing, not finite (NaN, say) outside its domain.
    inverse : callable
        Its inverse g^-1, likewise.
    log_derivative : callable, optional
        The log-derivative log g'; by default a central difference of `forward`.

    Attributes
    ----------
    name : str
        "identity", "sqrt", "log", "yeo-johnson", or "custom".
    parameter : float or None
        The parameter of a named transform (the offset of the log, lambda of
        Yeo-Johnson), None for those without one.

    Raises
    ------
    TypeError
        If `forward`, `inverse` or `log_derivative` is not callable.
    """

    name = "custom"
    parameter: Optional[float] = None

    def __init__(self, forward: Callable, inverse: Callable,
                 log_derivative: Optional[Callable] = None):
        for what, function in (("forward", forward), ("inverse", inverse),
                               ("log_derivative", log_derivative)):
            if function is not None and not callable(function):
                raise TypeError(f"{what} must be callable, got {function!r}")
        self._forward = forward
        self._inverse = inverse
        self._log_derivative = log_derivative

    def forward(self, y):
        """Map values to the model scale: z = g(y), elementwise.

        Parameters
        ----------
        y : array_like of float
            Values on the data scale.

        Returns
        -------
        numpy.ndarray of float64
            The values on the model scale; not finite outside the domain.
        """
        return np.asarray(self._forward(np.asarray(y, dtype=np.float64)), dtype=np.float64)

    def inverse(self, z):
        """Map values back to the data scale: y = g^-1(z), elementwise.

        Parameters
        ----------
        z : array_like of float
            Values on the model scale.

        Returns
        -------
        numpy.ndarray of float64
            The values on the data scale.
        """
        return np.asarray(self._inverse(np.asarray(z, dtype=np.float64)), dtype=np.float64)

    def log_derivative(self, y):
        """The log-derivative log g'(y), elementwise: the log of the Jacobian
        that takes a density on the model scale to the data scale.

        Without a derivative given, a central difference of `forward` with
        relative step 1e-6.

        Parameters
        ----------
        y : array_like of float
            Values on the data scale.

        Returns
        -------
        numpy.ndarray of float64
            The values of log g'(y).
        """
        y = np.asarray(y, dtype=np.float64)
        if self._log_derivative is not None:
            return np.asarray(self._log_derivative(y), dtype=np.float64)
        h = 1e-6 * np.maximum(np.abs(y), 1.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.log((self.forward(y + h) - self.forward(y - h)) / (2 * h))

    def __reduce__(self):
        # A named transform pickles as its class and parameter: its maps are
        # local functions, which do not pickle. A custom one pickles as
        # itself, its callables by reference.
        if self.name == "custom":
            return copyreg.__newobj__, (type(self),), self.__dict__
        return type(self), () if self.parameter is None else (self.parameter,)

    def __repr__(self):
        if self.name == "custom":
            return "Transform(custom)"
        if self.parameter is None:
            return f"{type(self).__name__}()"
        return f"{type(self).__name__}({self.parameter!r})"


class Identity(Transform):
    """The identity, g(y) = y: the variable is fitted as it is."""

    name = "identity"

    def __init__(self):
        super().__init__(lambda y: y.copy(), lambda z: z.copy(), np.zeros_like)


class Sqrt(Transform):
    """The signed square root, g(y) = sign(y) sqrt(abs(y)), for skewed amounts.

    The inverse is sign(z) z^2, so latent draws below 0 stay below 0 on the
    data scale; log g'(y) = -log(2 sqrt(abs(y))).
    """

    name = "sqrt"

    def __init__(self):
        super().__init__(lambda y: np.sign(y) * np.sqrt(np.abs(y)),
                         lambda z: np.sign(z) * z * z,
                         _sqrt_log_derivative)


def _sqrt_log_derivative(y):
    with np.errstate(divide="ignore"):
        return -np.log(2.0 * np.sqrt(np.abs(y)))


class Log(Transform):
    """The log, g(y) = log(y + offset), for y > -offset.

    The inverse is exp(z) - offset; log g'(y) = -log(y + offset).

    Parameters
    ----------
    offset : float, default 0.0
        Added before the log, so that values down to just above -offset
        can be taken.

    Raises
    ------
    TypeError
        If `offset` is not a real number.
    ValueError
        If `offset` is not finite.
    """

    name = "log"

    def __init__(self, offset: float = 0.0):
        self.parameter = _finite(offset, "the offset of the log transform")
        super().__init__(self._g, self._g_inverse, self._log_g_prime)

    def _g(self, y):
        return _log_of_positive(y + self.parameter)

    def _g_inverse(self, z):
        return np.exp(z) - self.parameter

    def _log_g_prime(self, y):
        return -_log_of_positive(y + self.parameter)


def _finite(value, what: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a real number, got {value!r}")
    value = float(value)
    if not np.isfinite(value):
        raise ValueError(f"{what} must be finite, got {value}")
    return value


def _log_of_positive(x):
    """log x, NaN where x <= 0 (outside the transform's domain)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(x > 0, np.log(np.where(x > 0, x, 1.0)), np.nan)


class YeoJohnson(Transform):
    """The Yeo-Johnson transform with parameter lambda.

    The map, for y >= 0 and for y < 0::

        g(y) = ((y + 1)^lam - 1) / lam            y >= 0, lam != 0   (log(y + 1) at lam = 0)
        g(y) = -((1 - y)^(2 - lam) - 1) / (2 - lam) y < 0, lam != 2   (-log(1 - y) at lam = 2)

    with g'(y) = (y + 1)^(lam - 1) for y >= 0 and (1 - y)^(1 - lam) for y < 0.
    For lam < 0 (lam > 2) the range of g is bounded above (below); the
    inverse of a latent draw beyond that bound is +inf (-inf).

    Parameters
    ----------
    lmbda : float
        The parameter lambda: 1 is the identity, values below 1 pull in a
        long right tail.

    Raises
    ------
    TypeError
        If `lmbda` is not a real number.
    ValueError
        If `lmbda` is not finite.
    """

    name = "yeo-johnson"

    def __init__(self, lmbda: float):
        self.parameter = _finite(lmbda, "the Yeo-Johnson parameter")
        super().__init__(self._g, self._g_inverse, self._log_g_prime)

    def _g(self, y):
        lam = self.parameter
        pos = y >= 0
        out = np.empty_like(y)
        yp, yn = y[pos], y[~pos]
        out[pos] = np.log1p(yp) if lam == 0 else np.expm1(lam * np.log1p(yp)) / lam
        out[~pos] = -np.log1p(-yn) if lam == 2 else -np.expm1((2 - lam) * np.log1p(-yn)) / (2 - lam)
        return out

    def _g_inverse(self, z):
        # y = (1 + lam z)^(1/lam) - 1 = expm1(log1p(lam z) / lam) for z >= 0 and
        # y = 1 - (1 - (2 - lam) z)^(1/(2 - lam)) = -expm1(log1p(-(2 - lam) z) / (2 - lam))
        # for z < 0: log1p and expm1 keep the relative accuracy near lam = 0 and 2,
        # where lam z (or (2 - lam) z) is small. Beyond the range of g, where
        # the base 1 + lam z (1 - (2 - lam) z) is not positive, +inf (-inf).
        lam = self.parameter
        pos, neg = z >= 0, z < 0
        out = np.full_like(z, np.nan)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            out[pos] = _power_minus_one(z[pos], lam)
            out[neg] = -_power_minus_one(-z[neg], 2 - lam)
        return out

    def _log_g_prime(self, y):
        lam = self.parameter
        return np.where(y >= 0, (lam - 1) * np.log1p(np.abs(y)), (1 - lam) * np.log1p(np.abs(y)))


def _power_minus_one(x, a):
    """(1 + a x)^(1/a) - 1 for x >= 0, through log1p and expm1 (exp(x) - 1 at
    a = 0); +inf where 1 + a x <= 0, beyond the range of the Yeo-Johnson map."""
    if a == 0:
        return np.expm1(x)
    base = a * x
    inside = base > -1
    return np.where(inside, np.expm1(np.log1p(np.where(inside, base, 0.0)) / a), np.inf)


_NAMED = {"identity": Identity, "sqrt": Sqrt, "log": Log, "yeo-johnson": YeoJohnson}


def named_transform(name: str, parameter: Optional[float] = None) -> Transform:
    """The named transform `name` with its parameter.

    Parameters
    ----------
    name : {"identity", "sqrt", "log", "yeo-johnson"}
        The transform.
    parameter : float, optional
        The log's offset (default 0) or the Yeo-Johnson lambda (required);
        None for the identity and the square root.

    Returns
    -------
    Transform

    Raises
    ------
    TypeError
        If the parameter is not a real number.
    ValueError
        If `name` is not one of these, or the parameter is given where
        there is none, missing where one is required, or not finite.
    """
    if name not in _NAMED:
        raise ValueError(f"unknown transform {name!r}; named transforms are {', '.join(_NAMED)}")
    if name in ("identity", "sqrt"):
        if parameter is not None:
            raise ValueError(f"the {name} transform takes no parameter")
        return _NAMED[name]()
    if name == "yeo-johnson" and parameter is None:
        raise ValueError("the yeo-johnson transform needs its parameter: ('yeo-johnson', lambda)")
    return _NAMED[name](0.0 if parameter is None else parameter)


def as_transform(spec, variable: str = "") -> Transform:
    """The `Transform` a user names: the entry of everything that takes one.

    Parameters
    ----------
    spec : str, tuple, Transform or None
        A name ("identity", "sqrt", "log"), a pair (name, parameter) such as
        ("log", 1.0) or ("yeo-johnson", 0.5), a `Transform` (returned as it
        is), a pair or triple of callables (forward, inverse[,
        log_derivative]) for a custom transform, or None for the identity.
    variable : str, optional
        The variable the transform is for, named in the error messages.

    Returns
    -------
    Transform
        The transform named, or `spec` itself if it is one.

    Raises
    ------
    TypeError
        If the parameter of a named transform is not a real number (the
        message names `variable`).
    ValueError
        If `spec` is none of these, or names an unknown transform or one
        with a wrong parameter (the message names `variable`).

    Examples
    --------
    >>> from drelmodel.transforms import as_transform
    >>> as_transform("sqrt")
    Sqrt()
    >>> as_transform(("log", 1.0)).forward([0.0, np.e - 1.0])
    array([0., 1.])
    >>> as_transform(("yeo-johnson", 0.5))
    YeoJohnson(0.5)
    >>> cube_root = as_transform((np.cbrt, lambda z: z ** 3))
    >>> cube_root, cube_root.inverse(cube_root.forward([8.0]))
    (Transform(custom), array([8.]))
    """
    where = f" for {variable!r}" if variable else ""
    if spec is None:
        return Identity()
    if isinstance(spec, Transform):
        return spec
    if isinstance(spec, str) or isinstance(spec, tuple) and len(spec) == 2 and isinstance(spec[0], str):
        name, parameter = (spec, None) if isinstance(spec, str) else spec
        try:
            return named_transform(name, parameter)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"transform{where}: {exc}") from None
    if isinstance(spec, tuple) and len(spec) in (2, 3) and all(callable(f) for f in spec):
        return Transform(*spec)
    raise ValueError(f"transform{where} must be a name, (name, parameter), a Transform or "
                     f"(forward, inverse[, log_derivative]) callables, got {spec!r}")


def describe(transform: Transform) -> Tuple[str, float]:
    """How a transform is written to a model file.

    Parameters
    ----------
    transform : Transform
        A named or a custom transform.

    Returns
    -------
    tuple of (str, float)
        Its name and its parameter, NaN where it has none; a custom
        transform is ("custom", NaN).
    """
    return transform.name, np.nan if transform.parameter is None else transform.parameter
