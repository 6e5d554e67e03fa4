#!/usr/bin/env python3
"""Effective samples per second with the censored variables' moves on, off
and chosen by the pilot ("auto"), the cost of a sweep with the moves, and a
NUTS sampler on the same posterior as a standing peer.

Every chain is a ``PyDREL(..., wishart="bartlett")`` (the Model's draw),
timed in CPU seconds (``time.process_time``) around its ``sample`` call; the
settings of one data set run in the same run, one after another. Effective
sample sizes are ArviZ's bulk ESS over 4 chains; "slowest" is the smallest
of them over the quantities named. ESS per second counts the CPU time of the
kept sweeps only (the chain's time times kept / all sweeps; with "auto" the
pilots' time is spread over the chains the same way). "auto" runs as a
Model runs it: each chain's pilot (``PyDREL.move_pilot``), the pilots judged
together (``PyDREL.choose_moves``), then every chain with that choice.

1. Table: on, off and "auto" at 27, 50, 80, 93 and 98 % censored (two
   variables with correlation 0.8, T = 1000, the second left-censored at its
   population quantile) and on five variables (correlation 0.6^|i-j|, the
   last two censored at 80 and 93 %); the slowest of each censored
   variable's mean, variance, covariance and correlation with variable 0.
   Chains: 4 x (500 + 3000) sweeps with the moves or "auto", 4 x (2000 +
   22000) without, so that every set has thousands of effective samples.
2. Cost of a sweep with the moves against one without, at n = 2 (one
   variable 80 % censored, T = 1000), 5 (two, 80 and 93 %, T = 1000), 12 (six
   at 80 %, T = 2000) and 17 (nine at 60 %, T = 6546): kept sweeps after a
   burn-in of 50 (whose second half gives the moves' frozen curvature, as in
   any fit), timed as the difference between the best of 3 chains with
   twice as many kept sweeps and the best of 3 with the same burn-in, which
   leaves out the set-up and the burn-in.
3. The NUTS peer (``--nuts``; needs ``pip install numpyro jax``): NumPyro's
   NUTS on p(mu, V | data) with the censored values integrated out and the
   sampler's prior |V|^{-(n+1)/2}, unconstrained as (mu, log diag L, the
   strictly lower L), V = L L', float64 on the CPU; 1000 warm-up and 1000
   draws a chain, 4 chains in turn after an untimed one that compiles.
   Beside it the package's chains, 4 x (1000 + 2000) sweeps, with "auto",
   on and off. Data: T = 1000; two variables (correlation 0.8), the second
   censored at 27, 80, 93 and 98 %; five variables (correlations 0.5), the
   last 90 % censored. ESS per CPU second of sampling (NUTS: its draws
   after the warm-up; the package: its kept sweeps) of the slowest of the
   censored variable's mean, log sd and its correlations.

Usage: python bench/bench_censored_moves.py [--quick] [--only-costs] [--nuts | --only-nuts] [--json PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("XLA_FLAGS", "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1")

import arviz as az  # noqa: E402
import numpy as np  # noqa: E402
from scipy.stats import norm  # noqa: E402

from drelmodel.pydrel import LEFTCENSORED, OBSERVED, PyDREL  # noqa: E402

CHAINS = 4
SHARES = (0.27, 0.50, 0.80, 0.93, 0.98)
PEER_SHARES = (0.27, 0.80, 0.93, 0.98)
SETTINGS = ("off", "on", "auto")
MOVES = {"off": False, "on": True, "auto": "auto"}
# Sweeps per chain (burn-in, chain length) by setting, and for the peer.
LENGTHS = {"off": (2000, 22000), "on": (500, 3500), "auto": (500, 3500)}
QUICK_LENGTHS = {"off": (500, 5500), "on": (200, 1200), "auto": (200, 1200)}
PEER_LENGTHS, QUICK_PEER_LENGTHS = (1000, 3000), (300, 900)
COST_BURN_IN = 50  # before the timed sweeps of table 2
NUTS_DRAWS, QUICK_NUTS_DRAWS = 1000, 300


def data_set(n, censored_shares, t=1000, rho=None, seed=20261217):
    """(obs, cm, left, right) of t periods of an n-variate normal (unit
    variances, correlation 0.8 for n = 2, else rho or 0.6^|i-j|), variable v
    left-censored at its population quantile censored_shares[v] (None:
    observed)."""
    if rho is None:
        cov = (0.8 if n == 2 else 0.6) ** np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
    else:
        cov = np.full((n, n), rho) + (1 - rho) * np.eye(n)
    obs = np.random.default_rng(seed).multivariate_normal(np.zeros(n), cov, size=t).T.copy()
    cm = np.full((n, t), OBSERVED, dtype=np.int32)
    left, right = np.full(n, -np.inf), np.full(n, np.inf)
    for v, share in enumerate(censored_shares):
        if share is not None:
            left[v] = norm.ppf(share)
            below = obs[v] <= left[v]
            cm[v, below] = LEFTCENSORED
            obs[v, below] = left[v]
    return obs, cm, left, right


def shared_choice(data, lengths, seed0):
    """The moves the chains share under "auto", as a Model chooses them: each
    chain's pilot, judged together; and the CPU seconds of the pilots."""
    n = data[0].shape[0]
    start = time.process_time()
    engines = [PyDREL(n, *lengths, seed0 + c, reproducible=True, wishart="bartlett", censored_moves="auto",
                      verbose=False) for c in range(CHAINS)]
    choice = engines[0].choose_moves([engine.move_pilot(*data) for engine in engines])
    return choice, time.process_time() - start


