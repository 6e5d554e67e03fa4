"""The chains of a Model: one engine per chain, run in parallel on threads.

Each chain is one `PyDREL` with its own seed (spawned from the Model's seed
through numpy's SeedSequence). The engine releases the interpreter lock
during its work, so a thread per chain runs the chains in parallel; a
failure or an interruption in one stops the others between their steps.

Where many Models run at once (a ModelSet), the parallelism is across the
Models instead: inside `chains_in_calling_thread` a Model runs its chains
one after another in the calling thread, and they also stop when the
caller's stop event is set.
"""

from __future__ import annotations

import atexit
import contextlib
import os
import tempfile
import threading
import uuid
from contextlib import contextmanager
from contextvars import ContextVar
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait
from dataclasses import dataclass
from typing import Any, Callable, Collection, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from drelmodel._checks import checked_seed
from drelmodel._conventions import INT32, unpack_covariances
from drelmodel.pydrel import PyDREL


@dataclass(frozen=True)
class Fit:
    """One fit of a Model: its variables (a `drelmodel._variables.Variables`),
    one fitted engine per chain and the names of the variables fitted with
    limits per value. A refit builds a new one and replaces
    the Model's reference to it in one assignment, so a call that takes the
    reference once sees one fit whole, whatever another thread does."""

    variables: Any
    engines: Tuple[PyDREL, ...]
    # The variables fitted with censoring limits per value: with some
    # censored value at a limit of its own, not its variable's threshold.
    limits_per_value: Tuple = ()
    # The Model's censored_moves where it differs from the engines' ("auto",
    # whose chains run the moves chosen, given explicitly); None: theirs.
    censored_moves: Any = None

    @property
    def names(self) -> Tuple[str, ...]:
        return self.variables.names

    @property
    def settings(self) -> dict:
        """The engines' settings (those of the first; the chains differ only
        in their seeds): burn_in, chain_length, wishart, censored_moves (the
        Model's), block_missing, ..."""
        settings = self.engines[0].get_settings()
        if self.censored_moves is not None:
            settings["censored_moves"] = self.censored_moves
        return settings

    @property
    def draws_per_chain(self) -> int:
        """The forecast and climatology draws of each chain, chain_length - 2 burn_in."""
        settings = self.settings
        return settings["chain_length"] - 2 * settings["burn_in"]


def new_engine(num_vars: int, burn_in: int, chain_length: int, seed: int,
               wishart: str, censored_moves, verbose: bool, *, block_missing: bool) -> PyDREL:
    """One chain's engine, its visiting order seeded from `seed` too."""
    return PyDREL(num_vars, burn_in, chain_length, seed, reproducible=True, wishart=wishart,
                  censored_moves=censored_moves, block_missing=block_missing, verbose=verbose)


def shared_move_choice(engines: Sequence[PyDREL], obs, cm, left, right) -> Tuple[int, ...]:
    """The censored moves that a Model's chains share under
    censored_moves="auto": each chain's engine runs the pilot its own fit
    would run first (on copies of its random source), and the pilots are
    judged together (`PyDREL.choose_moves`). So the chains agree, and the
    choice has about 1/sqrt(chains) of one pilot's noise; each chain is then
    the chain of the chosen moves given explicitly, as with "auto" alone."""
    pilots = on_chains(engines, lambda c, engine, stop: engine.move_pilot(obs, cm, left, right))
    return engines[0].choose_moves(pilots)


def fit_chain(engine: PyDREL, obs, cm, left, right, report: Callable[[int, int], None]) -> None:
    """Runs one chain; `report(sweeps done, sweeps in all)` follows its progress
    (and stops the chain by raising)."""
    engine.sample(obs, cm, left, right, progress=report)


def pooled_samples(engines: Sequence[PyDREL]) -> Tuple[np.ndarray, np.ndarray]:
    """The samples a predictive density averages over, pooled over chains:
    means (K, n) and full covariances (K, n, n). As in
    `PyDREL.calc_densities`, each chain gives its kept samples after the
    first burn_in, chain_length - 2 burn_in of them."""
    means, covariances = [], []
    for engine in engines:
        mu, cov = engine.get_samples()
        skip = engine.get_settings()["burn_in"]
        means.append(mu[skip:])
        covariances.append(unpack_covariances(cov[skip:], mu.shape[1]))
    return np.concatenate(means), np.concatenate(covariances)


class KeptSamples:
    """The chains' engines, and their kept samples pooled (`pooled_samples`)
    the first time a call asks for them."""

    def __init__(self, engines: Sequence[PyDREL]):
        self.engines = tuple(engines)
        self._pooled: Optional[Tuple[np.ndarray, np.ndarray]] = None

    def pooled(self) -> Tuple[np.ndarray, np.ndarray]:
        if self._pooled is None:
            self._pooled = pooled_samples(self.engines)
        return self._pooled


