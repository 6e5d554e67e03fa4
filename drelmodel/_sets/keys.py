"""The keys of a ModelSet's members and the seeds derived from them.

A key is a scalar (str, int, float, bool or pandas Timestamp) or a tuple of
them. Its canonical text, the JSON of its components' [type, text], names
it in files and, through its sha256 digest, gives the member's seed: so the
seed depends on the key's value alone, never on Python's hash randomisation,
the order of the groups or the process that fits it.
"""

from __future__ import annotations

import hashlib
import json
from typing import Any, List, Optional

import numpy as np

from drelmodel._chains import seed_of_chains


def plain_key_part(value):
    """A component of a key as a plain Python value: numpy scalars become
    bool, int, float or str, a datetime64 a pandas Timestamp."""
    import pandas as pd

    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return float(value)
    if isinstance(value, np.str_):
        return str(value)
    if isinstance(value, np.datetime64):
        return pd.Timestamp(value)
    return value


def encoded_key_part(value) -> List[str]:
    """[type, text] of one component: ["bool", "True"], ["int", "3"],
    ["float", repr], ["str", the string], ["timestamp", ISO 8601]."""
    import pandas as pd

    if isinstance(value, bool):
        return ["bool", str(value)]
    if isinstance(value, int):
        return ["int", str(value)]
    if isinstance(value, float):
        return ["float", repr(value)]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, pd.Timestamp):
        return ["timestamp", value.isoformat()]
    raise TypeError(f"a group key is made of str, int, float, bool or Timestamp values, "
                    f"got {value!r} of type {type(value).__name__}")


def decoded_key_part(encoded) -> Any:
    import pandas as pd

    kind, text = encoded
    readers = {"bool": lambda t: t == "True", "int": int, "float": float, "str": str,
               "timestamp": pd.Timestamp}
    return readers[kind](text)


def encoded_key(key) -> str:
    """The key's canonical text: the JSON of [type, text] for a scalar key,
    of the list of its components' [type, text] for a tuple key, written
    without spaces, non-ASCII characters escaped."""
    parts = [encoded_key_part(k) for k in key] if isinstance(key, tuple) else encoded_key_part(key)
    return json.dumps(parts, ensure_ascii=True, separators=(",", ":"))


def decoded_key(text: str):
    parts = json.loads(text)
    if parts and isinstance(parts[0], list):
        return tuple(decoded_key_part(p) for p in parts)
    return decoded_key_part(parts)


def entropy_words(entropy) -> List[int]:
    """The 32-bit words of a SeedSequence's entropy, as numpy reads it: an
    integer least significant word first (at least one word), a sequence of
    integers each in turn."""
    if isinstance(entropy, (int, np.integer)):
        value, words = int(entropy), []
        while True:
            words.append(value & 0xFFFFFFFF)
            value >>= 32
            if not value:
                return words
    return [word for part in entropy for word in entropy_words(part)]


def key_seed(entropy, key, spawn_key=()) -> np.random.SeedSequence:
    """The seed of `key` under a seed of this entropy (and spawn key):
    SeedSequence([*entropy words, *key words], spawn_key), where the key
    words are the sha256 digest of the key's canonical text (UTF-8) read as
    eight little-endian 32-bit words."""
    digest = hashlib.sha256(encoded_key(key).encode("utf-8")).digest()
    return np.random.SeedSequence([*entropy_words(entropy), *np.frombuffer(digest, "<u4").tolist()],
                                  spawn_key=tuple(spawn_key))


def draw_seed(sequence: Optional[np.random.SeedSequence], key) -> Optional[np.random.SeedSequence]:
    """The seed of the draws of `key`'s member under a call's seed sequence
    (None stays None)."""
    if sequence is None:
        return None
    return key_seed(sequence.entropy, key, sequence.spawn_key)


def member_of(template, key, seeds=None):
    """A new unfitted Model of the template's settings, all of them, with
    the seed of `key` (`key_seed` of the template's seed entropy; or
    `seeds`, (entropy, chain seeds), where they were derived before) and no
    progress bar of its own."""
    member = object.__new__(type(template))          # not copy.copy: a Model pickles as its file
    member.__dict__.update(template.__dict__)
    entropy, chain_seeds = seeds or seed_of_chains(key_seed(template.seed, key), template.chains)
    member.seed, member.chain_seeds = entropy, list(chain_seeds)
    member.progress = False
    member._fit = None
    return member