def run_chains(data, setting, lengths, seed0):
    """Kept means (chains, draws, n), covariances (chains, draws, n, n), the
    CPU seconds of the kept sweeps and the variables each chain moved."""
    obs, cm, left, right = data
    n = obs.shape[0]
    burn_in, length = lengths
    mus, covs, cpu, moved = [], [], 0.0, []
    moves = MOVES[setting]
    if setting == "auto":
        moves, cpu = shared_choice(data, lengths, seed0)
    for c in range(CHAINS):
        engine = PyDREL(n, burn_in, length, seed0 + c, reproducible=True, wishart="bartlett",
                        censored_moves=moves, verbose=False)
        start = time.process_time()
        mu, cov = engine.sample(obs, cm, left, right)
        cpu += time.process_time() - start
        full = np.zeros((len(mu), n, n))
        rows, cols = np.triu_indices(n)
        full[:, rows, cols] = np.asarray(cov)
        full[:, cols, rows] = np.asarray(cov)
        mus.append(mu)
        covs.append(full)
        moved.append(engine.moved_variables)
    return np.array(mus), np.array(covs), cpu * (length - burn_in) / length, moved


def slowest_ess(quantities):
    """The smallest bulk ESS of a dict of (chains, draws) arrays, and its name."""
    ess = {name: float(az.ess(q, method="bulk")) for name, q in quantities.items()}
    name = min(ess, key=ess.get)
    return ess[name], name


def table_quantities(mus, covs, censored):
    """Each censored variable's mean, variance, covariance and correlation
    with variable 0."""
    out = {}
    for v in censored:
        var = covs[..., v, v]
        out.update({f"mean {v}": mus[..., v], f"variance {v}": var, f"covariance {v}": covs[..., 0, v],
                    f"correlation {v}": covs[..., 0, v] / np.sqrt(covs[..., 0, 0] * var)})
    return out


def peer_quantities(mus, covs):
    """The last variable's mean, log sd and correlations with the others."""
    y = mus.shape[-1] - 1
    sd = np.sqrt(covs[..., y, y])
    out = {"mu_y": mus[..., y], "log sigma_y": np.log(sd)}
    for v in range(y):
        out[f"rho {v}"] = covs[..., v, y] / (sd * np.sqrt(covs[..., v, v]))
    return out


def measure_settings(data, lengths, seed, quantities):
    """ESS per sweep and per CPU second of the slowest quantity for each setting."""
    out = {}
    for setting in SETTINGS:
        mus, covs, cpu, moved = run_chains(data, setting, lengths[setting], seed)
        kept = mus.shape[0] * mus.shape[1]
        ess, name = slowest_ess(quantities(mus, covs))
        out[setting] = {"ess_per_sweep": ess / kept, "us_per_sweep": 1e6 * cpu / kept, "ess_per_s": ess / cpu,
                        "slowest": name, "moved": [list(m) for m in moved]}
    best = max(out["on"]["ess_per_s"], out["off"]["ess_per_s"])
    out["auto_vs_best"] = out["auto"]["ess_per_s"] / best
    return out