def seed_of_chains(seed, chains: int) -> Tuple[object, List[int]]:
    """The seed's entropy (so that seed=None can be repeated) and one
    non-negative 32-bit engine seed per chain, from numpy's SeedSequence."""
    sequence = seed if isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)
    return sequence.entropy, [engine_seed(child) for child in sequence.spawn(chains)]


def engine_seed(sequence: np.random.SeedSequence) -> int:
    """The first 32-bit word of `sequence`'s state, its top bit cleared: an
    engine seed in 0 .. 2**31 - 1."""
    return int(sequence.generate_state(1, np.uint32)[0]) & INT32.max


# -- seeded draws ---------------------------------------------------------------------------
#
# The draws of a call given `seed` come from engine seeds derived from it in
# numpy's tree of seed sequences. With S = SeedSequence(seed) (or the
# SeedSequence given) and C_c = S.spawn(chains)[c], the sequence whose spawn
# key is S's extended by (c,):
# - the forecast of case i (its position among the call's cases, from 0) by
#   chain c draws from word i of C_c's state, C_c.generate_state(cases)[i]
#   (the same word whatever the number of cases);
# - chain c's climatology from word 0 of its first child's state,
#   C_c.spawn(1)[0].generate_state(1)[0] (spawn key extended by (c, 0)).
# Each word has its top bit cleared, an engine seed in 0 .. 2**31 - 1. The
# draws thus depend on the seed, the chain and the case's position alone.


def draw_seed_sequence(seed) -> Optional[np.random.SeedSequence]:
    """The seed of a call's draws as a SeedSequence: None stays None, a
    SeedSequence is kept, a non-negative integer (or a sequence of them)
    becomes SeedSequence(seed); TypeError or ValueError naming `seed`
    otherwise."""
    seed = checked_seed(seed)
    return seed if seed is None or isinstance(seed, np.random.SeedSequence) else np.random.SeedSequence(seed)


def _descendant(sequence: np.random.SeedSequence, *key: int) -> np.random.SeedSequence:
    """The sequence spawned from `sequence` along `key`: key (c,) is
    sequence.spawn(...)[c], key (c, 0) its first child."""
    return np.random.SeedSequence(sequence.entropy, spawn_key=tuple(sequence.spawn_key) + key,
                                  pool_size=sequence.pool_size)


def forecast_seeds(sequence: Optional[np.random.SeedSequence], chains: int, cases: int):
    """seeds[c, i], the engine seed of case i's draws by chain c; None
    without a seed."""
    if sequence is None:
        return None
    return np.array([_descendant(sequence, c).generate_state(cases, np.uint32) & INT32.max
                     for c in range(chains)], dtype=np.int64).reshape(chains, cases)


# The work of one engine call that forecasts several cases, in kept samples
# times variables squared (a case's imputation sweep costs about that many
# multiply-adds per kept sample): some 20 ms here, so that a call stopped
# between engine calls ends soon after.
FORECAST_WORK_PER_CALL = 2 ** 19


