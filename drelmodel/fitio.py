"""Saving a fitted model to a file and loading it back: fit once, forecast every day.

A fit file is a NumPy ``.npz`` archive written with ``np.savez`` and read with
``allow_pickle=False``, so it holds plain numeric and unicode arrays only, under
these keys (n variables, k = chain_length - burn_in kept samples):

- ``format_version``: int64 scalar, 2 for the files this module writes;
- ``num_vars``, ``burn_in``, ``chain_length``, ``random_seed``: int64 scalars,
  ``reproducible``: bool scalar, ``wishart``: unicode scalar, "normals"
  or "bartlett", ``censored_moves``: bool scalar, the unicode scalar "auto"
  or an int64 (m,) array of variable indices, and ``block_missing``: bool
  scalar, the constructor arguments of the model;
- ``left_censor_thresholds``, ``right_censor_thresholds``: float64 (n,), the
  censoring thresholds of the fit (-inf / inf allowed, NaN not);
- ``names``: unicode (n,), the variable names; absent when none were given;
- ``mu``: float64 (k, n), the kept mean vectors;
- ``cov``: float64 (k, n(n+1)/2), the kept covariance matrices, upper
  triangles packed row by row, as ``PyDREL.sample`` returns them.

Loading checks every key, type, shape and value before it builds the model,
and refuses a file written in a newer format than it reads. Files of format
version 1, written before ``wishart`` existed, have no such key and load as
``wishart="normals"``. A file without ``censored_moves`` (written before it
existed, by a model without the moves) loads as ``censored_moves=False``,
and one without ``block_missing`` as ``block_missing=False``.
"""

import errno
import io
import os
import secrets
import stat
import zipfile
from typing import NamedTuple, Optional, Tuple

import numpy as np

from drelmodel._conventions import (INT32, MODEL_FORMAT_VERSION, checked_names, move_setting_entry,
                                    move_setting_of_entry, unpack_covariances)
from drelmodel.pydrel import WISHART_DRAWS, PyDREL

FORMAT_VERSION = 2
_INT_SETTINGS = ("num_vars", "burn_in", "chain_length", "random_seed")
_OPTIONAL_SETTINGS = {"reproducible": False, "wishart": "normals", "censored_moves": False,
                      "block_missing": False}
# The boolean settings a file may lack, which then read as False (censored_moves,
# which may also be "auto" or a list of variables, is read on its own).
_OPTIONAL_FLAGS = ("block_missing",)
_REQUIRED_KEYS = ("format_version",) + _INT_SETTINGS + (
    "reproducible", "left_censor_thresholds", "right_censor_thresholds", "mu", "cov")
# Keys a file must have from the format version that introduced them on.
_KEYS_SINCE = {"wishart": 2}


class LoadedFit(NamedTuple):
    """A fit read back by `load_fit`.

    Unpacks as ``model, left, right, names = load_fit(path)``.

    Attributes
    ----------
    model : PyDREL
        A fitted model, ready for ``forecast``, ``gen_climatology`` and
        ``calc_densities``.
    leftCensorThresholds, rightCensorThresholds : numpy.ndarray of float64, shape (num_vars,)
        The thresholds the model was fitted with (pass them to ``forecast``).
    names : tuple of str or None
        The variable names, or None if none were saved.
    """

    model: PyDREL
    leftCensorThresholds: np.ndarray
    rightCensorThresholds: np.ndarray
    names: Optional[Tuple[str, ...]]


