"""A Model's file: plain arrays in one .npz archive (no pickle), written
whole or not at all, and read back entry by entry, each entry checked
against the others. The same archive, as bytes, is what a pickled Model
holds."""

from __future__ import annotations

import contextlib
import io
import math
import pickle
import re
import zipfile
from typing import Dict, Optional, Tuple

import numpy as np

from drelmodel._chains import Fit, new_engine
from drelmodel._conventions import (INT32, MODEL_FORMAT_VERSION, checked_names, move_setting_entry,
                                    move_setting_of_entry)
from drelmodel._variables import Variables
from drelmodel.fitio import archive_bytes, load_fit
from drelmodel.pydrel import WISHART_DRAWS
from drelmodel.transforms import as_transform, describe, named_transform


def model_fields(model, fit: Optional[Fit]) -> Dict[str, np.ndarray]:
    """The entries of a Model's file. With `fit`: names, thresholds,
    transforms, the fit's settings, seeds and every chain's kept samples.
    Names are text; where some are integers (a frame's integer column
    labels), the entry ``integer_names`` marks which; where some were fitted
    with censoring limits per value, ``limits_per_value`` marks which.
    Without (an unfitted model): the same entries but the samples, for the
    variables the settings name (a threshold or a transform), with the entry
    ``fitted`` = False."""
    names, left, right, transforms = _variables_of(model, fit)
    described = [describe(t) for t in transforms]
    if fit is None:
        settings = {"burn_in": model.burn_in, "chain_length": model.chain_length, "wishart": model.wishart,
                    "censored_moves": model.censored_moves, "block_missing": model.block_missing}
        chain_seeds = model.chain_seeds
    else:
        settings = fit.settings
        chain_seeds = [engine.get_settings()["random_seed"] for engine in fit.engines]
    fields = {
        "format_version": np.int64(MODEL_FORMAT_VERSION),
        "names": np.array(names, dtype=str),
        "left_thresholds": left, "right_thresholds": right,
        "transform_names": np.array([name for name, _ in described], dtype=str),
        "transform_parameters": np.array([p for _, p in described], dtype=np.float64),
        "burn_in": np.int64(settings["burn_in"]), "chain_length": np.int64(settings["chain_length"]),
        "chain_seeds": np.array(chain_seeds, dtype=np.int64),
        "seed": np.array(str(model.seed)), "wishart": np.array(settings["wishart"]),
        "censored_moves": move_setting_entry(settings["censored_moves"]),
        "block_missing": np.bool_(settings["block_missing"]),
    }
    integers = [isinstance(name, (int, np.integer)) for name in names]
    if any(integers):
        fields["integer_names"] = np.array(integers)
    if fit is not None and fit.limits_per_value:
        fields["limits_per_value"] = np.array([name in fit.limits_per_value for name in names])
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
    file), called `label` in errors: the entries for a Model file (checked
    by `model_from_fields`); None for any other archive, which load_fit then
    reads or refuses; the version is None where the file has no integer
    one. ValueError naming `label` and the entry for any entry that cannot
    be read, or a file that is not an archive; OSError where a path cannot
    be opened (a missing file, a directory)."""
    entries = read_archive(source, label)
    refuse_other_kind(entries, label, "model", "fit")
    version = entries.get("format_version")
    if version is None or version.shape != () or version.dtype.kind not in "iu":
        return None, None
    if int(version) != MODEL_FORMAT_VERSION:
        return int(version), None
    return MODEL_FORMAT_VERSION, entries


# Each kind of archive: what it is and the call that reads it.
FILE_KINDS = {"set": ("a set of Models written by ModelSet.save", "drelmodel.ModelSet.load"),
              "model": ("a Model written by Model.save", "drelmodel.Model.load"),
              "fit": ("a fit file written by save_fit", "drelmodel.Model.load or drelmodel.load_fit")}


def file_kind(entries: Dict[str, np.ndarray]) -> Optional[str]:
    """Which kind of drelmodel archive the entries are, as FILE_KINDS names
    it, by their format version's entry; None for none of them."""
    if "modelset_format_version" in entries:
        return "set"
    version = entries.get("format_version")
    if version is None or version.shape != () or version.dtype.kind not in "iu":
        return None
    version = int(version)
    if version == MODEL_FORMAT_VERSION:
        return "model"
    return "fit" if 1 <= version < MODEL_FORMAT_VERSION else None


