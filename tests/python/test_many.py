"""fit_many: many independent fits on an executor. Results equal sequential
fits wherever the seed fixes the chain, come back in job order, and a failing
job yields its exception in place without stopping the others; the same
holds on a thread pool, a process pool and a Dask cluster."""

import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest

from conftest import correlated_data, data_with_gaps, observed_flags, open_thresholds
from drelmodel import MISSING, OBSERVED, FitJob, FitResult, fit_many
from drelmodel.many import run_fit
from drelmodel.pydrel import PyDREL


def observed_job(n, t, seed, burn_in=20, chain_length=120, data_seed=None, case=None, **extra):
    """A job on fully observed data: its chain is fixed by the seed for any n.
    `case`, if given, is (predictors, pcm) to forecast."""
    obs = correlated_data(n, t, seed=seed if data_seed is None else data_seed)
    left, right = open_thresholds(n)
    job = dict(obs=obs, cm=observed_flags(n, t), leftCensorThresholds=left,
               rightCensorThresholds=right, num_vars=n, burn_in=burn_in,
               chain_length=chain_length, random_seed=seed, **extra)
    if case is not None:
        job["predictors"], job["pcm"] = case
    return job


def gappy_job(n, t, seed, burn_in=20, chain_length=120):
    """A job with missing, left- and right-censored values, in the
    reproducible visiting order: its chain is fixed by the seed as well."""
    obs, cm, left, right = data_with_gaps(n, t, seed=seed, missing_every=7)
    return dict(obs=obs, cm=cm, leftCensorThresholds=left,
                rightCensorThresholds=right, num_vars=n, burn_in=burn_in,
                chain_length=chain_length, random_seed=seed, reproducible=True)


def one_missing_case(n, missing):
    """A forecast case with exactly one MISSING variable: one draw per sweep,
    which depends only on the observed others, so the visiting order cannot
    change it and the forecasts are fixed by the seed."""
    x = np.linspace(-0.5, 0.8, n)
    x[missing] = np.nan
    pcm = np.full(n, OBSERVED, np.int32)
    pcm[missing] = MISSING
    return x, pcm


def sequential(job):
    """The same fit done by hand on one PyDREL object."""
    model = PyDREL(job["num_vars"], job["burn_in"], job["chain_length"], job["random_seed"],
                   reproducible=job.get("reproducible", False), wishart=job.get("wishart", "normals"))
    args = (job["obs"], job["cm"])
    thresholds = (job["leftCensorThresholds"], job["rightCensorThresholds"])
    if "predictors" in job:
        mu, cov, forecasts = model.sample_and_forecast(*args, job["predictors"], job["pcm"], *thresholds)
    else:
        (mu, cov), forecasts = model.sample(*args, *thresholds), None
    return np.asarray(mu), np.asarray(cov), forecasts


def assert_same(result, job):
    assert isinstance(result, FitResult), result
    mu, cov, forecasts = sequential(job)
    assert type(result.mu) is np.ndarray and type(result.cov) is np.ndarray
    np.testing.assert_array_equal(result.mu, mu)
    np.testing.assert_array_equal(result.cov, cov)
    if forecasts is None:
        assert result.forecasts is None
    else:
        assert type(result.forecasts) is np.ndarray
        np.testing.assert_array_equal(result.forecasts, forecasts)


# -- equal to sequential fits -------------------------------------------------------

