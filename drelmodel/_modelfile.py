"""A Model's file: plain arrays in one .npz archive (no pickle), written
whole or not at all, and read back entry by entry."""

from __future__ import annotations

import zipfile
from typing import Dict

import numpy as np

from drelmodel._chains import Fit, new_engine
from drelmodel._conventions import MODEL_FORMAT_VERSION
from drelmodel._variables import Variables
from drelmodel.fitio import load_fit
from drelmodel.transforms import as_transform, describe, named_transform


def model_fields(model) -> Dict[str, np.ndarray]:
    """The entries of a fitted Model's file: names, thresholds, transforms,
    settings, seeds and every chain's kept samples."""
    fit = model._fitted()
    variables = fit.variables
    samples = [engine.get_samples() for engine in fit.engines]
    described = [describe(t) for t in variables.transforms]
    return {
        "format_version": np.int64(MODEL_FORMAT_VERSION),
        "names": np.array(variables.names, dtype=str),
        "left_thresholds": variables.left, "right_thresholds": variables.right,
        "transform_names": np.array([name for name, _ in described], dtype=str),
        "transform_parameters": np.array([p for _, p in described], dtype=np.float64),
        "burn_in": np.int64(model.burn_in), "chain_length": np.int64(model.chain_length),
        "chain_seeds": np.array(model.chain_seeds, dtype=np.int64),
        "seed": np.array(str(model.seed)), "wishart": np.array(model.wishart),
        "mu": np.stack([m for m, _ in samples]), "cov": np.stack([c for _, c in samples]),
    }


def read_model_file(path: str):
    """(format version, entries) of the archive at `path`: the entries for a
    Model file, None for any other file, which load_fit then reads or
    refuses; the version is None where the file has no integer one."""
    try:
        archive = np.load(path, allow_pickle=False)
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
        raise ValueError(f"{path}: not a drelmodel model file ({exc})") from exc


def model_from_fields(cls, fields, custom: Dict, progress: bool, verbose: bool):
    """A fitted `cls` (the Model class) from the entries of a Model file."""
    names = tuple(str(n) for n in fields["names"])
    seeds = [int(s) for s in fields["chain_seeds"]]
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
    model = cls(left=dict(zip(names, fields["left_thresholds"].tolist())),
                  right=dict(zip(names, fields["right_thresholds"].tolist())),
                  transform=transforms, burn_in=int(fields["burn_in"]),
                  chain_length=int(fields["chain_length"]), chains=len(seeds),
                  wishart=str(fields["wishart"]), progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = str(fields["seed"]), seeds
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
