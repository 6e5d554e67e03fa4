"""Six stations' rain and its forecast: a ModelSet fitted on a process pool,
and a backtest by station on a Dask cluster of two worker processes."""

from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd
from dask.distributed import Client, LocalCluster

from drelmodel import Model, ModelSet


def stations(count=6, days=120, seed=0):
    """Rain and a forecast of it, `days` days at each of `count` stations."""
    rng = np.random.default_rng(seed)
    x = rng.multivariate_normal([0.5, 0.0], [[1.0, 0.8], [0.8, 1.0]], size=count * days)
    return pd.DataFrame({"station": np.repeat(np.arange(count), days),
                         "rain": np.maximum(x[:, 0], 0.0) ** 2, "fc": x[:, 1]},
                        index=pd.Index(np.tile(pd.date_range("2021-01-01", periods=days), count),
                                       name="date"))


# The workers are new processes that import this file: the pool and the
# cluster are started only when it runs as the main script.
if __name__ == "__main__":
    data = stations()
    template = Model(left={"rain": 0.0}, transform={"rain": "sqrt"},
                     burn_in=200, chain_length=800, chains=2, seed=7)
    with ProcessPoolExecutor(2) as pool:
        models = ModelSet(template, by="station", executor=pool).fit(data)
        print(models.summary().groupby("parameter")["r_hat"].max())
    models.executor = None      # the pool is shut down: the set's later calls make thread pools
    with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
        scores = ModelSet.backtest(template, data, "rain", window="60D", by="station",
                                   executor=client.get_executor(), chunksize=20, seed=1)
        print(scores.scores.groupby("station")["crps"].mean())
