"""A set's work on an executor, members in batches.

Every call of a set hands its members to an executor as batches: one task
per batch, whose one payload is the work (a module-level function, so that
process pools and Dask pickle it by name), what the batch's members share
(the template, the call's settings) and the members' items (a member
crosses to another process as its names and kept samples, see
`drelmodel._sets.routing.Member`), so the cost per task of a process pool or a
Dask cluster is paid per batch, not per member.

Outcomes come back in the members' order whatever the executor and the
batch size: each member's outcome depends on its own item and the shared
part alone (its seeds derive from its key), never on its batch.

At most a few batches per worker are in flight at once: the next is
submitted when one completes, so that the payloads and outcomes held at any
time are those of the batches in flight, not of all members.
"""

from __future__ import annotations

import os
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from drelmodel._chains import Interrupted, call_stop_anywhere, chains_in_calling_thread, stoppable_call

# The work of one batch, in seconds, that the default batch size aims at:
# long beside the cost of a task on a process pool or a Dask cluster
# (milliseconds), short enough for the load to balance over the workers.
SECONDS_PER_BATCH = 0.2

# Batches in flight per worker: one running, the others queued, so that a
# worker never waits for the next payload.
BATCHES_IN_FLIGHT = 3


class ExecutorClosed(RuntimeError):
    """An executor that refused a batch at submission: shut down (after a
    ``with`` block, say) or broken."""


def checked_executor(executor):
    """`executor` if it is None or has a ``submit`` method (a
    concurrent.futures executor or a Dask ``client.get_executor()``);
    TypeError naming the argument otherwise."""
    if executor is None or callable(getattr(executor, "submit", None)):
        return executor
    raise TypeError(f"executor must be a concurrent.futures.Executor (a thread or process pool, or a "
                    f"Dask client.get_executor()), got {type(executor).__name__} {executor!r}")


def checked_chunksize(chunksize) -> Optional[int]:
    """None (batches of `SECONDS_PER_BATCH` of work) or a number of members
    of at least 1; TypeError or ValueError naming `chunksize` otherwise."""
    if chunksize is None:
        return None
    if isinstance(chunksize, bool) or not isinstance(chunksize, int):
        raise TypeError(f"chunksize must be a number of members per task, got {chunksize!r}")
    if chunksize < 1:
        raise ValueError(f"chunksize must be at least 1, got {chunksize}")
    return chunksize


def workers_of(executor) -> int:
    """The workers of a thread or process pool, or the threads of a Dask
    cluster's workers; the number of cores for an executor that does not say."""
    count = getattr(executor, "_max_workers", None)
    client = getattr(executor, "_client", None)
    if count is None and client is not None:
        count = sum(client.nthreads().values())
    return max(1, int(count or os.cpu_count() or 1))


def batch_size(members: int, seconds_each: float, workers: int) -> int:
    """Members per batch: about `SECONDS_PER_BATCH` of work at
    `seconds_each` per member, but no more than leaves four batches per
    worker, so that the last batches still spread over the workers."""
    by_time = max(1, int(SECONDS_PER_BATCH / max(seconds_each, 1e-9)))
    by_balance = max(1, -(-members // (4 * workers)))
    return min(by_time, by_balance)


@dataclass(frozen=True)
class Batch:
    """One task's payload: the work, what its members share, their items,
    the call's id and the position of the first item among the call's.
    Its token for Dask is the call's id and that position, unique to the
    task: Dask need not pickle the members to hash them, and never merges
    two batches as one pure task."""

    work: Callable
    shared: Any
    items: List
    call: str
    first: int
    whole: bool

    def __dask_tokenize__(self):
        return ("drelmodel-batch", self.call, self.first)


def run_batch(batch: Batch) -> List:
    """The outcomes of one batch in its items' order, in the worker: each
    item's result or the exception it raised, kept in place (a `whole`
    batch's work takes all its items at once and gives their outcomes). Models run
    their chains in turn in this thread and stop once the call is stopped
    (on threads of the calling process by its event, in other processes of
    this machine by its stop file); items not started by then get
    `Interrupted`. Module-level, so that process pools and Dask can pickle
    it."""
    stop = call_stop_anywhere(batch.call)
    with chains_in_calling_thread(stop):
        if batch.whole:
            return list(batch.work(batch.shared, batch.items))
        outcomes: List = []
        for item in batch.items:
            if stop.is_set():
                outcomes.append(Interrupted("the set's call was stopped"))
                continue
            try:
                outcomes.append(batch.work(batch.shared, item))
            except Exception as error:  # noqa: BLE001 - returned in place, raised by the caller
                outcomes.append(error)
        return outcomes


def batches(items: Iterable, size: int) -> Iterator[List]:
    """Consecutive lists of `size` items (the last may be shorter), taken
    from `items` as they are needed."""
    batch: List = []
    for item in items:
        batch.append(item)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def submitted(executor, batch: Batch) -> Future:
    """The future of `batch` on `executor`; `ExecutorClosed` where the
    executor refuses new work (a pool refuses it with a RuntimeError once
    shut down or broken)."""
    try:
        return executor.submit(run_batch, batch)
    except RuntimeError as error:
        raise ExecutorClosed(str(error)) from error


def run_batches(work: Callable, shared: Any, items: Iterable, size: int, executor=None, *,
                whole: bool = False, done: Optional[Callable[[int, List, List], None]] = None) -> List:
    """The outcomes of `work(shared, item)` for every item, in the items'
    order, batches of `size` items each one task on `executor` (by default a
    thread pool of one thread per core, made for the call). `done(first,
    batch items, outcomes)` is called in this thread as each batch completes
    (a raise there, or Ctrl-C, stops the call at once: the batches not
    started are cancelled and the running ones stop, on threads of this
    process and in other processes of this machine; on other machines they
    run on and their outcomes are dropped). A batch whose task
    fails (a worker lost, a payload that does not pickle) gives that error
    as the outcome of each of its items."""
    if executor is None:
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 1, thread_name_prefix="drelmodel-set") as pool:
            return run_batches(work, shared, items, size, pool, whole=whole, done=done)
    pending: Dict[Future, Tuple[int, List]] = {}
    outcomes: Dict[int, List] = {}
    limit = BATCHES_IN_FLIGHT * workers_of(executor)
    source = batches(items, size)
    first = 0
    with stoppable_call(pending) as call:
        while True:
            for batch in source:
                pending[submitted(executor, Batch(work, shared, batch, call, first, whole))] = (first, batch)
                first += len(batch)
                if len(pending) >= limit:
                    break
            if not pending:
                break
            finished, _ = wait(list(pending), return_when=FIRST_COMPLETED)
            for future in finished:
                start, batch = pending.pop(future)
                try:
                    result = future.result()
                except Exception as error:  # noqa: BLE001 - the batch's task failed as a whole
                    result = [error] * len(batch)
                outcomes[start] = result
                if done is not None:
                    done(start, batch, result)
    return [outcome for start in sorted(outcomes) for outcome in outcomes[start]]
