"""Soak test: one very long chain, then many fits on one object.

    python bench/soak.py                  # 10**6 sweeps, then 1000 fits (a few minutes)
    python bench/soak.py --quick          # 10**5 sweeps, 200 fits
    python bench/soak.py --json out.json  # also write the figures to out.json

Part 1 fits n = 3 variables (T = 50 time periods, a few values missing or
censored) with a chain of 10**6 sweeps (burn-in 1000) and reports the time
per sweep and the process's peak resident memory against the bytes of the
kept samples the call returns.

Part 2 runs 1000 fits on one PyDREL object (n = 3, T = 40, chain 600 with
burn-in 100), alternating sample and sample_and_forecast, and after each fit
forecasts, draws a climatology, evaluates densities and reads the kept
samples back; every tenth iteration also makes calls that are refused (an
illegal flag, a variable that never varies, a read-only argument), so that
the error paths are soaked too. The resident set size is printed after every
100 fits. Memory is steady when it stops growing after the first hundred
fits: the run reports the growth from fit 100 to the last fit and fails
(exit status 1) when it exceeds --max-growth-mb (default 2 MB).

The models are built with verbose=False, so only the script's own figures
are printed.
OMP_NUM_THREADS is set to 1 unless already set.
"""

import argparse
import ctypes
import json
import os
import resource
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from drelmodel.pydrel import PyDREL  # noqa: E402

OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED = 1, 2, 3, 4
MB = 1024.0 * 1024.0


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def rss_mb():
    return status_kb("VmRSS") / 1024.0


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def data(n, t, seed):
    """Correlated data with a few missing, left- and right-censored values."""
    rng = np.random.default_rng(seed)
    idx = np.arange(n)
    cov = 0.6 ** np.abs(idx[:, None] - idx[None, :])
    obs = np.ascontiguousarray(rng.multivariate_normal(np.zeros(n), cov, size=t).T)
    cm = np.ones((n, t), np.int32)
    cm[obs < -1.5] = LEFTCENSORED
    cm[obs > 1.5] = RIGHTCENSORED
    cm[0, ::7] = MISSING
    left, right = np.full(n, -1.5), np.full(n, 1.5)
    obs = np.where(cm == LEFTCENSORED, -1.5, np.where(cm == RIGHTCENSORED, 1.5, obs))
    obs[cm == MISSING] = np.nan
    return obs, cm, left, right


