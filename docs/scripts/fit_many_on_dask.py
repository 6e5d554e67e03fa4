"""200 small engine fits on a Dask cluster of two worker processes, 50 fits
to a task."""

import numpy as np
from dask.distributed import Client, LocalCluster

from drelmodel import OBSERVED, FitJob, fit_many


def job(seed):
    """A fit of 4 correlated variables over 50 periods, all observed."""
    rng = np.random.default_rng(seed)
    obs = rng.multivariate_normal(np.zeros(4), 0.5 * (np.eye(4) + 1.0), size=50).T.copy()
    return FitJob(obs=obs, cm=np.full(obs.shape, OBSERVED, dtype=np.int32),
                  leftCensorThresholds=np.full(4, -np.inf), rightCensorThresholds=np.full(4, np.inf),
                  num_vars=4, burn_in=200, chain_length=1000, random_seed=seed, reproducible=True,
                  verbose=False)


# The workers are new processes that import this file: the cluster is
# started only when it runs as the main script.
if __name__ == "__main__":
    jobs = [job(seed) for seed in range(200)]
    with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
        results = fit_many(jobs, client.get_executor(), chunksize=50)
    failed = [r for r in results if isinstance(r, Exception)]
    print(f"{len(results) - len(failed)} fits, {len(failed)} failed; "
          f"mean of the first fit's kept means: {results[0].mu.mean(axis=0).round(2)}")
