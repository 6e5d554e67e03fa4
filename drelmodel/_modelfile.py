"""A Model's file: plain arrays in one .npz archive (no pickle), written
whole or not at all, and read back entry by entry. The same archive, as
bytes, is what a pickled Model holds."""

from __future__ import annotations

import io
import pickle
import re
import zipfile
from typing import Dict, Optional, Tuple

import numpy as np

from drelmodel._chains import Fit, new_engine
from drelmodel._conventions import MODEL_FORMAT_VERSION
from drelmodel._variables import Variables
from drelmodel.fitio import archive_bytes, load_fit
from drelmodel.transforms import as_transform, describe, named_transform


def model_fields(model, fit: Optional[Fit]) -> Dict[str, np.ndarray]:
    """The entries of a Model's file. With `fit`: names, thresholds,
    transforms, settings, seeds and every chain's kept samples. Without
    (an unfitted model): the same entries but the samples, for the variables
    the settings name (a threshold or a transform), with the entry
    ``fitted`` = False."""
    names, left, right, transforms = _variables_of(model, fit)
    described = [describe(t) for t in transforms]
    fields = {
        "format_version": np.int64(MODEL_FORMAT_VERSION),
        "names": np.array(names, dtype=str),
        "left_thresholds": left, "right_thresholds": right,
        "transform_names": np.array([name for name, _ in described], dtype=str),
        "transform_parameters": np.array([p for _, p in described], dtype=np.float64),
        "burn_in": np.int64(model.burn_in), "chain_length": np.int64(model.chain_length),
        "chain_seeds": np.array(model.chain_seeds, dtype=np.int64),
        "seed": np.array(str(model.seed)), "wishart": np.array(model.wishart),
    }
    if fit is None:
        fields["fitted"] = np.bool_(False)
    else:
        samples = [engine.get_samples() for engine in fit.engines]
        fields["mu"] = np.stack([m for m, _ in samples])
        fields["cov"] = np.stack([c for _, c in samples])
    return fields


def _variables_of(model, fit: Optional[Fit]):
    """(names, left thresholds, right thresholds, transforms) of the fit's
    variables, or of those an unfitted model's settings name, with -inf,
    inf and the identity where a variable has none."""
    if fit is not None:
        v = fit.variables
        return v.names, v.left, v.right, v.transforms
    names = tuple(dict.fromkeys([*model.left, *model.right, *model.transform]))
    return (names, np.array([model.left.get(n, -np.inf) for n in names], dtype=np.float64),
            np.array([model.right.get(n, np.inf) for n in names], dtype=np.float64),
            tuple(model.transform.get(n, named_transform("identity")) for n in names))


def model_bytes(model) -> Tuple[bytes, Dict]:
    """A Model as plain data, for pickling: the bytes of its file (fitted or
    not, as `model_fields` gives them) and its custom transforms by variable
    name, each checked to pickle with the standard pickle."""
    fit = model._fit
    names, _, _, transforms = _variables_of(model, fit)
    custom = {name: t for name, t in zip(names, transforms) if t.name == "custom"}
    for name, transform in custom.items():
        try:
            pickle.dumps(transform)
        except (pickle.PicklingError, TypeError, AttributeError) as exc:
            raise pickle.PicklingError(
                f"the custom transform of {name!r} cannot be pickled ({exc}); a Model pickles only "
                "if the callables of its custom transforms do: module-level functions, not lambdas "
                "or local functions") from exc
    return archive_bytes(model_fields(model, fit)), custom


def model_from_bytes(cls, data: bytes, custom: Dict, progress: bool, verbose: bool):
    """The Model (an instance of `cls`) whose file `model_bytes` gave as
    `data`, with its custom transforms `custom`: how a Model is unpickled."""
    label = "pickled Model"
    version, fields = read_model_file(io.BytesIO(data), label)
    if fields is None:
        raise ValueError(f"{label}: not a Model file of format version {MODEL_FORMAT_VERSION} "
                         f"(format version {version})")
    return model_from_fields(cls, fields, label, custom, progress, verbose)


def read_model_file(source, label: str):
    """(format version, entries) of the archive `source` (a path or a binary
    file), called `label` in errors: the entries for a Model file, None for
    any other file, which load_fit then reads or refuses; the version is
    None where the file has no integer one."""
    try:
        archive = np.load(source, allow_pickle=False)
        if not isinstance(archive, np.lib.npyio.NpzFile):
            return None, None
        with archive:
            version = archive["format_version"] if "format_version" in archive.files else None
            if version is None or version.shape != () or version.dtype.kind not in "iu":
                return None, None
            if int(version) != MODEL_FORMAT_VERSION:
                return int(version), None
            return MODEL_FORMAT_VERSION, {key: archive[key] for key in archive.files}
    except (ValueError, EOFError, zipfile.BadZipFile) as exc:
        raise ValueError(f"{label}: not a drelmodel model file ({exc})") from exc