def save_fit(path, model_or_arrays, leftCensorThresholds, rightCensorThresholds,
             names=None, settings=None):
    """Write a fitted model to a fit file.

    Everything is checked before anything is written. The archive is written
    to a temporary file in the same directory and renamed over `path` only
    when complete, so `path` holds either its old content or the whole new fit.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write, an ``.npz`` archive; the name is used as given, no
        extension is added.
    model_or_arrays : PyDREL or tuple of (array_like, array_like)
        A fitted `PyDREL`, whose settings and kept samples are saved (`settings`
        must then be None); or a pair (mu, cov) of kept samples, shapes
        (k, n) and (k, n(n+1)/2) as `PyDREL.sample` returns them, together with
        `settings`.
    leftCensorThresholds, rightCensorThresholds : array_like of float, shape (n,)
        The thresholds of the fit, one per variable (-inf / inf allowed, NaN not).
    names : sequence of str, optional
        Distinct variable names, one per variable.
    settings : dict, optional
        With (mu, cov) only: the keys num_vars, burn_in, chain_length,
        random_seed (32-bit integers) and optionally reproducible (bool,
        default False), wishart ("normals" or "bartlett", default
        "normals"), censored_moves (bool, "auto" or a sequence of variable
        indices, default False) and block_missing (bool, default False), as
        `PyDREL.get_settings` gives them.

    Raises
    ------
    ValueError
        If an argument is of the wrong type, shape or value: settings missing,
        unknown, out of range or given beside a model; samples not finite or a
        covariance not positive definite; NaN thresholds; names not distinct
        str, one per variable.
    RuntimeError
        If the model has not been fitted.
    PermissionError
        If `path` exists and is protected from writing (no write permission
        for its owner or for this user): it is not replaced.
    OSError
        If the file cannot be written.

    Examples
    --------
    A fitted model, or its kept samples with its settings:

    >>> save_fit("site42_djf_day1.npz", model, left, right,
    ...          names=["fc_precip", "fc_rh", "precip"])
    >>> mu, cov = model.get_samples()
    >>> save_fit("kept.npz", (mu, cov), left, right, settings=model.get_settings())
    """
    path = os.fspath(path)
    if isinstance(model_or_arrays, PyDREL):
        if settings is not None:
            raise ValueError("settings are taken from the model: pass settings only with (mu, cov)")
        settings = model_or_arrays.get_settings()
        mu, cov = model_or_arrays.get_samples()
    else:
        try:
            mu, cov = model_or_arrays
        except (TypeError, ValueError):
            raise ValueError("model_or_arrays must be a fitted PyDREL or a pair (mu, cov)") from None
        if settings is None:
            raise ValueError("settings are required when saving (mu, cov) arrays")
    settings = _checked_settings(settings)
    mu = _float_array("mu", mu)
    cov = _float_array("cov", cov)
    left = _float_array("leftCensorThresholds", leftCensorThresholds)
    right = _float_array("rightCensorThresholds", rightCensorThresholds)
    names = checked_names(names)
    _check_consistency(settings, mu, cov, left, right, names)
    _check_positive_definite(cov, settings["num_vars"])

    arrays = {"format_version": np.int64(FORMAT_VERSION)}
    arrays.update({key: np.int64(settings[key]) for key in _INT_SETTINGS})
    arrays["reproducible"] = np.bool_(settings["reproducible"])
    arrays["wishart"] = np.str_(settings["wishart"])
    arrays.update({key: np.bool_(settings[key]) for key in _OPTIONAL_FLAGS})
    arrays["censored_moves"] = move_setting_entry(settings["censored_moves"])
    arrays["left_censor_thresholds"] = left
    arrays["right_censor_thresholds"] = right
    if names is not None:
        arrays["names"] = np.array(names, dtype=str)
    arrays["mu"] = mu
    arrays["cov"] = cov
    write_atomically(path, arrays)