def refuse_other_kind(entries: Dict[str, np.ndarray], label: str, *wanted: str) -> None:
    """ValueError naming `label` where the archive is a known kind of file
    other than the `wanted` ones, saying what it is and which call reads it."""
    kind = file_kind(entries)
    if kind is not None and kind not in wanted:
        what, reader = FILE_KINDS[kind]
        raise ValueError(f"{label}: this is {what}: read it with {reader}")


def read_archive(source, label: str, kind: str = "model or fit") -> Dict[str, np.ndarray]:
    """Every entry of the .npz (zip) archive `source` (a path or a binary
    file), each member read whole (so its CRC-32 is checked) and its .npy
    header checked against its size before an array is made. Any failure of
    reading, whatever the zip or npy reader raises on damaged bytes, becomes
    a ValueError naming the file and the entry; so does a file that is not a
    zip archive ("not a drelmodel `kind` file")."""
    with _opened(source) as file:
        start = file.read(len(np.lib.format.MAGIC_PREFIX))
        if not start.startswith(b"PK\x03\x04"):
            what = ("a single .npy array" if start.startswith(np.lib.format.MAGIC_PREFIX)
                    else "neither a .npy array")
            raise ValueError(f"{label}: not a drelmodel {kind} file ({what}, not an .npz archive)")
        file.seek(0)
        try:
            archive = zipfile.ZipFile(file)
            members = archive.infolist()
        except Exception as exc:  # a damaged directory raises any of several types
            raise ValueError(f"{label}: not a readable .npz archive: its zip directory is damaged "
                             f"({type(exc).__name__}: {exc})") from exc
        entries = {}
        with archive:
            for member in members:
                key = member.filename[:-4] if member.filename.endswith(".npy") else member.filename
                try:
                    entries[key] = read_npy(archive.read(member))
                except Exception as exc:  # zip, zlib, npy header and memory errors alike
                    raise ValueError(f"{label}: entry {key!r} cannot be read: "
                                     f"{type(exc).__name__}: {exc}") from exc
    return entries


def _opened(source):
    """`source` opened for reading if it is a path; a file as it is, left open."""
    if hasattr(source, "read"):
        return contextlib.nullcontext(source)
    return open(source, "rb")


def read_npy(raw: bytes) -> np.ndarray:
    """The array of a .npy file's bytes; ValueError where its header is not
    a plain array's or declares another size than the bytes hold."""
    stream = io.BytesIO(raw)
    version = np.lib.format.read_magic(stream)
    read_header = {(1, 0): np.lib.format.read_array_header_1_0,
                   (2, 0): np.lib.format.read_array_header_2_0}.get(version)
    if read_header is None:
        raise ValueError(f"unknown .npy format version {version}")
    shape, fortran_order, dtype = read_header(stream)
    if dtype.hasobject:
        raise ValueError("it holds Python objects, which are not read")
    count = math.prod(shape)
    if stream.tell() + count * dtype.itemsize != len(raw):
        raise ValueError(f"its header declares {count} values of {dtype} (shape {shape}) but it holds "
                         f"{len(raw) - stream.tell()} bytes of data")
    array = np.frombuffer(raw, dtype=dtype, count=count, offset=stream.tell())
    return array.reshape(shape, order="F" if fortran_order else "C").copy()


# What each entry of a Model file holds: dtype kinds and shape, with n the
# number of variables, k the chains and m the kept samples of each chain.
ENTRY_KINDS = {
    "format_version": "iu", "burn_in": "iu", "chain_length": "iu", "seed": "U", "wishart": "U",
    "names": "U", "left_thresholds": "iuf", "right_thresholds": "iuf", "transform_names": "U",
    "transform_parameters": "iuf", "chain_seeds": "iu",
}
# The kept samples, in every file but that of an unfitted Model.
SAMPLE_KINDS = {"mu": "iuf", "cov": "iuf"}