def long_chain(sweeps, burn_in=1000, n=3, t=50):
    obs, cm, left, right = data(n, t, seed=1)
    before = peak_mb()
    model = PyDREL(n, burn_in, sweeps, 12345, verbose=False)
    start = time.perf_counter()
    mu, cov = model.sample(obs, cm, left, right)
    seconds = time.perf_counter() - start
    cov = np.asarray(cov)
    kept = sweeps - burn_in
    assert mu.shape == (kept, n) and cov.shape == (kept, n * (n + 1) // 2)
    assert np.isfinite(mu).all() and np.isfinite(cov).all()
    result_mb = (mu.nbytes + cov.nbytes) / MB
    figures = {
        "sweeps": sweeps,
        "burn_in": burn_in,
        "n": n,
        "T": t,
        "seconds": seconds,
        "us_per_sweep": seconds / sweeps * 1e6,
        "peak_rss_mb_before": before,
        "peak_rss_mb_after": peak_mb(),
        "rss_mb_after": rss_mb(),
        "result_arrays_mb": result_mb,
        "posterior_mean_mu": mu.mean(axis=0).tolist(),
    }
    figures["peak_increase_mb"] = figures["peak_rss_mb_after"] - before
    figures["peak_increase_over_results"] = figures["peak_increase_mb"] / result_mb
    del model, mu, cov
    figures["rss_mb_after_release"] = rss_mb()
    # What the allocator keeps for reuse, as opposed to memory still in use.
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        figures["rss_mb_after_malloc_trim"] = rss_mb()
    except (OSError, AttributeError):
        figures["rss_mb_after_malloc_trim"] = None
    return figures


def refused_calls(model, obs, cm, left, right, x, pcm):
    """Calls that must raise; returns how many did."""
    bad_cm = cm.copy()
    bad_cm[1, 3] = 9
    flat = np.nan_to_num(obs)
    flat[2] = 0.25
    flat_cm = np.ones_like(cm)
    frozen = x.copy()
    frozen.flags.writeable = False
    calls = [
        lambda: model.sample(obs, bad_cm, left, right),
        lambda: model.sample(flat, flat_cm, left, right),
        lambda: model.sample_and_forecast(obs, cm, x, np.array([1, 7, 1], np.int32), left, right),
        lambda: model.forecast(frozen, pcm, left, right),
        lambda: model.calc_densities(np.nan_to_num(obs), np.array([1, 3, 1], np.int32), left, right, 0),
        lambda: model.calc_densities(np.nan_to_num(obs), np.ones(3, np.int32), left, right, 3),
        lambda: model.set_samples(np.zeros((2, 3)), np.zeros((2, 6))),
    ]
    raised = 0
    for call in calls:
        try:
            call()
        except (ValueError, RuntimeError, IndexError, TypeError):
            raised += 1
    return raised


def many_fits(fits, report_every=100, n=3, t=40, burn_in=100, chain_length=600):
    obs, cm, left, right = data(n, t, seed=2)
    cases = np.nan_to_num(data(n, 25, seed=3)[0])
    x, pcm = np.array([0.3, 0.0, -0.2]), np.array([OBSERVED, MISSING, OBSERVED], np.int32)
    flags = np.ones(n, np.int32)
    rows = []
    refused = 0
    start = time.perf_counter()
    model = PyDREL(n, burn_in, chain_length, 7, verbose=False)
    baseline = rss_mb()
    for i in range(1, fits + 1):
        if i % 2:
            mu, cov = model.sample(obs, cm, left, right)
        else:
            mu, cov, _ = model.sample_and_forecast(obs, cm, x, pcm, left, right)
        model.forecast(x, pcm, left, right)
        model.gen_climatology()
        model.calc_densities(cases, flags, left, right, i % n)
        kept_mu, kept_cov = model.get_samples()
        assert np.array_equal(kept_mu, mu) and np.array_equal(kept_cov, np.asarray(cov))
        if i % 10 == 0:
            model.set_samples(kept_mu, kept_cov)
            refused += refused_calls(model, obs, cm, left, right, x, pcm)
        del mu, cov, kept_mu, kept_cov
        if i % report_every == 0:
            rows.append({"fits": i, "rss_mb": rss_mb(), "peak_rss_mb": peak_mb(),
                         "seconds": time.perf_counter() - start})
    expected_refusals = 7 * (fits // 10)
    assert refused == expected_refusals, (refused, expected_refusals)
    return {"fits": fits, "n": n, "T": t, "burn_in": burn_in, "chain_length": chain_length,
            "rss_mb_before_first_fit": baseline, "rows": rows, "refused_calls": refused,
            "growth_mb_after_first_report": rows[-1]["rss_mb"] - rows[0]["rss_mb"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sweeps", type=int, default=10**6)
    parser.add_argument("--fits", type=int, default=1000)
    parser.add_argument("--quick", action="store_true", help="10**5 sweeps and 200 fits")
    parser.add_argument("--max-growth-mb", type=float, default=2.0)
    parser.add_argument("--json", metavar="PATH")
    args = parser.parse_args()
    if args.quick:
        args.sweeps, args.fits = 10**5, 200

    print(f"OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}  load average {os.getloadavg()[0]:.2f}")
    chain = long_chain(args.sweeps)
    print(f"\n1. one chain of {chain['sweeps']} sweeps (n = {chain['n']}, T = {chain['T']}, "
          f"burn-in {chain['burn_in']})")
    print(f"   time                 {chain['seconds']:8.2f} s   ({chain['us_per_sweep']:.2f} us per sweep)")
    print(f"   peak RSS             {chain['peak_rss_mb_after']:8.1f} MB  (before the fit: "
          f"{chain['peak_rss_mb_before']:.1f} MB)")
    print(f"   peak increase        {chain['peak_increase_mb']:8.1f} MB  = "
          f"{chain['peak_increase_over_results']:.2f} x the returned arrays ({chain['result_arrays_mb']:.1f} MB)")
    print(f"   RSS after the fit    {chain['rss_mb_after']:8.1f} MB; after releasing model and results: "
          f"{chain['rss_mb_after_release']:.1f} MB", end="")
    trimmed = chain["rss_mb_after_malloc_trim"]
    print(f", after malloc_trim: {trimmed:.1f} MB" if trimmed is not None else "")

    soak = many_fits(args.fits)
    print(f"\n2. {soak['fits']} fits on one object (n = {soak['n']}, T = {soak['T']}, chain {soak['chain_length']}, "
          f"burn-in {soak['burn_in']}), each followed by forecast, climatology, densities and get_samples; "
          f"{soak['refused_calls']} refused calls on the way")
    print(f"   RSS before the first fit {soak['rss_mb_before_first_fit']:.1f} MB")
    print("   fits    RSS MB   peak MB   elapsed s")
    for row in soak["rows"]:
        print(f"   {row['fits']:5d}  {row['rss_mb']:8.1f}  {row['peak_rss_mb']:8.1f}  {row['seconds']:9.1f}")
    growth = soak["growth_mb_after_first_report"]
    steady = growth <= args.max_growth_mb
    print(f"   growth from fit {soak['rows'][0]['fits']} to fit {soak['rows'][-1]['fits']}: {growth:+.2f} MB "
          f"({'steady' if steady else 'GROWING'}; limit {args.max_growth_mb} MB)")
    print(f"\npeak RSS of the run {peak_mb():.1f} MB")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"chain": chain, "soak": soak, "steady": steady, "peak_rss_mb": peak_mb()}, f, indent=2)
    return 0 if steady else 1


if __name__ == "__main__":
    sys.exit(main())