def load_fit(path, *, verbose=True):
    """Read a fit file written by `save_fit`.

    The model is built as ``PyDREL(num_vars, burn_in, chain_length,
    random_seed, reproducible=..., wishart=..., censored_moves=..., block_missing=...,
    verbose=verbose)`` from the
    saved settings and given the kept samples, so it gives the same
    climatology and densities as the model that was saved, and forecasts
    from the same distribution.

    Parameters
    ----------
    path : str or os.PathLike
        The fit file.
    verbose : bool, optional, keyword-only
        Passed to `PyDREL`: False builds a model that prints nothing.

    Returns
    -------
    LoadedFit
        The fitted model, the two threshold arrays and the names (or None).

    Raises
    ------
    ValueError
        If the file is not a fit file (a Model file, say: read it with
        `Model.load`), is written in a newer format, lacks a key, or holds
        values of the wrong type, shape or value (non-finite samples, NaN
        thresholds, a covariance that is not positive definite).
    OSError
        If the file cannot be read.

    Examples
    --------
    Fit once, forecast every day:

    >>> save_fit("site42_djf_day1.npz", model, left, right,
    ...          names=["fc_precip", "fc_rh", "precip"])
    >>> # later, in another process
    >>> model, left, right, names = load_fit("site42_djf_day1.npz", verbose=False)
    >>> names
    ('fc_precip', 'fc_rh', 'precip')
    >>> forecasts = model.forecast(case, flags, left, right)
    >>> forecasts.shape
    (2000, 3)
    """
    path = os.fspath(path)
    try:
        archive = np.load(path, allow_pickle=False)
    except (ValueError, EOFError, zipfile.BadZipFile) as exc:
        raise ValueError(f"{path}: not a drelmodel fit file ({exc})") from exc
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise ValueError(f"{path}: not a drelmodel fit file (a single .npy array, not an .npz archive)")
    with archive:
        try:
            fields = _read_fields(archive)
        except (ValueError, EOFError, zipfile.BadZipFile) as exc:
            raise ValueError(f"{path}: {exc}") from exc

    settings = {key: fields[key] for key in _INT_SETTINGS + tuple(_OPTIONAL_SETTINGS)}
    try:
        settings = _checked_settings(settings)
        _check_consistency(settings, fields["mu"], fields["cov"], fields["left"], fields["right"],
                           fields["names"])
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from None
    model = PyDREL(settings["num_vars"], settings["burn_in"], settings["chain_length"],
                   settings["random_seed"], reproducible=settings["reproducible"],
                   wishart=settings["wishart"], censored_moves=settings["censored_moves"],
                   block_missing=settings["block_missing"], verbose=verbose)
    try:
        model.set_samples(fields["mu"], fields["cov"])
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from None
    return LoadedFit(model, fields["left"], fields["right"], fields["names"])


# -- reading ---------------------------------------------------------------------

def _read_fields(archive):
    """The checked arrays of an open archive; ValueError for a missing key, a
    newer format or a value of the wrong type or dimension."""
    if "format_version" not in archive.files:
        raise ValueError("no 'format_version' key")
    version = _file_integer(archive, "format_version")
    if version == MODEL_FORMAT_VERSION:
        raise ValueError(f"a Model file (format version {version}), not a fit file of save_fit: "
                         "load it with drelmodel.Model.load")
    if version > FORMAT_VERSION:
        raise ValueError(f"written in format version {version} by a newer drelmodel; "
                         f"this version reads format version {FORMAT_VERSION} and older")
    if version < 1:
        raise ValueError(f"invalid format version {version}")
    required = _REQUIRED_KEYS + tuple(key for key, since in _KEYS_SINCE.items() if version >= since)
    missing = [key for key in required if key not in archive.files]
    if missing:
        raise ValueError("missing key(s): " + ", ".join(repr(key) for key in missing))

    fields = {key: _file_integer(archive, key) for key in _INT_SETTINGS}
    reproducible = archive["reproducible"]
    if reproducible.shape != () or reproducible.dtype.kind not in "biu" or reproducible not in (0, 1):
        raise ValueError("'reproducible' is not a boolean scalar")
    fields["reproducible"] = bool(reproducible)
    fields["wishart"] = _OPTIONAL_SETTINGS["wishart"]
    if "wishart" in archive.files:
        wishart = archive["wishart"]
        if wishart.shape != () or wishart.dtype.kind != "U":
            raise ValueError(f"'wishart' is not a unicode scalar (shape {wishart.shape}, type {wishart.dtype})")
        fields["wishart"] = str(wishart)
    for key in _OPTIONAL_FLAGS:
        fields[key] = _OPTIONAL_SETTINGS[key]
        if key in archive.files:
            flag = archive[key]
            if flag.shape != () or flag.dtype != np.bool_:
                raise ValueError(f"{key!r} is not a boolean scalar")
            fields[key] = bool(flag)
    fields["censored_moves"] = _OPTIONAL_SETTINGS["censored_moves"]
    if "censored_moves" in archive.files:
        try:
            fields["censored_moves"] = move_setting_of_entry(archive["censored_moves"])
        except ValueError as exc:
            raise ValueError(f"'censored_moves' {exc}") from None
    fields["left"] = _float_array("left_censor_thresholds", archive["left_censor_thresholds"])
    fields["right"] = _float_array("right_censor_thresholds", archive["right_censor_thresholds"])
    fields["mu"] = _float_array("mu", archive["mu"])
    fields["cov"] = _float_array("cov", archive["cov"])
    fields["names"] = None
    if "names" in archive.files:
        names = archive["names"]
        if names.dtype.kind != "U" or names.ndim != 1:
            raise ValueError(f"'names' must be a 1-D unicode array, got {names.ndim}-D {names.dtype}")
        fields["names"] = checked_names(names.tolist())
    return fields