def test_observed_jobs_equal_sequential_fits_in_job_order():
    jobs = [observed_job(n, 12 + 3 * n, seed) for seed, n in enumerate([1, 2, 3, 5, 2, 4, 3, 6])]
    results = fit_many(jobs)
    assert len(results) == len(jobs)
    for result, job in zip(results, jobs):
        assert_same(result, job)
        assert result.mu.shape == (100, job["num_vars"])
        assert result.cov.shape == (100, job["num_vars"] * (job["num_vars"] + 1) // 2)


@pytest.mark.parametrize("n", [2, 3, 5])
def test_one_missing_forecast_equals_sequential(n):
    jobs = [observed_job(n, 30, 100 + k, case=one_missing_case(n, k % n)) for k in range(2 * n)]
    results = fit_many(jobs, max_workers=2)
    for result, job in zip(results, jobs):
        assert_same(result, job)
        assert result.forecasts.shape == (80, n)
        missing = job["pcm"] == MISSING
        # Observed entries of the case are carried through; the missing one is drawn.
        np.testing.assert_array_equal(result.forecasts[:, ~missing],
                                      np.broadcast_to(job["predictors"][~missing], (80, n - 1)))
        assert np.unique(result.forecasts[:, missing]).size == 80


def test_forecasts_of_one_missing_variable_repeat_across_runs():
    # No reference needed: the same job run again gives the same forecasts.
    job = observed_job(4, 40, 7, case=one_missing_case(4, 2))
    first, second = fit_many([job, job])
    np.testing.assert_array_equal(first.forecasts, second.forecasts)
    np.testing.assert_array_equal(first.mu, second.mu)


def two_missing_case(n):
    x = np.linspace(-0.5, 0.8, n)
    pcm = np.full(n, OBSERVED, np.int32)
    pcm[[0, n - 1]] = MISSING
    return x, pcm


def test_forecasts_of_two_missing_variables_follow_the_visiting_order():
    # The counterpart of the test above: with two draws per sweep, the free
    # visiting order changes the forecasts (not the fit, whose data are all
    # observed); the reproducible order fixes them again.
    job = observed_job(4, 40, 7, case=two_missing_case(4))
    free = fit_many([job, job])
    np.testing.assert_array_equal(free[0].mu, free[1].mu)
    assert not np.array_equal(free[0].forecasts, free[1].forecasts)
    fixed = fit_many([dict(job, reproducible=True)] * 2)
    np.testing.assert_array_equal(fixed[0].forecasts, fixed[1].forecasts)


def test_reproducible_jobs_with_gaps_equal_sequential_fits():
    jobs = [gappy_job(n, 40, seed) for seed, n in enumerate([2, 3, 4, 3])]
    jobs[2]["wishart"] = jobs[3]["wishart"] = "bartlett"
    jobs[1]["predictors"], jobs[1]["pcm"] = (np.array([0.3, -0.2, 0.5]),
                                             np.array([MISSING, OBSERVED, MISSING], np.int32))
    for result, job in zip(fit_many(jobs, max_workers=2), jobs):
        assert_same(result, job)


def test_fit_job_dataclass_and_mappings_mix():
    jobs = [observed_job(3, 20, 1), FitJob(**observed_job(3, 20, 2, wishart="bartlett")), observed_job(2, 15, 3)]
    results = fit_many(jobs)
    assert_same(results[0], jobs[0])
    assert_same(results[1], observed_job(3, 20, 2, wishart="bartlett"))
    assert_same(results[2], jobs[2])


def test_array_likes_are_converted():
    job = observed_job(2, 15, 4)
    as_lists = dict(job, obs=job["obs"].tolist(), cm=job["cm"].astype(np.int64).tolist(),
                    leftCensorThresholds=list(job["leftCensorThresholds"]),
                    rightCensorThresholds=list(job["rightCensorThresholds"]))
    read_only = {k: v for k, v in job.items()}
    for key in ("obs", "cm"):
        read_only[key] = job[key].copy()
        read_only[key].setflags(write=False)
    fortran = dict(job, obs=np.asfortranarray(job["obs"]), cm=np.asfortranarray(job["cm"]))
    for result in fit_many([as_lists, read_only, fortran]):
        assert_same(result, job)


def test_empty_job_list_gives_empty_list():
    assert fit_many([]) == []


# -- failures in place --------------------------------------------------------------

def test_failing_jobs_give_their_exception_in_place():
    good = [observed_job(3, 20, seed) for seed in range(4)]
    bad_flag = observed_job(3, 20, 10)
    bad_flag["cm"] = bad_flag["cm"].copy()
    bad_flag["cm"][1, 5] = 5
    bad_shape = observed_job(3, 20, 11)
    bad_shape["obs"] = bad_shape["obs"][:2]
    bad_chain = observed_job(3, 20, 12, burn_in=200, chain_length=100)
    unknown_key = dict(observed_job(3, 20, 13), thinning=2)
    missing_key = observed_job(3, 20, 14)
    del missing_key["random_seed"]
    float_flags = dict(observed_job(3, 20, 15))
    float_flags["cm"] = float_flags["cm"].astype(float)
    half_case = dict(observed_job(3, 20, 16), predictors=np.zeros(3))
    bad_case_flag = observed_job(3, 20, 17, case=(np.zeros(3), np.array([1, 6, 3], np.int32)))
    bad_wishart = dict(observed_job(3, 20, 18), wishart="bartlet")
    jobs = [good[0], bad_flag, good[1], bad_shape, bad_chain, good[2], unknown_key, missing_key,
            float_flags, half_case, bad_case_flag, "not a job", good[3], bad_wishart]
    results = fit_many(jobs, max_workers=2)
    assert len(results) == len(jobs)
    for i, job in zip((0, 2, 5, 12), good):
        assert_same(results[i], job)
    expected = {1: (ValueError, "Illegal input data flag"), 3: (ValueError, "obs has shape"),
                4: (RuntimeError, ""), 6: (TypeError, "thinning"), 7: (TypeError, "random_seed"),
                8: (TypeError, "integer flags"), 9: (ValueError, "predictors and pcm"),
                10: (ValueError, "Illegal input data flag"), 11: (TypeError, "FitJob or a mapping"),
                13: (ValueError, "wishart must be one of")}
    for i, (kind, text) in expected.items():
        assert isinstance(results[i], kind), (i, results[i])
        assert text in str(results[i]), (i, results[i])


@pytest.mark.parametrize("chunksize", [2, 3, 20])
def test_chunks_keep_job_order_and_failures_in_place(chunksize):
    jobs = [observed_job(2 + k % 3, 20, 200 + k) for k in range(7)]
    jobs[1] = dict(jobs[1], cm=np.full_like(jobs[1]["cm"], 5))
    jobs[5] = dict(jobs[5], obs=jobs[5]["obs"][:, :4])
    results = fit_many(jobs, max_workers=2, chunksize=chunksize)
    assert len(results) == len(jobs)
    assert isinstance(results[1], ValueError) and isinstance(results[5], ValueError)
    for i in (0, 2, 3, 4, 6):
        assert_same(results[i], jobs[i])


def test_chunksize_must_be_a_positive_integer():
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="chunksize"):
            fit_many([observed_job(2, 10, 1)], chunksize=bad)


