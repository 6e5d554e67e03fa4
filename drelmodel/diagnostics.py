"""Convergence diagnostics of a fit through ArviZ (an optional dependency:
``pip install arviz``, or ``pip install drelmodel[diagnostics]``)."""

import inspect

import numpy as np

from drelmodel._conventions import checked_names, unpack_covariances

__all__ = ["to_inference_data", "unpack_covariances"]


def to_inference_data(mu, cov, names=None):
    """The kept samples of a fit as an ArviZ posterior.

    The result serves ``arviz.summary``, ``arviz.ess``, ``arviz.rhat``, trace
    plots and the like. The posterior has one chain whose k draws are the kept
    samples, and two variables: "mu" with dimension "var", and "cov", the full
    symmetric covariance matrices, with dimensions "row" and "column". All
    three dimensions carry the variable names as coordinates, so that
    ``posterior["cov"].sel(row="a", column="b")`` is the covariance of a and
    b. (The name "variable" is avoided: xarray's stacking, which summaries
    use, reserves it.)

    Parameters
    ----------
    mu : array_like of float, shape (k, n)
        The kept means, as `PyDREL.sample` or `PyDREL.get_samples` return them.
    cov : array_like of float, shape (k, n(n+1)/2)
        The kept covariances, upper triangles packed row by row, as
        `PyDREL.sample` or `PyDREL.get_samples` return them (an array or a
        memory view).
    names : sequence of str, optional
        The n distinct variable names; by default "x0", "x1", ...

    Returns
    -------
    arviz.InferenceData or xarray.DataTree
        What the installed ArviZ's ``from_dict`` builds: an InferenceData
        before ArviZ 1.0, a DataTree from 1.0 on.

    Raises
    ------
    ImportError
        If ArviZ is not installed.
    ValueError
        If `mu` is not (k, n) with k, n >= 1, `cov` is not (k, n(n+1)/2), or
        `names` are not n distinct str.

    Examples
    --------
    >>> import arviz as az
    >>> mu, cov = model.sample(obs, cm, left, right)
    >>> idata = to_inference_data(mu, cov, names=["fc_precip", "fc_rh", "precip"])
    >>> idata.posterior["cov"].sel(row="fc_rh", column="precip").shape
    (1, 2500)
    >>> summary = az.summary(idata)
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
    names = _coordinate_names(names, n)

    posterior = {"mu": mu[np.newaxis], "cov": full[np.newaxis]}
    coords = {"var": names, "row": names, "column": names}
    dims = {"mu": ["var"], "cov": ["row", "column"]}
    if "posterior" in inspect.signature(arviz.from_dict).parameters:
        return arviz.from_dict(posterior=posterior, coords=coords, dims=dims)  # ArviZ < 1.0
    return arviz.from_dict({"posterior": posterior}, coords=coords, dims=dims)


def _coordinate_names(names, n):
    """The n names that label the posterior's dimensions: `names` checked, or
    x0, x1, ... if None. Any fault but a single string is reported as one
    summary of what is expected, with the particular fault as its cause."""
    if names is None:
        return [f"x{i}" for i in range(n)]
    try:
        checked = checked_names(names)
        if len(checked) != n:
            raise ValueError(f"names has {len(checked)} entries, expected {n}")
    except ValueError as fault:
        if isinstance(names, (str, bytes)):
            raise
        raise ValueError(f"names must be {n} distinct str, got {list(names)!r}") from fault
    return list(checked)
