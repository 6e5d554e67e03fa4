"""Convergence diagnostics of a fit through ArviZ (an optional dependency:
``pip install arviz``, or ``pip install drelmodel[diagnostics]``)."""

import inspect

import numpy as np

__all__ = ["to_inference_data", "unpack_covariances"]


def unpack_covariances(cov, num_vars):
    """Packed kept covariances (k, n(n+1)/2), upper triangles row by row as
    `PyDREL.sample` returns them -> full symmetric matrices (k, n, n)."""
    cov = np.asarray(cov, dtype=np.float64)
    rows, cols = np.triu_indices(num_vars)
    if cov.ndim != 2 or cov.shape[1] != rows.size:
        raise ValueError(f"cov has shape {cov.shape}, expected (kept samples, {rows.size}) "
                         f"for {num_vars} variables")
    full = np.empty((cov.shape[0], num_vars, num_vars))
    full[:, rows, cols] = cov
    full[:, cols, rows] = cov
    return full


def to_inference_data(mu, cov, names=None):
    """The kept samples of a fit as an ArviZ posterior, for arviz.summary,
    arviz.ess, arviz.rhat, trace plots and the like.

    mu: kept means (k, n); cov: kept packed covariances (k, n(n+1)/2); both as
        `PyDREL.sample` or `PyDREL.get_samples` return them (arrays or memory views).
    names: n distinct variable names; default "x0", "x1", ...

    The posterior has one chain whose k draws are the kept samples, and two
    variables: "mu" with dimension "var" and "cov", the full symmetric
    covariance matrices, with dimensions "row" and "column"; all three
    dimensions carry the variable names as coordinates, so that for example
    ``posterior["cov"].sel(row="a", column="b")`` is the covariance of a and b.
    (The name "variable" is avoided: xarray's stacking, which summaries use,
    reserves it.)
    The object is what the installed ArviZ's ``from_dict`` builds (an
    InferenceData before ArviZ 1.0, a DataTree from 1.0 on).
    """
    try:
        import arviz
    except ImportError as exc:
        raise ImportError("to_inference_data needs ArviZ: pip install arviz "
                          "(or pip install drelmodel[diagnostics])") from exc

    mu = np.asarray(mu, dtype=np.float64)
    if mu.ndim != 2 or mu.shape[0] < 1 or mu.shape[1] < 1:
        raise ValueError(f"mu has shape {mu.shape}, expected (kept samples, variables)")
    kept, n = mu.shape
    full = unpack_covariances(cov, n)
    if full.shape[0] != kept:
        raise ValueError(f"mu has {kept} kept samples but cov has {full.shape[0]}")
    if names is None:
        names = [f"x{i}" for i in range(n)]
    elif isinstance(names, (str, bytes)):
        raise ValueError("names must be a sequence of str, one per variable, not a single string")
    names = list(names)
    if len(names) != n or not all(isinstance(name, str) for name in names) or len(set(names)) != n:
        raise ValueError(f"names must be {n} distinct str, got {names!r}")

    posterior = {"mu": mu[np.newaxis], "cov": full[np.newaxis]}
    coords = {"var": names, "row": names, "column": names}
    dims = {"mu": ["var"], "cov": ["row", "column"]}
    if "posterior" in inspect.signature(arviz.from_dict).parameters:
        return arviz.from_dict(posterior=posterior, coords=coords, dims=dims)  # ArviZ < 1.0
    return arviz.from_dict({"posterior": posterior}, coords=coords, dims=dims)
