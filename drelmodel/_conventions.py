"""Conventions shared by the package's Python modules: the packed layout of
the kept covariances, what makes a valid list of variable names, the range
of the engine's 32-bit integers, and the format version of the Model's
files."""

import numpy as np

# The engine counts, indexes and seeds with 32-bit signed integers.
INT32 = np.iinfo(np.int32)

# Both kinds of .npz file, the one-chain fit files of save_fit and the
# Model's multi-chain files, number their formats in one sequence, so that a
# file's `format_version` also says which kind it is: versions 1 and 2 are
# fit files, version 3 is the Model's file. A new format of either kind
# takes the next free number.
MODEL_FORMAT_VERSION = 3


def unpack_covariances(cov, num_vars):
    """Full symmetric covariance matrices from their packed upper triangles.

    A kept covariance V of n variables is packed row by row into its upper
    triangle, V00, V01, ..., V0(n-1), V11, ..., V(n-1)(n-1), n(n+1)/2 numbers,
    as `PyDREL.sample` returns it; this mirrors each triangle below the
    diagonal.

    Parameters
    ----------
    cov : array_like of float, shape (k, n(n+1)/2)
        The packed kept covariances, one per row (an array or a memory view).
    num_vars : int
        The number of variables n.

    Returns
    -------
    numpy.ndarray of float64, shape (k, n, n)
        The full matrices, ``full[s, i, j] == full[s, j, i]``.

    Raises
    ------
    ValueError
        If `cov` is not two-dimensional with n(n+1)/2 columns.

    Examples
    --------
    >>> unpack_covariances([[1.0, 2.0, 3.0]], 2)
    array([[[1., 2.],
            [2., 3.]]])
    """
    cov = np.asarray(cov, dtype=np.float64)
    rows, cols = np.triu_indices(num_vars)
    if cov.ndim != 2 or cov.shape[1] != rows.size:
        raise ValueError(f"cov has shape {cov.shape}, expected (kept samples, {rows.size}) "
                         f"for {num_vars} variables")
    full = np.empty((cov.shape[0], num_vars, num_vars))
    full[:, rows, cols] = cov
    full[:, cols, rows] = cov
    return full


def checked_names(names):
    """`names` as a tuple of distinct str, or None if `names` is None.

    Raises ValueError for a single string (a sequence of names is meant), an
    entry that is not a str, or a repeated name. How many names there must be
    is for the caller to check.
    """
    if names is None:
        return None
    if isinstance(names, (str, bytes)):
        raise ValueError("names must be a sequence of str, one per variable, not a single string")
    names = tuple(names)
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"names must be str, got {name!r}")
    if len(set(names)) != len(names):
        raise ValueError(f"names must be distinct, got {list(names)}")
    return names


def move_setting_entry(setting):
    """A `censored_moves` setting as a file stores it: a bool scalar, the
    unicode scalar "auto", or a 1-D int64 array of variable indices."""
    if isinstance(setting, (bool, np.bool_)):
        return np.bool_(setting)
    if isinstance(setting, str):
        return np.str_(setting)
    return np.array(setting, dtype=np.int64).reshape(-1)


def move_setting_of_entry(entry):
    """The `censored_moves` setting a file's entry stores (see
    `move_setting_entry`); ValueError for any other entry."""
    if entry.shape == () and entry.dtype == np.bool_:
        return bool(entry)
    if entry.shape == () and entry.dtype.kind == "U" and str(entry) == "auto":
        return "auto"
    if entry.ndim == 1 and entry.dtype.kind in "iu":
        return tuple(int(i) for i in entry)
    raise ValueError(f"is not a boolean scalar, 'auto' or a 1-D array of variable indices "
                     f"(shape {entry.shape}, type {entry.dtype})")