def _file_integer(archive, key):
    value = archive[key]
    if value.shape != () or value.dtype.kind not in "iu":
        raise ValueError(f"{key!r} is not an integer scalar (shape {value.shape}, type {value.dtype})")
    return int(value)


# -- checks shared by saving and loading -------------------------------------------

def _checked_settings(settings):
    """The settings as a dict of Python ints, a bool and a str; ValueError if a
    key is missing or unknown or a value is out of range."""
    if not isinstance(settings, dict):
        raise ValueError(f"settings must be a dict, got {type(settings).__name__}")
    unknown = set(settings) - set(_INT_SETTINGS) - set(_OPTIONAL_SETTINGS)
    missing = [key for key in _INT_SETTINGS if key not in settings]
    if unknown or missing:
        raise ValueError(f"settings need the keys {', '.join(_INT_SETTINGS)} and may have "
                         f"{', '.join(map(repr, _OPTIONAL_SETTINGS))}; missing {missing}, "
                         f"unknown {sorted(unknown)}")
    out = {}
    for key in _INT_SETTINGS:
        value = settings[key]
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
            raise ValueError(f"setting {key!r} must be an integer, got {value!r}")
        if not INT32.min <= value <= INT32.max:
            raise ValueError(f"setting {key!r} = {value} is outside the 32-bit integer range")
        out[key] = int(value)
    reproducible = settings.get("reproducible", False)
    if not isinstance(reproducible, (bool, np.bool_)):
        raise ValueError(f"setting 'reproducible' must be a bool, got {reproducible!r}")
    out["reproducible"] = bool(reproducible)
    wishart = settings.get("wishart", _OPTIONAL_SETTINGS["wishart"])
    if not isinstance(wishart, str) or wishart not in WISHART_DRAWS:
        raise ValueError(f"setting 'wishart' must be one of {', '.join(map(repr, WISHART_DRAWS))}, "
                         f"got {wishart!r}")
    out["wishart"] = str(wishart)
    for key in _OPTIONAL_FLAGS:
        flag = settings.get(key, False)
        if not isinstance(flag, (bool, np.bool_)):
            raise ValueError(f"setting {key!r} must be a bool, got {flag!r}")
        out[key] = bool(flag)
    moves = settings.get("censored_moves", False)
    try:
        out["censored_moves"] = move_setting_of_entry(move_setting_entry(moves))
    except (ValueError, TypeError):
        raise ValueError(f"setting 'censored_moves' must be a bool, 'auto' or a sequence of variable "
                         f"indices, got {moves!r}") from None
    if out["num_vars"] < 1:
        raise ValueError(f"num_vars = {out['num_vars']} must be at least 1")
    if out["burn_in"] < 0 or out["chain_length"] <= out["burn_in"]:
        raise ValueError(f"chain_length = {out['chain_length']} and burn_in = {out['burn_in']} "
                         "leave no kept samples (need 0 <= burn_in < chain_length)")
    return out