def checked_entries(entries: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
    """The entries of a Model file, each checked against the others: kinds
    and shapes, names distinct, one threshold, transform and parameter per
    variable, settings in range, one sample array per chain seed (none in
    the file of an unfitted Model, whose entry ``fitted`` is False).
    ValueError "missing or malformed entry 'key': why" for the first that is
    not."""
    def refuse(key, why):
        raise ValueError(f"missing or malformed entry {key!r}: {why}")

    fitted = entries.get("fitted", np.bool_(True))
    if fitted.shape != () or fitted.dtype != np.bool_:
        refuse("fitted", f"must be one boolean, got shape {fitted.shape} of {fitted.dtype}")
    for key, kinds in {**ENTRY_KINDS, **(SAMPLE_KINDS if fitted else {})}.items():
        if key not in entries:
            refuse(key, "the file has no such entry")
        if entries[key].dtype.kind not in kinds:
            refuse(key, f"holds {entries[key].dtype}")
    if entries["names"].ndim != 1 or fitted and entries["names"].size == 0:
        refuse("names", f"one name per variable is needed, got shape {entries['names'].shape}")
    try:
        names = checked_names(entries["names"].tolist())
    except ValueError as exc:
        refuse("names", exc)
    integers = entries.get("integer_names", np.zeros(len(names), dtype=bool))
    if integers.shape != (len(names),) or integers.dtype != np.bool_:
        refuse("integer_names", f"one boolean per name is needed, got shape {integers.shape} of "
                                f"{integers.dtype}")
    not_integers = [name for name, flagged in zip(names, integers) if flagged and not is_integer_text(name)]
    if not_integers:
        refuse("integer_names", f"marks {not_integers[0]!r} as an integer")
    # A file written before the Model remembered its limits per value has no
    # such entry: none.
    limited = entries.get("limits_per_value", np.zeros(len(names), dtype=bool))
    if limited.shape != (len(names),) or limited.dtype != np.bool_:
        refuse("limits_per_value", f"one boolean per name is needed, got shape {limited.shape} of {limited.dtype}")
    burn_in, chain_length = (int_scalar(entries, key, refuse) for key in ("burn_in", "chain_length"))
    if not 0 <= burn_in or not 2 * burn_in < chain_length <= INT32.max:
        refuse("chain_length", f"burn_in {burn_in} and chain_length {chain_length} leave no forecast "
                               "draws (need 0 <= 2 burn_in < chain_length < 2**31)")
    seeds = entries["chain_seeds"]
    if seeds.ndim != 1 or seeds.size == 0 or ((seeds < 0) | (seeds > INT32.max)).any():
        refuse("chain_seeds", f"one seed in 0 .. 2**31 - 1 per chain is needed, got {seeds.tolist()!r}")
    n, chains, kept = len(names), seeds.size, chain_length - burn_in
    shapes = {"left_thresholds": (n,), "right_thresholds": (n,), "transform_names": (n,),
              "transform_parameters": (n,), "seed": (), "wishart": ()}
    if fitted:
        shapes.update(mu=(chains, kept, n), cov=(chains, kept, n * (n + 1) // 2))
    for key, shape in shapes.items():
        if entries[key].shape != shape:
            refuse(key, f"has shape {entries[key].shape}, expected {shape} for {n} variables, {chains} "
                        f"chain seeds and {kept} kept samples a chain")
    for key in ("left_thresholds", "right_thresholds"):
        if np.isnan(entries[key]).any():
            refuse(key, "holds NaN")
    crossed = np.flatnonzero(~(entries["left_thresholds"] < entries["right_thresholds"]))
    if crossed.size:
        refuse("right_thresholds", f"the thresholds of {names[crossed[0]]!r} leave no room between them")
    for key in SAMPLE_KINDS if fitted else ():
        if not np.isfinite(entries[key]).all():
            refuse(key, "holds values that are not finite")
    try:
        move_setting_of_entry(entries.get("censored_moves", np.bool_(False)))
    except ValueError as exc:
        refuse("censored_moves", str(exc))
    setting = entries.get("block_missing", np.bool_(False))
    if setting.shape != () or setting.dtype != np.bool_:
        refuse("block_missing", f"must be one boolean, got shape {setting.shape} of {setting.dtype}")
    if str(entries["wishart"]) not in WISHART_DRAWS:
        refuse("wishart", f"must be one of {WISHART_DRAWS}, got {str(entries['wishart'])!r}")
    return entries


def is_integer_text(text: str) -> bool:
    """Whether `text` is an integer as str() writes one."""
    return re.fullmatch(r"-?\d+", text) is not None and str(int(text)) == text


def int_scalar(entries, key: str, refuse) -> int:
    if entries[key].shape != ():
        refuse(key, f"must be one integer, got shape {entries[key].shape}")
    return int(entries[key])


def model_from_fields(cls, fields, label: str, custom: Dict, progress: bool, verbose: bool,
                      reader: str = "Model.load"):
    """The `cls` (the Model class) of a Model file's entries, each checked
    against the others first (`checked_entries`), fitted unless the entry
    ``fitted`` is False; ValueError naming `label` for a missing or
    malformed entry, and the call `reader` (which takes custom transforms)
    for a custom transform missing from `custom`."""
    try:
        return _model_from_entries(cls, checked_entries(fields), custom, progress, verbose, reader)
    except (KeyError, IndexError) as exc:
        raise ValueError(f"{label}: missing or malformed entry {exc}") from None
    except ValueError as exc:
        raise ValueError(f"{label}: {exc}") from None


def _model_from_entries(cls, fields, custom: Dict, progress: bool, verbose: bool, reader: str):
    integers = fields.get("integer_names", np.zeros(fields["names"].shape, dtype=bool))
    names = tuple(int(n) if integer else str(n) for n, integer in zip(fields["names"], integers))
    seeds = [int(s) for s in fields["chain_seeds"]]
    fitted = bool(fields.get("fitted", True))
    transforms = _transforms(names, fields, custom, reader)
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
                # A file written before the moves or the blocks existed has
                # no such entry: its chains ran without them.
                wishart=str(fields["wishart"]),
                censored_moves=move_setting_of_entry(fields.get("censored_moves", np.bool_(False))),
                block_missing=bool(fields.get("block_missing", False)),
                progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = _entropy(str(fields["seed"])), seeds
    if not fitted:
        return model
    variables = Variables.build(names, model.left, model.right, model.transform)
    engines = [new_engine(len(names), model.burn_in, model.chain_length, s, model.wishart,
                          model.censored_moves, verbose, block_missing=model.block_missing) for s in seeds]
    for c, (engine, m, cov) in enumerate(zip(engines, fields["mu"], fields["cov"])):
        try:
            engine.set_samples(np.ascontiguousarray(m, dtype=np.float64),
                               np.ascontiguousarray(cov, dtype=np.float64))
        except ValueError as exc:
            raise ValueError(f"malformed entries 'mu', 'cov' of chain {c}: {exc}") from None
    limited = fields.get("limits_per_value", np.zeros(len(names), dtype=bool))
    model._fit = Fit(variables, tuple(engines), tuple(name for name, own in zip(names, limited) if own))
    return model


def _transforms(names, fields, custom: Dict, reader: str) -> Dict:
    """The transform of each variable by name, custom ones taken from
    `custom`; a missing one is refused naming the call `reader` to give it to."""
    kinds = [str(kind) for kind in fields["transform_names"]]
    unused = [name for name in custom if name not in names or kinds[names.index(name)] != "custom"]
    if unused:
        raise ValueError(f"transform given for {', '.join(map(repr, unused))}, "
                         "which has no custom transform in the file")
    transforms = {}
    for name, kind, parameter in zip(names, kinds, fields["transform_parameters"]):
        if kind != "custom":
            try:
                transforms[name] = named_transform(kind, None if np.isnan(parameter) else float(parameter))
            except ValueError as exc:
                raise ValueError(f"malformed entries 'transform_names', 'transform_parameters' of "
                                 f"{name!r}: {exc}") from None
        elif name in custom:
            transforms[name] = as_transform(custom[name], name)
        else:
            raise ValueError(f"{name!r} has a custom transform: give it again as "
                             f"{reader}(path, transform={{{name!r}: (forward, inverse)}})")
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
                  wishart=settings["wishart"], censored_moves=settings["censored_moves"],
                  block_missing=settings["block_missing"], progress=progress, verbose=verbose)
    model.seed, model.chain_seeds = settings["random_seed"], [settings["random_seed"]]
    model._fit = Fit(Variables.build(names, model.left, model.right, {}), (engine,))
    return model
