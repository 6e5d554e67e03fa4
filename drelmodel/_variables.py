"""The variables of a Model: names, thresholds and transforms, on the scale
of the data and on the scale of the model, and the flags they give values."""

from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Dict, Tuple

import numpy as np

from drelmodel._checks import check_in_range
from drelmodel.pydrel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from drelmodel.transforms import Transform, named_transform


@dataclass(frozen=True)
class Variables:
    """The variables of a fitted model and the two scales they live on.

    left/right are the thresholds on the data scale (-inf/inf where none),
    left_z/right_z the same thresholds on the model scale.
    """

    names: Tuple[str, ...]
    transforms: Tuple[Transform, ...]
    left: np.ndarray
    right: np.ndarray
    left_z: np.ndarray
    right_z: np.ndarray

    @classmethod
    def build(cls, names, left: Dict, right: Dict, transforms: Dict) -> "Variables":
        for what, mapping in (("left threshold", left), ("right threshold", right),
                              ("transform", transforms)):
            unknown = [key for key in mapping if key not in names]
            if unknown:
                raise ValueError(f"{what} given for {', '.join(map(repr, unknown))}, which is not "
                                 f"a variable of the data ({', '.join(map(repr, names))})")
        lo = np.array([left.get(name, -np.inf) for name in names], dtype=np.float64)
        hi = np.array([right.get(name, np.inf) for name in names], dtype=np.float64)
        for v, name in enumerate(names):
            if not lo[v] < hi[v]:
                raise ValueError(f"the thresholds of {name!r} leave no room between them: "
                                 f"left {lo[v]}, right {hi[v]}")
        chosen = tuple(transforms.get(name, named_transform("identity")) for name in names)
        lo_z = np.array([threshold_on_model_scale(t, c, name, "left")
                         for t, c, name in zip(chosen, lo, names)])
        hi_z = np.array([threshold_on_model_scale(t, c, name, "right")
                         for t, c, name in zip(chosen, hi, names)])
        return cls(tuple(names), chosen, lo, hi, lo_z, hi_z)

    def flags(self, values: np.ndarray) -> np.ndarray:
        """The flag of each value (periods x variables): NaN missing, at or
        beyond a threshold censored on that side, otherwise observed."""
        codes = np.full(values.shape, OBSERVED, dtype=np.int32)
        codes[values <= self.left] = LEFTCENSORED
        codes[values >= self.right] = RIGHTCENSORED
        codes[np.isnan(values)] = MISSING
        return codes

    def to_model_scale(self, values: np.ndarray, codes: np.ndarray, index) -> np.ndarray:
        """The values on the model scale: observed ones transformed, censored
        ones at their threshold (the engine's starting value), missing NaN.
        ValueError naming variable and period for an observed value that the
        transform cannot take, or one beyond the usable range of the model
        scale (drelmodel._checks)."""
        z = np.full(values.shape, np.nan)
        for v, transform in enumerate(self.transforms):
            observed = codes[:, v] == OBSERVED
            z[observed, v] = mapped(transform, "forward", values[observed, v], self.names[v])
            bad = np.flatnonzero(observed & ~np.isfinite(z[:, v]))
            if bad.size:
                raise ValueError(f"variable {self.names[v]!r}, period {index[bad[0]]!r}: the value "
                                 f"{values[bad[0], v]!r} lies outside the domain of its transform "
                                 f"{transform!r}")
            z[codes[:, v] == LEFTCENSORED, v] = self.left_z[v]
            z[codes[:, v] == RIGHTCENSORED, v] = self.right_z[v]
        check_in_range(self.names, values, z, index, "period")
        return z

    def to_data_scale(self, z: np.ndarray, latent: bool, variables=None) -> np.ndarray:
        """Draws (..., variable) from the model scale to the data scale; unless
        `latent`, a draw beyond a threshold is reported at the threshold, as
        it would have been observed. `variables` selects the indices of the
        last axis (default all)."""
        variables = range(len(self.names)) if variables is None else variables
        out = np.empty(z.shape)
        for k, v in enumerate(variables):
            draws = z[..., k]
            if not latent:
                draws = np.clip(draws, self.left_z[v], self.right_z[v])
            out[..., k] = mapped(self.transforms[v], "inverse", draws, self.names[v])
        return out

    def log_derivative(self, values: np.ndarray, v: int) -> np.ndarray:
        """log g'(y) of variable v's transform at `values` (the Jacobian's log)."""
        return mapped(self.transforms[v], "log_derivative", values, self.names[v])

    def reported(self, values: np.ndarray, codes: np.ndarray, v: int) -> np.ndarray:
        """Values of variable v as a forecast reports them: a censored value at its threshold."""
        return np.where(codes == LEFTCENSORED, self.left[v],
                        np.where(codes == RIGHTCENSORED, self.right[v], values))


def mapped(transform: Transform, how: str, values: np.ndarray, name: str) -> np.ndarray:
    """transform.forward, .inverse or .log_derivative (`how`) of `values`;
    ValueError naming the variable where a custom map returns another shape."""
    out = getattr(transform, how)(values)
    if out.shape != np.shape(values):
        raise ValueError(f"the transform of {name!r} ({transform!r}): {how} returned shape {out.shape} "
                         f"for values of shape {np.shape(values)}; it must map elementwise")
    return out


def threshold_on_model_scale(transform: Transform, threshold: float, name: str, side: str) -> float:
    if np.isinf(threshold):
        return threshold
    z = float(mapped(transform, "forward", np.array([threshold]), name)[0])
    if not np.isfinite(z):
        raise ValueError(f"the {side} threshold {threshold} of {name!r} lies outside the domain "
                         f"of its transform {transform!r}")
    return z


def threshold_map(name: str, mapping) -> Dict[str, float]:
    if mapping is None:
        return {}
    if not isinstance(mapping, dict):
        raise TypeError(f"{name} must map variable names to thresholds, got {type(mapping).__name__}")
    out = {}
    for key, value in mapping.items():
        if not is_real_number(value):
            raise ValueError(f"the {name} threshold of {key!r} must be a real number, got {value!r}")
        out[key] = float(value)
        if np.isnan(out[key]):
            raise ValueError(f"the {name} threshold of {key!r} is NaN")
    return out


def is_real_number(value) -> bool:
    """Whether `value` is one real number: an int or float (NumPy's too),
    not a bool or text that float() would parse."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))