def ess_table(lengths):
    rows = []
    problems = [(f"n = 2, {s:.0%} censored", (None, s), [1]) for s in SHARES]
    problems.append(("n = 5, 80 % and 93 % censored", (None, None, None, 0.80, 0.93), [3, 4]))
    for k, (label, shares, censored) in enumerate(problems):
        data = data_set(len(shares), shares)
        row = measure_settings(data, lengths, 100 * k, lambda m, c: table_quantities(m, c, censored))
        rows.append(dict(row, label=label))
    print("\n1. ESS per CPU second of the slowest quantity: moves off, on and auto")
    print(" | ".join(("data", "ESS/sweep off", "on", "auto", "us/sweep off", "on", "auto",
                      "ESS/s off", "on", "auto", "auto / better", "auto moved")))
    for r in rows:
        cells = [r["label"]]
        for key, fmt in (("ess_per_sweep", "{:.3g}"), ("us_per_sweep", "{:.0f}"), ("ess_per_s", "{:.4g}")):
            cells += [fmt.format(r[s][key]) for s in SETTINGS]
        cells += [f"{r['auto_vs_best']:.2f}", str(r["auto"]["moved"])]
        print(" | ".join(cells))
    return rows


def sweep_costs(quick):
    """us per kept sweep with and without the moves: the difference between
    the best of 3 chains with 2 `sweeps` kept sweeps and the best of 3 with
    `sweeps`, after the same burn-in, over `sweeps` (leaving out the set-up
    and the burn-in)."""
    cases = [("n = 2, one at 80 %", 2, (None, 0.8), 1000), ("n = 5, 80 and 93 %", 5, (None,) * 3 + (0.8, 0.93), 1000),
             ("n = 12, six at 80 %", 12, (None,) * 6 + (0.8,) * 6, 2000),
             ("n = 17, nine at 60 %", 17, (None,) * 8 + (0.6,) * 9, 6546)]
    rows = []
    print("\n2. Cost of a kept sweep with the moves")
    print(" | ".join(("data", "T", "us/sweep without", "with", "ratio", "ms of the moves")))
    for label, n, shares, t in cases:
        data = data_set(n, shares, t=t)
        sweeps = max(20, int((4e7 if quick else 4e8) / (n * n * t)))
        best = {}
        for moves in (False, True):
            fastest = []
            for length in (sweeps, 2 * sweeps):
                times = []
                for r in range(3):
                    engine = PyDREL(n, COST_BURN_IN, COST_BURN_IN + length, r + 1, reproducible=True,
                                    wishart="bartlett", censored_moves=moves, verbose=False)
                    start = time.process_time()
                    engine.sample(*data)
                    times.append(time.process_time() - start)
                fastest.append(min(times))
            best[moves] = (fastest[1] - fastest[0]) / sweeps
        row = {"label": label, "T": t, "us_without": 1e6 * best[False], "us_with": 1e6 * best[True],
               "ratio": best[True] / best[False], "ms_moves": 1e3 * (best[True] - best[False])}
        rows.append(row)
        print(" | ".join([label, str(t), f"{row['us_without']:.0f}", f"{row['us_with']:.0f}", f"{row['ratio']:.2f}",
                          f"{row['ms_moves']:.2f}"]))
    return rows


def nuts_chains(data, draws, seed):
    """NUTS draws of (mu, V) (chains, draws, n) and (chains, draws, n, n) and
    the CPU seconds of the sampling after each chain's warm-up."""
    import jax
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    from jax.scipy.special import log_ndtr
    from jax.scipy.stats import norm as jnorm
    from numpyro.infer.hmc import hmc

    obs, cm, left, _ = data
    n = obs.shape[0]
    censored = cm[-1] == LEFTCENSORED
    x, y = jnp.asarray(obs[:-1].T), jnp.asarray(obs[-1, ~censored])
    c = float(left[-1])
    rows, cols = np.tril_indices(n, -1)
    jacobian = jnp.asarray(1.0 - np.arange(1, n + 1))

    def unpack(p):
        lower = jnp.zeros((n, n)).at[rows, cols].set(p["off"]) + jnp.diag(jnp.exp(p["l"]))
        return p["mu"], lower

    def potential(p):
        # With L = [[Lx, 0], [l', s]]: x ~ N(mu_x, Lx Lx'), and y given x has
        # mean mu_y + l' Lx^{-1} (x - mu_x) and sd s = exp(l_n).
        mu, lower = unpack(p)
        lx, ly, s = lower[:-1, :-1], lower[-1, :-1], lower[-1, -1]
        w = jax.scipy.linalg.solve_triangular(lx, (x - mu[:-1]).T, lower=True)
        log_x = -0.5 * jnp.sum(w ** 2) - x.shape[0] * jnp.sum(jnp.log(jnp.diag(lx)))
        mean = mu[-1] + ly @ w
        log_y = jnp.sum(log_ndtr((c - mean[censored]) / s)) + jnp.sum(jnorm.logpdf(y, mean[~censored], s))
        return -(log_x + log_y + jnp.sum(jacobian * p["l"]))

    init = {"mu": jnp.asarray(obs.mean(axis=1)), "l": jnp.zeros(n), "off": jnp.zeros(len(rows))}
    init_kernel, sample_kernel = hmc(potential_fn=potential, algo="NUTS")

    @jax.jit
    def iterations(state):
        """`draws` NUTS iterations from `state` (adapting while the state's
        iteration count is within its warm-up): the last state and the draws."""
        def body(state, _):
            state = sample_kernel(state)
            return state, state.z
        return jax.lax.scan(body, state, None, length=draws)

    mus, covs, cpu = [], [], 0.0
    for chain in range(CHAINS + 1):  # the first compiles and is not counted
        state = init_kernel(init, num_warmup=draws, rng_key=jax.random.PRNGKey(seed + chain))
        state, _ = jax.block_until_ready(iterations(state))
        start = time.process_time()
        _, samples = jax.block_until_ready(iterations(state))
        if chain == 0:
            continue
        cpu += time.process_time() - start
        mu, lower = jax.vmap(unpack)(samples)
        mus.append(np.asarray(mu))
        covs.append(np.asarray(lower @ jnp.swapaxes(lower, -1, -2)))
    return np.array(mus), np.array(covs), cpu


