"""What only `drelmodel.ModelSet` uses: its keys, the routing of cases to
members, rolling windows and the backtest, batches on an executor, the
set's scores and summaries assembled from its members', and which members
did not converge."""
