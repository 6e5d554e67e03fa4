"""Many independent fits at once, on any concurrent.futures executor.

Each job is one model: data, flags, thresholds, the constructor's settings
and, optionally, one case to forecast. :func:`fit_many` hands every job to
:func:`run_fit` on an executor and collects the results in job order. A
`PyDREL` method runs its chain without the interpreter lock, so a thread
pool already spreads the fits over the cores; a process pool or a Dask
``client.get_executor()`` works the same way, since jobs, results and
:func:`run_fit` itself all pickle. Where each task costs milliseconds (Dask),
``chunksize`` groups several fits into one task.
"""

from __future__ import annotations

import os
from concurrent.futures import Executor, Future, ThreadPoolExecutor
from dataclasses import dataclass, fields
from typing import Any, Callable, Iterable, List, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np

from drelmodel._chains import call_stop, stoppable_call
from drelmodel._conventions import INT32
from drelmodel.pydrel import PyDREL

__all__ = ["FitCancelled", "FitJob", "FitResult", "fit_many", "run_fit"]


@dataclass
class FitJob:
    """One independent fit, and optionally one case to forecast from it.

    A plain mapping with these keys may stand in for a `FitJob` wherever one
    is taken. Any array-like is accepted: values and thresholds are converted
    to float64, flags (integers) to int32.

    Parameters
    ----------
    obs : array_like of float, shape (num_vars, T)
        The data, as `PyDREL.sample` takes it.
    cm : array_like of int, shape (num_vars, T)
        The data's flags, OBSERVED, LEFTCENSORED, MISSING or RIGHTCENSORED.
    leftCensorThresholds, rightCensorThresholds : array_like of float, shape (num_vars,) or (num_vars, T)
        The censoring thresholds, one per variable, or one per value as
        `PyDREL.sample` takes them (per variable only with a case to
        forecast).
    num_vars, burn_in, chain_length, random_seed : int
        The arguments of the `PyDREL` constructor.
    reproducible : bool, default False
        The constructor's `reproducible` keyword.
    predictors : array_like of float, shape (num_vars,), optional
        One case to forecast, as `PyDREL.sample_and_forecast` takes it; given
        together with `pcm` or not at all.
    pcm : array_like of int, shape (num_vars,), optional
        The case's flags, its predictands flagged MISSING.
    wishart : {"normals", "bartlett"}, default "normals"
        The constructor's `wishart` keyword: how each sweep draws the
        covariance.
    censored_moves : bool, "auto" or sequence of int, default False
        The constructor's `censored_moves` keyword: each sweep ends with a
        move of every censored variable, of those the pilot chose, or of
        those listed.
    verbose : bool, default True
        The constructor's `verbose` keyword: False silences the model.
    """

    obs: Any
    cm: Any
    leftCensorThresholds: Any
    rightCensorThresholds: Any
    num_vars: int
    burn_in: int
    chain_length: int
    random_seed: int
    reproducible: bool = False
    predictors: Any = None
    pcm: Any = None
    wishart: str = "normals"
    censored_moves: Any = False
    verbose: bool = True


class FitResult(NamedTuple):
    """The outcome of one fit.

    Attributes
    ----------
    mu : numpy.ndarray of float64, shape (chain_length - burn_in, num_vars)
        The kept means, as `PyDREL.sample` lays them out.
    cov : numpy.ndarray of float64, shape (chain_length - burn_in, num_vars(num_vars+1)/2)
        The kept covariances, upper triangles packed row by row.
    forecasts : numpy.ndarray of float64, shape (chain_length - 2 burn_in, num_vars), or None
        The forecast samples of the job's case, or None if it had none.
    """

    mu: np.ndarray
    cov: np.ndarray
    forecasts: Optional[np.ndarray]


JobLike = Union[FitJob, Mapping[str, Any]]

_JOB_FIELDS = tuple(f.name for f in fields(FitJob))


def _as_job(job: JobLike) -> FitJob:
    if isinstance(job, FitJob):
        return job
    if isinstance(job, Mapping):
        unknown = sorted(set(job) - set(_JOB_FIELDS))
        if unknown:
            raise TypeError(f"unknown job keys: {', '.join(map(str, unknown))}")
        return FitJob(**job)
    raise TypeError(f"a job is a FitJob or a mapping, not {type(job).__name__}")


def _values(name: str, x: Any) -> np.ndarray:
    """A fresh, writable, C-ordered float64 copy: arrays that arrive through
    pickling may be read-only, and the engine takes writable buffers."""
    if x is None:
        raise TypeError(f"{name} is required")
    return np.array(x, dtype=np.float64, order="C")