def largest_z(first, second):
    """The largest |difference| of two sets' posterior means of the same
    quantities, in units of its Monte Carlo standard error."""
    return max(abs(float(first[k].mean() - second[k].mean())) /
               float(np.hypot(az.mcse(first[k], method="mean"), az.mcse(second[k], method="mean")))
               for k in first)


def nuts_peer(quick):
    lengths = dict.fromkeys(SETTINGS, QUICK_PEER_LENGTHS if quick else PEER_LENGTHS)
    draws = QUICK_NUTS_DRAWS if quick else NUTS_DRAWS
    problems = [(f"n = 2, {s:.0%}", data_set(2, (None, s))) for s in PEER_SHARES]
    problems.append(("n = 5, 90 %", data_set(5, (None,) * 4 + (0.9,), rho=0.5)))
    rows = []
    for k, (label, data) in enumerate(problems):
        row = measure_settings(data, lengths, 500 + 10 * k, peer_quantities)
        mus, covs, cpu = nuts_chains(data, draws, 1000 + 10 * k)
        nuts = peer_quantities(mus, covs)
        ess, name = slowest_ess(nuts)
        row["nuts"] = {"ess_per_s": ess / cpu, "slowest": name, "ess_per_draw": ess / (mus.shape[0] * mus.shape[1]),
                       "largest_z": largest_z(nuts, peer_quantities(*run_chains(data, "on", lengths["on"], 700)[:2]))}
        rows.append(dict(row, label=label))
    print("\n3. The NUTS peer: ESS per CPU second of sampling, slowest of mu_y, log sigma_y and rho")
    print(" | ".join(("data", "auto", "on", "off", "NUTS", "auto / NUTS", "on / NUTS", "off / NUTS",
                      "slowest (auto)", "slowest (NUTS)", "largest |z|, NUTS vs on")))
    for r in rows:
        nuts = r["nuts"]["ess_per_s"]
        print(" | ".join([r["label"]] + [f"{r[s]['ess_per_s']:.4g}" for s in ("auto", "on", "off")] +
                         [f"{nuts:.4g}"] + [f"{r[s]['ess_per_s'] / nuts:.2f}" for s in ("auto", "on", "off")] +
                         [r["auto"]["slowest"], r["nuts"]["slowest"], f"{r['nuts']['largest_z']:.2f}"]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter chains (smoke test)")
    parser.add_argument("--nuts", action="store_true", help="also run the NUTS peer (numpyro, jax)")
    parser.add_argument("--only-nuts", action="store_true", help="run the NUTS peer alone")
    parser.add_argument("--only-costs", action="store_true", help="run the cost of a sweep (table 2) alone")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.2f}")
    figures = {}
    if args.only_costs:
        figures = {"costs": sweep_costs(args.quick)}
    elif not args.only_nuts:
        figures = {"table": ess_table(QUICK_LENGTHS if args.quick else LENGTHS), "costs": sweep_costs(args.quick)}
    if args.nuts or args.only_nuts:
        figures["nuts"] = nuts_peer(args.quick)
    print(f"\nload average at end: {os.getloadavg()[0]:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