def cases_per_call(draws: int, variables: int) -> int:
    """The cases that one engine call forecasts, `draws` per case and chain
    of `variables` variables: at least one, and about
    `FORECAST_WORK_PER_CALL` of work."""
    return max(1, FORECAST_WORK_PER_CALL // max(1, draws * variables * variables))


def climatology_seeds(sequence: Optional[np.random.SeedSequence], chains: int):
    """seeds[c], the engine seed of chain c's climatology; None without a seed."""
    if sequence is None:
        return None
    return [engine_seed(_descendant(sequence, c, 0)) for c in range(chains)]


class Interrupted(Exception):
    """Raised in a worker's progress report to stop its chain early."""


# -- threads --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Placement:
    """Where the chains of the Models of this thread run: on threads of
    their own (`serial` False) or one after another in the calling thread,
    stopping also when `outer` (the caller's stop: an event, or a stop file
    read from another process) is set."""

    serial: bool = False
    outer: Any = None


_PLACEMENT: ContextVar[Placement] = ContextVar("drelmodel_chain_placement", default=Placement())


@contextmanager
def chains_in_calling_thread(outer=None) -> Iterator[None]:
    """Within the block, Models of this thread run their chains one after
    another in it, and stop between steps once `outer` is set."""
    token = _PLACEMENT.set(Placement(True, outer))
    try:
        yield
    finally:
        _PLACEMENT.reset(token)


def runs_in_calling_thread() -> bool:
    """Whether Models of this thread do their work in it (a set's worker)."""
    return _PLACEMENT.get().serial


# The stop event of each running call of many fits (fit_many, ModelSet.fit),
# by the call's id. Its tasks on threads of this process find it here and
# stop once it is set. Tasks in other processes of this machine (a process
# pool, a local Dask cluster) read the call's stop file instead: the caller
# makes it when the call stops, and removes the files it made when it exits.
# Tasks on other machines see no file and run on; their results are dropped.
_CALL_STOPS: Dict[str, threading.Event] = {}
_STOP_FILES: List[str] = []


@dataclass(frozen=True)
class StopFile:
    """The stop of a call as seen from another process: set once the
    calling process has made the call's file (one stat a check)."""

    path: str

    def is_set(self) -> bool:
        return os.path.exists(self.path)


def stop_file(call: str) -> str:
    """The path of `call`'s stop file, in the temporary folder."""
    return os.path.join(tempfile.gettempdir(), f"drelmodel-stop-{call}")


def _remove_stop_files() -> None:
    for path in _STOP_FILES:
        with contextlib.suppress(OSError):
            os.unlink(path)


@contextmanager
def stoppable_call(futures: Collection) -> Iterator[str]:
    """The id of a call whose tasks find their stop with `call_stop`; when
    the block raises (a failure, Ctrl-C), the stop is set (the event, and the
    stop file for other processes) and the `futures` not started (those
    submitted by then) are cancelled."""
    call = uuid.uuid4().hex
    stop = _CALL_STOPS[call] = threading.Event()
    try:
        yield call
    except BaseException:
        stop.set()
        _make_stop_file(call)
        for future in futures:
            future.cancel()
        raise
    finally:
        del _CALL_STOPS[call]


def _make_stop_file(call: str) -> None:
    """The stop file of `call`, removed when this process exits."""
    if not _STOP_FILES:
        atexit.register(_remove_stop_files)
    path = stop_file(call)
    with contextlib.suppress(OSError):          # no file: other processes' tasks run on
        open(path, "x").close()
        _STOP_FILES.append(path)


def call_stop(call: str) -> Optional[threading.Event]:
    """The stop event of `call` in this process, or None in another."""
    return _CALL_STOPS.get(call)


def call_stop_anywhere(call: str):
    """The stop of `call`: its event in this process, its stop file in
    another (both answer ``is_set()``)."""
    return _CALL_STOPS.get(call) or StopFile(stop_file(call))


class Stop:
    """Set by the caller's thread when it is interrupted; workers check it
    between steps and stop their chain. It also counts as set once the
    outer event of the placement it was made in is set."""

    def __init__(self):
        self._event = threading.Event()
        self._outer = _PLACEMENT.get().outer

    def set(self):
        self._event.set()

    def check(self):
        if self._event.is_set() or (self._outer is not None and self._outer.is_set()):
            raise Interrupted()


def on_chains(engines: Sequence[PyDREL], work: Callable) -> list:
    """[work(c, engine, stop) for each chain], on a thread per chain (up to
    the number of cores): the engine releases the interpreter lock, so the
    chains run in parallel. When a chain fails, or the caller is interrupted,
    the other workers are told to stop and awaited; then the failure (the
    first chain's, in chain order) or the interruption propagates. Within
    `chains_in_calling_thread` the chains run in turn in the calling thread."""
    stop = Stop()
    if _PLACEMENT.get().serial:
        return [work(c, engine, stop) for c, engine in enumerate(engines)]
    workers = max(1, min(len(engines), os.cpu_count() or 1))
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="drelmodel-chain") as pool:
        futures = [pool.submit(work, c, engine, stop) for c, engine in enumerate(engines)]
        try:
            wait(futures, return_when=FIRST_EXCEPTION)
            for future in futures:
                if future.done() and future.exception() is not None:
                    raise future.exception()
            return [future.result() for future in futures]
        except BaseException:
            stop.set()
            for future in futures:
                future.cancel()
            raise


class ProgressBar:
    """One tqdm bar over the sweeps of all chains (or nothing). Each chain
    reports its own count; the bar shows their sum."""

    def __init__(self, enabled: bool, total: int):
        self._bar = None
        if enabled:
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, unit="sweep")
        self._lock = threading.Lock()

    def reporter(self, chain: int, stop: Stop) -> Callable[[int, int], None]:
        done = [0]

        def report(sweeps: int, total: int) -> None:
            stop.check()
            if self._bar is not None:
                with self._lock:
                    self._bar.update(sweeps - done[0])
                done[0] = sweeps
        return report

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._bar is not None:
            self._bar.close()