def _flags(name: str, x: Any) -> np.ndarray:
    """A fresh C-ordered int32 copy of integer flags; floats are refused
    rather than truncated, and values beyond 32 bits rather than wrapped."""
    if x is None:
        raise TypeError(f"{name} is required")
    a = np.asarray(x)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integer flags, got dtype {a.dtype}")
    if a.size and (a.min() < INT32.min or a.max() > INT32.max):
        raise ValueError(f"{name} holds values outside the 32-bit range")
    return np.array(a, dtype=np.int32, order="C")


def run_fit(job: JobLike, *, progress: Optional[Callable[[int, int], Any]] = None) -> FitResult:
    """Run one job in the calling thread or process.

    Module-level, so that process pools and Dask can pickle it.

    Parameters
    ----------
    job : FitJob or mapping
        The fit to run; a mapping has the keys of `FitJob`.
    progress : callable, optional, keyword-only
        Passed on to ``sample`` or ``sample_and_forecast``.

    Returns
    -------
    FitResult
        The kept samples and, if the job has a case, its forecasts.

    Raises
    ------
    TypeError
        If `job` is neither a `FitJob` nor a mapping, has unknown keys, lacks
        an array, or has flags that are not integers; or as the constructor
        or the fit raise it.
    ValueError
        If flags lie outside the 32-bit range, only one of `predictors` and
        `pcm` is given, or the data or settings are refused by the model.
    OverflowError, IndexError, RuntimeError
        As `PyDREL` and its ``sample`` or ``sample_and_forecast`` raise them.
    """
    job = _as_job(job)
    obs = _values("obs", job.obs)
    cm = _flags("cm", job.cm)
    left = _values("leftCensorThresholds", job.leftCensorThresholds)
    right = _values("rightCensorThresholds", job.rightCensorThresholds)
    if (job.predictors is None) != (job.pcm is None):
        raise ValueError("predictors and pcm go together: give both or neither")
    model = PyDREL(job.num_vars, job.burn_in, job.chain_length, job.random_seed,
                   reproducible=bool(job.reproducible), wishart=job.wishart,
                   censored_moves=job.censored_moves,
                   verbose=bool(job.verbose))
    if job.predictors is None:
        mu, cov = model.sample(obs, cm, left, right, progress=progress)
        forecasts = None
    else:
        predictors = _values("predictors", job.predictors)
        pcm = _flags("pcm", job.pcm)
        mu, cov, forecasts = model.sample_and_forecast(obs, cm, predictors, pcm, left, right,
                                                       progress=progress)
    return FitResult(mu, np.asarray(cov), forecasts)


class FitCancelled(Exception):
    """Raised inside a running fit whose `fit_many` call was interrupted."""


def _stop_check(call: str) -> Optional[Callable[[int, int], None]]:
    """A progress callable that stops the fit once `call` is interrupted."""
    stop = call_stop(call)
    if stop is None:
        return None

    def check(done: int, total: int) -> None:
        if stop.is_set():
            raise FitCancelled("the fit_many call was interrupted")
    return check


def _run_submitted(job: JobLike, submission: Tuple[str, int]) -> FitResult:
    """`run_fit` with a tag unique to each submission (the call's id and the
    job's index), which keeps executors that merge identical calls, such as
    Dask's pure tasks, from merging two jobs into one fit."""
    return run_fit(job, progress=_stop_check(submission[0]))


def _run_chunk(jobs: List[JobLike], submission: Tuple[str, int]) -> List[Union[FitResult, Exception]]:
    """Several jobs in one task, each failure caught and kept in its place,
    so that one bad job does not cost the rest of its chunk their results."""
    outcomes: List[Union[FitResult, Exception]] = []
    for job in jobs:
        try:
            outcomes.append(run_fit(job, progress=_stop_check(submission[0])))
        except Exception as error:  # noqa: BLE001 - returned in place by design
            outcomes.append(error)
    return outcomes