def _float_array(name, values):
    """`values` (integers or floats, any array-like or buffer) as a C-ordered
    float64 array; ValueError for values of any other type."""
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise ValueError(f"{name} must hold real numbers, got type {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def _check_consistency(settings, mu, cov, left, right, names):
    """Shapes against the settings, and finiteness; ValueError naming the culprit."""
    n = settings["num_vars"]
    kept = settings["chain_length"] - settings["burn_in"]
    expected = {"mu": (mu, (kept, n)), "cov": (cov, (kept, n * (n + 1) // 2)),
                "leftCensorThresholds": (left, (n,)), "rightCensorThresholds": (right, (n,))}
    for name, (array, shape) in expected.items():
        if array.shape != shape:
            raise ValueError(f"{name} has shape {array.shape}, expected {shape} for num_vars = {n}, "
                             f"burn_in = {settings['burn_in']}, chain_length = {settings['chain_length']}")
    if names is not None and len(names) != n:
        raise ValueError(f"names has {len(names)} entries, expected num_vars = {n}")
    for name, array in (("mu", mu), ("cov", cov)):
        bad = np.flatnonzero(~np.isfinite(array).all(axis=1))
        if bad.size:
            raise ValueError(f"{name} has non-finite values (first in kept sample {bad[0]})")
    for name, array in (("leftCensorThresholds", left), ("rightCensorThresholds", right)):
        if np.isnan(array).any():
            raise ValueError(f"{name} has NaN values")


def _check_positive_definite(cov, n):
    """ValueError naming the first kept covariance that is not positive definite."""
    full = unpack_covariances(cov, n)
    try:
        np.linalg.cholesky(full)
    except np.linalg.LinAlgError:
        for k, matrix in enumerate(full):
            try:
                np.linalg.cholesky(matrix)
            except np.linalg.LinAlgError:
                raise ValueError(f"Kept sample {k}: the covariance is not positive definite") from None


# -- writing ---------------------------------------------------------------------

def write_atomically(path, arrays):
    """Write arrays to an ``.npz`` archive that is either whole or not there.

    The package's one writer of files, for fit files and Model files alike:
    ``np.savez`` into a new temporary file beside `path`, flushed to disk,
    then renamed over `path`, so that a reader, or a crash, sees `path` with
    its old content or with all of the new one. The temporary file is
    removed if anything fails.

    Parameters
    ----------
    path : str
        The file to write; the name is used as given, no extension is added.
    arrays : dict of str to numpy.ndarray
        The archive's entries by key, as ``np.savez`` takes them.

    Raises
    ------
    PermissionError
        If `path` exists and may not be written: it has no write permission
        for its owner (checked on the mode bits, since for the superuser
        every file is writable), or none for this user.
    IsADirectoryError
        If `path` is a folder.
    OSError
        If the file cannot be written (FileNotFoundError where its folder
        does not exist); `path` is then left as it was. The error names
        `path` as given, never the temporary file.
    """
    check_replaceable(path)
    directory, base = os.path.split(os.path.abspath(path))
    while True:
        tmp = os.path.join(directory, f".{base}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as error:
            raise _about_path(error, path, directory) from None
    try:
        with os.fdopen(fd, "wb") as f:
            _write_archive(f, arrays)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException as error:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        if isinstance(error, OSError) and error.filename == tmp:
            raise _about_path(error, path, directory) from None
        raise
    _sync_directory(directory)


def _about_path(error: OSError, path, directory: str) -> OSError:
    """`error`, met on the temporary file beside `path`, as an error of the
    same type about `path` itself, as the caller gave it."""
    if isinstance(error, FileNotFoundError):
        return FileNotFoundError(error.errno, f"there is no folder {directory} to write it in", path)
    return type(error)(error.errno, error.strerror, path)


def check_replaceable(path):
    """PermissionError naming `path` where it exists but may not be
    written, so that renaming a new file over it would replace a file
    protected from writing; IsADirectoryError where it is a folder."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "is a folder: give the path of a file to write", path)
    if stat.S_ISREG(mode) and (not mode & stat.S_IWUSR or not os.access(path, os.W_OK)):
        raise PermissionError(errno.EACCES, "the file is protected from writing; not replacing it", path)


def archive_bytes(arrays):
    """The bytes of the ``.npz`` archive `write_atomically` writes for `arrays`.

    Parameters
    ----------
    arrays : dict of str to numpy.ndarray
        The archive's entries by key, as ``np.savez`` takes them.

    Returns
    -------
    bytes
        The archive, as a file would hold it: ``np.load(io.BytesIO(data),
        allow_pickle=False)`` reads it back.
    """
    buffer = io.BytesIO()
    _write_archive(buffer, arrays)
    return buffer.getvalue()


def _write_archive(f, arrays):
    """The one writer of the package's archives: uncompressed ``np.savez``,
    plain arrays only."""
    np.savez(f, **arrays)


def _sync_directory(directory):
    """Flushes the rename to disk where the platform allows it."""
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