def test_run_fit_raises_what_fit_many_returns():
    job = observed_job(3, 20, 1)
    job["cm"] = job["cm"].copy()
    job["cm"][0, 0] = 5
    with pytest.raises(ValueError, match="Illegal input data flag"):
        run_fit(job)
    [returned] = fit_many([job])
    assert isinstance(returned, ValueError)


def test_max_workers_is_for_the_default_pool_only():
    with ThreadPoolExecutor(1) as pool, pytest.raises(ValueError, match="max_workers"):
        fit_many([observed_job(2, 10, 1)], pool, max_workers=2)
    with pytest.raises(ValueError, match="at least 1"):
        fit_many([observed_job(2, 10, 1)], max_workers=0)


def test_given_executor_is_left_running():
    with ThreadPoolExecutor(2) as pool:
        first = fit_many([observed_job(2, 10, 1)], pool)
        second = fit_many([observed_job(2, 10, 1)], pool)   # still usable
    np.testing.assert_array_equal(first[0].mu, second[0].mu)


# -- executors ----------------------------------------------------------------------

def test_two_threads_many_jobs():
    # Fits run concurrently without the interpreter lock; each has its own
    # model, so results must not depend on what the other thread does.
    jobs = [observed_job(2 + k % 4, 25, 1000 + k, chain_length=200,
                         case=one_missing_case(2 + k % 4, k % 2)) for k in range(48)]
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = fit_many(jobs, pool)
    for result, job in zip(results, jobs):
        assert_same(result, job)


def test_jobs_results_and_worker_pickle():
    job = FitJob(**observed_job(3, 20, 5, case=one_missing_case(3, 1)))
    assert pickle.loads(pickle.dumps(run_fit)) is run_fit
    result = run_fit(pickle.loads(pickle.dumps(job)))
    again = pickle.loads(pickle.dumps(result))
    assert isinstance(again, FitResult)
    np.testing.assert_array_equal(again.cov, result.cov)
    np.testing.assert_array_equal(again.forecasts, result.forecasts)


def test_process_pool():
    jobs = [observed_job(3, 20, 20 + k, case=one_missing_case(3, k % 3)) for k in range(4)]
    bad = dict(jobs[0], cm=np.full((3, 20), 5, np.int32))
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        singly = fit_many(jobs[:2] + [bad] + jobs[2:], pool)
        chunked = fit_many(jobs[:2] + [bad] + jobs[2:], pool, chunksize=2)
    for results in (singly, chunked):
        assert isinstance(results[2], ValueError)
        for result, job in zip(results[:2] + results[3:], jobs):
            assert_same(result, job)


def test_dask_local_cluster():
    distributed = pytest.importorskip("distributed")
    jobs = [observed_job(3, 20, 40 + k, burn_in=10, chain_length=60,
                         case=one_missing_case(3, k % 3) if k % 2 else None) for k in range(4)]
    bad = dict(jobs[0], obs=np.zeros((2, 20)))
    jobs.insert(2, bad)
    # Two identical jobs with the free visiting order: pure Dask tasks would
    # merge them into one; they must stay two fits with separate results.
    twin = observed_job(4, 20, 50, burn_in=10, chain_length=60, case=two_missing_case(4))
    jobs += [twin, twin]
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    try:
        with distributed.Client(cluster, timeout="60s") as client:
            results = fit_many(jobs, client.get_executor())
            chunked = fit_many(jobs[:5], client.get_executor(), chunksize=2)
    finally:
        cluster.close(timeout=30)
    assert len(results) == len(jobs)
    assert isinstance(chunked[2], ValueError)
    for i in (0, 1, 3, 4):
        assert_same(chunked[i], jobs[i])
    assert isinstance(results[2], ValueError) and "obs has shape" in str(results[2])
    for i in (0, 1, 3, 4):
        assert_same(results[i], jobs[i])
    first, second = results[5:]
    assert first.mu is not second.mu
    np.testing.assert_array_equal(first.mu, second.mu)
    assert not np.array_equal(first.forecasts, second.forecasts)