def fit_many(jobs: Iterable[JobLike], executor: Optional[Executor] = None, *,
             max_workers: Optional[int] = None,
             chunksize: int = 1) -> List[Union[FitResult, Exception]]:
    """Run independent fits concurrently and return their results in job order.

    Failures are returned in place, never raised, so one bad job does not cost
    the others their results. This covers errors of the job's own data and
    settings and errors of delivering it (for example a process pool whose
    worker died, or a Dask worker lost: every job of the task then gets that
    exception). Exceptions that are not `Exception` subclasses
    (KeyboardInterrupt, SystemExit) propagate at once, after the fits not yet
    started are cancelled and, on threads of this process, the running fits
    are stopped (within a fraction of a second; their futures hold
    `FitCancelled`).

    Every job is submitted as a task of its own, also on executors that merge
    identical calls (Dask's ``client.get_executor()`` submits pure tasks):
    identical jobs give separate fits and separate result arrays, as on a
    thread pool (so, with the free visiting order and values to impute, their
    chains differ).

    The engine prints its console lines through ``sys.stdout`` of whichever
    process runs the fit, one whole line at a time (``verbose=False`` in the
    jobs silences them). Each fit runs on one
    thread: the sampler's small-matrix kernels start no OpenMP team, so the
    executor's workers are the whole parallelism (keep OMP_NUM_THREADS at 1
    if a build ever does spread products over a team, to avoid
    oversubscribing the cores).

    Parameters
    ----------
    jobs : iterable of FitJob or mapping
        One job per model; a mapping has the keys of `FitJob`.
    executor : concurrent.futures.Executor, optional
        A thread or process pool, or a Dask ``client.get_executor()``; it is
        used but not shut down. By default a `ThreadPoolExecutor` of
        `max_workers` threads is created for the call and shut down before it
        returns.
    max_workers : int, optional
        Threads of the default pool (``os.cpu_count()`` if None); only without
        `executor`.
    chunksize : int, default 1
        Jobs per submitted task, taken in job order. 1 balances the load best
        and suits thread pools, whose per-task cost is negligible. Executors
        that cost milliseconds per task (a Dask cluster, whose scheduler also
        shares the cores) run short fits faster with a few chunks per worker,
        e.g. ``len(jobs) // (4 * workers)``.

    Returns
    -------
    list of FitResult or Exception
        One entry per job: its `FitResult`, or the exception it raised; test
        entries with ``isinstance(entry, BaseException)``.

    Raises
    ------
    ValueError
        If `chunksize` is not an integer of at least 1, or `max_workers` is
        given with `executor` or is less than 1.

    Examples
    --------
    >>> jobs = [dict(obs=obs, cm=cm, leftCensorThresholds=left,
    ...              rightCensorThresholds=right, num_vars=3,
    ...              burn_in=200, chain_length=1200, random_seed=s, verbose=False)
    ...         for s in range(8)]
    >>> results = fit_many(jobs)
    >>> for r in results:
    ...     if isinstance(r, BaseException):
    ...         pass                # this job failed; the others are unaffected
    ...     else:
    ...         mu, cov, forecasts = r
    >>> results[0].mu.shape
    (1000, 3)
    """
    if isinstance(chunksize, bool) or not isinstance(chunksize, int) or chunksize < 1:
        raise ValueError(f"chunksize must be an integer of at least 1, got {chunksize!r}")
    if executor is not None and max_workers is not None:
        raise ValueError("max_workers applies only to the default thread pool; "
                         "size the executor you pass instead")
    jobs = list(jobs)
    if not jobs:
        return []
    if executor is None:
        workers = max_workers if max_workers is not None else (os.cpu_count() or 1)
        if workers < 1:
            raise ValueError(f"max_workers must be at least 1, got {workers}")
        tasks = -(-len(jobs) // chunksize)
        with ThreadPoolExecutor(max_workers=min(workers, tasks),
                                thread_name_prefix="drelmodel-fit") as pool:
            return _run_all(jobs, pool, chunksize)
    return _run_all(jobs, executor, chunksize)


def _run_all(jobs: List[JobLike], executor: Executor,
             chunksize: int) -> List[Union[FitResult, Exception]]:
    futures: List[Future] = []
    with stoppable_call(futures) as call:
        if chunksize == 1:
            for index, job in enumerate(jobs):
                futures.append(executor.submit(_run_submitted, job, (call, index)))
        else:
            for start in range(0, len(jobs), chunksize):
                futures.append(executor.submit(_run_chunk, jobs[start:start + chunksize], (call, start)))
        results: List[Union[FitResult, Exception]] = []
        for start, future in zip(range(0, len(jobs), chunksize), futures):
            size = min(chunksize, len(jobs) - start)
            try:
                outcome = future.result()
            except Exception as error:  # noqa: BLE001 - returned in place by design
                results.extend([error] * size)
            else:
                results.extend([outcome] if chunksize == 1 else outcome)
        return results