def model_from_fields(cls, fields, label: str, custom: Dict, progress: bool, verbose: bool):
    """The `cls` (the Model class) of a Model file's entries, fitted unless
    the entry ``fitted`` is False; ValueError naming `label` for a missing
    or malformed entry."""
    try:
        return _model_from_entries(cls, fields, custom, progress, verbose)
    except (KeyError, IndexError) as exc:
        raise ValueError(f"{label}: missing or malformed entry {exc}") from None
    except ValueError as exc:
        raise ValueError(f"{label}: {exc}") from None


def _model_from_entries(cls, fields, custom: Dict, progress: bool, verbose: bool):
    names = tuple(str(n) for n in fields["names"])
    seeds = [int(s) for s in fields["chain_seeds"]]
    fitted = _fitted_entry(fields)
    transforms = _transforms(names, fields, custom)
    left = dict(zip(names, fields["left_thresholds"].tolist()))
    right = dict(zip(names, fields["right_thresholds"].tolist()))
    if not fitted:
        # The settings name these variables only where they were given:
        # the fillers of the file's arrays are left out again.
        left = {n: c for n, c in left.items() if c != -np.inf}
        right = {n: c for n, c in right.items() if c != np.inf}
        transforms = {n: t for n, t in transforms.items() if t.name != "identity"}
    model = cls(left=left, right=right, transform=transforms, burn_in=int(fields["burn_in"]),
                chain_length=int(fields["chain_length"]), chains=len(seeds),
                wishart=str(fields["wishart"]), progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = _entropy(str(fields["seed"])), seeds
    if not fitted:
        return model
    mu, cov = fields["mu"], fields["cov"]
    if mu.shape[0] != len(seeds) or cov.shape[0] != len(seeds):
        raise ValueError(f"{len(seeds)} chain seeds but samples of {mu.shape[0]} and {cov.shape[0]} chains")
    variables = Variables.build(names, model.left, model.right, model.transform)
    engines = [new_engine(len(names), model.burn_in, model.chain_length, s, model.wishart, verbose)
               for s in seeds]
    for engine, m, c in zip(engines, mu, cov):
        engine.set_samples(np.ascontiguousarray(m, dtype=np.float64), np.ascontiguousarray(c, dtype=np.float64))
    model._fit = Fit(variables, tuple(engines))
    return model


def _fitted_entry(fields) -> bool:
    """The entry ``fitted`` (True where the file has none, as every file
    `Model.save` writes)."""
    fitted = fields.get("fitted", np.bool_(True))
    if fitted.shape != () or fitted.dtype != np.bool_:
        raise ValueError(f"the entry 'fitted' is not a boolean scalar (shape {fitted.shape}, "
                         f"type {fitted.dtype})")
    return bool(fitted)


def _transforms(names, fields, custom: Dict) -> Dict:
    """The transform of each variable by name, custom ones taken from `custom`."""
    kinds = [str(kind) for kind in fields["transform_names"]]
    unused = [name for name in custom if name not in names or kinds[names.index(name)] != "custom"]
    if unused:
        raise ValueError(f"transform given for {', '.join(map(repr, unused))}, "
                         "which has no custom transform in the file")
    transforms = {}
    for name, kind, parameter in zip(names, kinds, fields["transform_parameters"]):
        if kind != "custom":
            transforms[name] = named_transform(kind, None if np.isnan(parameter) else float(parameter))
        elif name in custom:
            transforms[name] = as_transform(custom[name], name)
        else:
            raise ValueError(f"{name!r} has a custom transform: give it again as "
                             f"Model.load(path, transform={{{name!r}: (forward, inverse)}})")
    return transforms


def _entropy(text: str):
    """The seed's entropy from its entry, as str() wrote it: an integer, or
    a sequence of integers ("[1, 2]", "[1 2]", "(1, 2)"); other text as it is."""
    if re.fullmatch(r"\d+", text):
        return int(text)
    if re.fullmatch(r"[\[(][\d,\s]*[\])]", text):
        return [int(word) for word in re.findall(r"\d+", text)]
    return text


def model_from_fit_file(cls, path: str, progress: bool, verbose: bool):
    """A one-chain model from a save_fit file; unnamed variables become x0, x1, ..."""
    engine, left, right, names = load_fit(path)
    settings = engine.get_settings()
    names = names or tuple(f"x{i}" for i in range(settings["num_vars"]))
    model = cls(left=dict(zip(names, left.tolist())), right=dict(zip(names, right.tolist())),
                  burn_in=settings["burn_in"], chain_length=settings["chain_length"], chains=1,
                  wishart=settings["wishart"], progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = settings["random_seed"], [settings["random_seed"]]
    model._fit = Fit(Variables.build(names, model.left, model.right, {}), (engine,))
    return model
