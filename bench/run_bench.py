#!/usr/bin/env python3
"""Benchmark of drelmodel's Gibbs sampler.

One run measures, on the same data for every engine:

* microseconds per sweep of ``PyDREL.sample`` at (n, T) = (4, 50), (8, 200),
  (30, 500), with 20% of the values of two variables missing, for both ways
  of drawing the covariance (``wishart="normals"``, the default, and
  ``wishart="bartlett"``);
* the floor: the time to draw the sweep's standard normals with
  std::mt19937 + std::normal_distribution<double> (bench/floor.cpp, compiled
  on the fly with g++);
* statsmodels' BayesGaussMI on the same data, per Gibbs update;
* nanoseconds per kept sample of ``forecast`` and per case and kept sample of
  ``calc_densities`` at n = 4;
* a scaling table of the sweep time over n and T for both covariance draws,
  with the implied exponent in n;
* the peak memory of a fit relative to its kept samples and result arrays;
* what the progress and interrupt checks cost a sweep at (4, 50)
  (bench/monitor_cost.cpp, built on the fly with the core's sources).

Usage: python bench/run_bench.py [--quick] [--json PATH]

Timings are CPU time of the process, the best of k repetitions: the machine
may be shared with other jobs, CPU time leaves out the time slices they get,
and the minimum is the figure least disturbed by them. The repetitions are
taken in rounds (each round measures every configuration once), so that a
disturbance lasting a few seconds spoils one round of each figure rather than
every repetition of one. Every engine runs on one thread, so on an idle
machine CPU time and wall time agree.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One thread per engine, unless the caller says otherwise: the floor runs on
# one core, the machine has few, and OpenBLAS's or OpenMP's thread teams on
# the small matrices here only add noise when other jobs share the cores.
# Must be set before NumPy and the extension module load their runtimes.
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
for _var in THREAD_VARS:
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

from drelmodel.pydrel import PyDREL  # noqa: E402

HERE = Path(__file__).resolve().parent
OBSERVED = 1
MISSING = 3
DATA_SEED = 20240517          # fixed seed of every data set
CHAIN_SEED = 7                # seed handed to the sampler and to statsmodels
MISSING_FRACTION = 0.2        # of the values of each of the first two variables
MAIN_CONFIGS = [(4, 50), (8, 200), (30, 500)]
SCALING_N = [2, 4, 8, 16, 32]
SCALING_T = [50, 500, 5000]
WISHART_DRAWS = ["normals", "bartlett"]

# Goals of the ratios.
GOALS = {
    "sweep_over_floor": {(4, 50): 1.25, (8, 200): 1.25, (30, 500): 1.5},          # at most
    "statsmodels_over_sweep": {(4, 50): 25.0, (8, 200): 3.0, (30, 500): 1.8},     # at least
    "normals_over_bartlett": {(4, 50): 3.0, (8, 200): 4.0, (30, 500): 4.0},       # at least
    "statsmodels_over_bartlett": {(4, 50): 150.0, (8, 200): 25.0, (30, 500): 10.0},  # at least
    "forecast_ns_per_kept": 400.0,                                                  # at most
    "densities_ns_per_case_and_kept": 40.0,                                         # at most
    "memory_ratio": 1.5,                                                            # at most
    "checks_percent_of_sweep": 1.0,                                                 # at most
}



# --------------------------------------------------------------------------
# helpers


def timed(fn):
    """(CPU seconds of the process, wall seconds, result) of one call of fn,
    with the cyclic garbage collector off."""
    gc.collect()
    gc.disable()
    try:
        wall0 = time.perf_counter()
        cpu0 = time.process_time()
        result = fn()
        cpu = time.process_time() - cpu0
        wall = time.perf_counter() - wall0
    finally:
        gc.enable()
    return cpu, wall, result


class Best:
    """Running minima of named timings."""

    def __init__(self):
        self.v = {}

    def add(self, **kw):
        for key, val in kw.items():
            self.v[key] = min(self.v.get(key, math.inf), val)

    def __getitem__(self, key):
        return self.v[key]


def correlated_normal(n, size, rng):
    """size draws of an n-variate normal: means 0..n-1, unit variances,
    correlation 0.6^|i-j|; shape (size, n)."""
    idx = np.arange(n)
    cov = 0.6 ** np.abs(idx[:, None] - idx[None, :])
    return rng.multivariate_normal(np.arange(n, dtype=float), cov, size=size)


def make_data(n, T, seed=DATA_SEED):
    """Data of n variables over T time periods with 20% of the values of
    variables 0 and 1 flagged MISSING, the rest OBSERVED.

    Returns obs (n, T) float64 with 0.0 at missing entries, cm (n, T) int32,
    the thresholds, and X_nan (T, n) with NaN at the missing entries (the
    layout statsmodels takes)."""
    rng = np.random.default_rng([seed, n, T])
    X = correlated_normal(n, T, rng)
    cm = np.full((n, T), OBSERVED, dtype=np.int32)
    n_miss = int(round(MISSING_FRACTION * T))
    for v in range(min(2, n)):
        cm[v, rng.choice(T, size=n_miss, replace=False)] = MISSING
    obs = np.ascontiguousarray(X.T)
    obs[cm == MISSING] = 0.0
    X_nan = X.copy()
    X_nan[(cm == MISSING).T] = np.nan
    return dict(n=n, T=T, obs=obs, cm=cm, left=np.full(n, -1e10), right=np.full(n, 1e10),
                X_nan=X_nan, n_missing=int((cm == MISSING).sum()))


def normals_per_sweep(n, T, n_missing, wishart="normals"):
    """Standard normals one sweep draws: for the covariance n*(T-1) with the
    default draw (T-1 degrees of freedom), n*(n-1)/2 with the Bartlett draw
    (which also draws n chi-square variates, not counted here); then the
    mean (n) and one per missing value."""
    covariance = n * (T - 1) if wishart == "normals" else n * (n - 1) // 2
    return covariance + n + n_missing


def fmt(x, digits=3):
    if x is None or (isinstance(x, float) and not math.isfinite(x)):
        return "-"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.{digits - 1}f}" if abs(x) >= 1 else f"{x:.{digits}f}"


def verdict(value, bound, at_most):
    ok = value <= bound if at_most else value >= bound
    return f"{'<=' if at_most else '>='} {bound:g}  {'met' if ok else 'MISSED'}"


def print_table(headers, rows):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    print("  ".join(str(h).rjust(w) for h, w in zip(headers, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))


def loadavg():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


# --------------------------------------------------------------------------
# the floor


class Floor:
    """Builds bench/floor.cpp into a temporary directory and keeps the best
    ns per normal over every run.

    Two builds are measured: -O2, and the flags of the extension module's
    native build (CMake's Release type, -O3, with DREL_NATIVE=ON:
    -march=native -ffp-contract=off). The second draws normals markedly
    faster, so the ratio against it is the stricter one; the goals are
    checked against both."""

    FLAGS = {"O2": ["-O2"], "native": ["-O3", "-march=native", "-ffp-contract=off"]}

    def __init__(self, n, reps):
        gxx = shutil.which("g++")
        if gxx is None:
            sys.exit("g++ not found: it is needed to build bench/floor.cpp")
        self.n, self.reps = n, reps
        self._dir = tempfile.TemporaryDirectory(prefix="drel-floor-")
        self.exe = {}
        for level, flags in self.FLAGS.items():
            exe = os.path.join(self._dir.name, "floor-" + level)
            subprocess.run([gxx, *flags, "-std=c++17", str(HERE / "floor.cpp"), "-o", exe],
                           check=True)
            self.exe[level] = exe
        self.best = Best()
        self.runs = 0

    def round(self):
        for level, exe in self.exe.items():
            out = subprocess.run([exe, str(self.n), str(self.reps)], check=True,
                                 capture_output=True, text=True).stdout.split()
            self.best.add(**{level: float(out[1]), level + "_wall": float(out[3])})
        self.runs += 1

    def ns(self, level="O2"):
        return self.best[level]

    def close(self):
        self._dir.cleanup()


class MonitorCost:
    """Builds bench/monitor_cost.cpp with the core's sources and the
    package's flags, and keeps the best CPU time of a (4, 50) chain of
    `sweeps` sweeps without and with a host taking the progress reports,
    each round running both PAIRS_PER_ROUND times: the cost is a fraction of
    a per cent, below the noise of a few timings."""

    PAIRS_PER_ROUND = 4

    def __init__(self, sweeps):
        gxx = shutil.which("g++")
        if gxx is None:
            sys.exit("g++ not found: it is needed to build bench/monitor_cost.cpp")
        core = HERE.parent / "drelmodel"
        eigen = subprocess.run(["pkg-config", "--cflags-only-I", "eigen3"], capture_output=True,
                               text=True).stdout.split() or ["-I/usr/include/eigen3"]
        self._dir = tempfile.TemporaryDirectory(prefix="drel-monitor-")
        self.exe = os.path.join(self._dir.name, "monitor_cost")
        subprocess.run([gxx, *Floor.FLAGS["native"], "-std=c++17", f"-I{core}", *eigen,
                        str(HERE / "monitor_cost.cpp"), *map(str, sorted(core.glob("*.cpp"))),
                        "-o", self.exe], check=True)
        self.sweeps = sweeps
        self.best = Best()

    def round(self):
        out = subprocess.run([self.exe, str(self.sweeps), str(self.PAIRS_PER_ROUND)], check=True,
                             capture_output=True, text=True).stdout.split()
        self.best.add(without=float(out[1]), watched=float(out[3]))
        self.reports = int(out[5])

    def result(self):
        b = self.best
        return dict(sweeps=self.sweeps, without_s=b["without"], with_s=b["watched"],
                    reports_per_call=self.reports,
                    percent_of_sweep=(b["watched"] - b["without"]) / b["without"] * 100)

    def close(self):
        self._dir.cleanup()


# --------------------------------------------------------------------------
# drelmodel


def time_sample(d, chain_length, wishart):
    """(CPU, wall) seconds of one sample() call with burn-in 0 (every sweep
    kept); the model is constructed outside the timed region."""
    model = PyDREL(d["n"], 0, chain_length, CHAIN_SEED, wishart=wishart, verbose=False)
    cpu, wall, _ = timed(lambda: model.sample(d["obs"], d["cm"], d["left"], d["right"]))
    del model
    return cpu, wall


class DrelSweep:
    """Microseconds per sweep of sample() as the slope between two chain
    lengths.

    The long chain L2 is sized from a 20-sweep probe to take about target_s;
    the short one is L1 = L2 / 4. Each round times one call of each length
    and one call of a single sweep; with t1, t2 the best times over the
    rounds, (t2 - t1) / (L2 - L1) is the time per sweep without the fixed
    cost of a call (argument checks, copying the data in, the initial fill,
    allocating the results). Given `lengths` (L1, L2), no probe is run: so
    that two builds are timed on chains of the same lengths."""

    def __init__(self, d, target_s, wishart, lengths=None):
        self.d, self.wishart = d, wishart
        if lengths is None:
            est = min(time_sample(d, 20, wishart)[0] for _ in range(2)) / 20
            L2 = max(40, int(target_s / est))
            lengths = (max(10, L2 // 4), L2)
        self.L1, self.L2 = lengths
        self.best = Best()

    def round(self):
        c1, w1 = time_sample(self.d, self.L1, self.wishart)
        c2, w2 = time_sample(self.d, self.L2, self.wishart)
        c0, _ = time_sample(self.d, 1, self.wishart)
        self.best.add(c1=c1, w1=w1, c2=c2, w2=w2, c0=c0)

    def result(self):
        b, L1, L2 = self.best, self.L1, self.L2
        return dict(us_per_sweep=(b["c2"] - b["c1"]) / (L2 - L1) * 1e6,
                    wall_us_per_sweep=(b["w2"] - b["w1"]) / (L2 - L1) * 1e6,
                    us_per_sweep_long_chain=b["c2"] / L2 * 1e6,
                    one_sweep_call_us=b["c0"] * 1e6,
                    L1=L1, L2=L2, t1_cpu_s=b["c1"], t2_cpu_s=b["c2"],
                    t1_wall_s=b["w1"], t2_wall_s=b["w2"])


# --------------------------------------------------------------------------
# statsmodels


class StatsmodelsSweep:
    """Microseconds per BayesGaussMI.update() (one Gibbs sweep: missing
    values, mean, covariance) on the same data; each round times M updates,
    M sized for about target_s, after 5 untimed warm-up updates."""

    def __init__(self, d, target_s):
        from statsmodels.imputation.bayes_mi import BayesGaussMI

        n = d["n"]
        self.mi = BayesGaussMI(d["X_nan"].copy(), cov_prior=np.eye(n), cov_prior_df=n + 2,
                               rng=np.random.default_rng(CHAIN_SEED))
        for _ in range(5):
            self.mi.update()
        probe = 10
        est = min(timed(self._run(probe))[0] for _ in range(2)) / probe
        self.M = max(10, int(target_s / est))
        self.best = Best()

    def _run(self, m):
        def run():
            for _ in range(m):
                self.mi.update()
        return run

    def round(self):
        cpu, wall, _ = timed(self._run(self.M))
        self.best.add(cpu=cpu, wall=wall)

    def result(self):
        return dict(us_per_sweep=self.best["cpu"] / self.M * 1e6,
                    wall_us_per_sweep=self.best["wall"] / self.M * 1e6, updates=self.M)


# --------------------------------------------------------------------------
# forecast and densities


def fitted(d, kept):
    model = PyDREL(d["n"], 0, kept, CHAIN_SEED, verbose=False)
    model.sample(d["obs"], d["cm"], d["left"], d["right"])
    return model


class ForecastTime:
    """ns per kept sample of forecast(): a model fitted with burn-in 0 and
    `kept` sweeps; one case with the last variable MISSING and the others
    observed (a fully observed column of the data). forecast() runs one
    imputation sweep per kept sample and returns `kept` samples; the best
    call time is divided by kept."""

    def __init__(self, d, kept):
        n = self.n = d["n"]
        self.d, self.kept = d, kept
        self.model = fitted(d, kept)
        col = int(np.flatnonzero((d["cm"] == OBSERVED).all(axis=0))[0])
        self.predictors = np.ascontiguousarray(d["obs"][:, col])
        self.predictors[n - 1] = 0.0
        self.pcm = np.full(n, OBSERVED, dtype=np.int32)
        self.pcm[n - 1] = MISSING
        self.best = Best()

    def round(self):
        d = self.d
        cpu, wall, out = timed(lambda: self.model.forecast(self.predictors, self.pcm,
                                                           d["left"], d["right"]))
        assert out.shape == (self.kept, self.n)
        self.best.add(cpu=cpu, wall=wall)

    def result(self):
        return dict(ns_per_kept=self.best["cpu"] / self.kept * 1e9,
                    wall_ns_per_kept=self.best["wall"] / self.kept * 1e9, kept=self.kept)


class DensityTime:
    """ns per case and kept sample of calc_densities(): a model fitted with
    burn-in 0 and `kept` sweeps; `cases` fully observed cases, a fresh draw
    from the data's distribution; log densities of the last variable given
    the others. The best call time is divided by cases * kept."""

    def __init__(self, d, kept, cases):
        n = self.n = d["n"]
        self.d, self.kept, self.cases = d, kept, cases
        self.model = fitted(d, kept)
        rng = np.random.default_rng([DATA_SEED, 99])
        self.obs = np.ascontiguousarray(correlated_normal(n, cases, rng).T)
        self.flags = np.full(n, OBSERVED, dtype=np.int32)
        self.best = Best()

    def round(self):
        d = self.d
        cpu, wall, out = timed(lambda: self.model.calc_densities(
            self.obs, self.flags, d["left"], d["right"], self.n - 1))
        assert out.shape == (self.cases,) and np.isfinite(out).all()
        self.best.add(cpu=cpu, wall=wall)

    def result(self):
        per = self.cases * self.kept
        return dict(ns_per_case_and_kept=self.best["cpu"] / per * 1e9,
                    wall_ns_per_case_and_kept=self.best["wall"] / per * 1e9,
                    kept=self.kept, cases=self.cases)


# --------------------------------------------------------------------------
# memory

_MEMORY_CHILD = r"""
import json, os, resource, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from drelmodel.pydrel import PyDREL
from run_bench import make_data, CHAIN_SEED

n, T, kept = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
d = make_data(n, T)

def vm(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return None

tiny = PyDREL(n, 0, 20, CHAIN_SEED, verbose=False)
tiny.sample(d["obs"], d["cm"], d["left"], d["right"])
del tiny
base_maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
base_rss = vm("VmRSS")
try:   # reset the kernel's high-water mark to the current RSS (a cross-check)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    hwm_reset = True
except OSError:
    hwm_reset = False

model = PyDREL(n, 0, kept, CHAIN_SEED, verbose=False)
mu, cov = model.sample(d["obs"], d["cm"], d["left"], d["right"])
cov = np.asarray(cov)
peak_maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
peak_hwm = vm("VmHWM")
print("RESULT " + json.dumps(dict(
    base_maxrss=base_maxrss, base_rss=base_rss, peak_maxrss=peak_maxrss,
    peak_hwm=peak_hwm if hwm_reset else None,
    result_bytes=int(mu.nbytes + cov.nbytes))), flush=True)
"""


def memory_ratio(n, T, kept):
    """Peak RSS increase of one fit, in a fresh process, over the bytes of its
    kept samples (kept * (n*n + n) doubles: a full covariance matrix and a mean
    vector per sample) plus its result arrays (mu and cov).

    The child is started through /bin/sh, which forks it: a process exec'd
    straight from this one would inherit this process's high-water mark in
    ru_maxrss, and this process is large by then. It runs in bench/, so that
    the source tree's drelmodel/ (which holds no compiled module) cannot
    shadow the installed package."""
    proc = subprocess.run(
        ["/bin/sh", "-c", '"$0" "$@"; exit $?', sys.executable, "-c", _MEMORY_CHILD,
         str(HERE), str(n), str(T), str(kept)],
        capture_output=True, text=True, check=True, cwd=str(HERE))
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")][-1]
    r = json.loads(line[len("RESULT "):])
    payload = kept * (n * n + n) * 8 + r["result_bytes"]
    increase = r["peak_maxrss"] - r["base_maxrss"]
    out = dict(n=n, T=T, kept=kept, payload_bytes=payload, rss_increase_bytes=increase,
               ratio=increase / payload, **r)
    if r["peak_hwm"] is not None:
        out["ratio_hwm_check"] = (r["peak_hwm"] - r["base_rss"]) / payload
    return out


def scaling_table(scale, wishart):
    """(headers, rows) of the scaling table of one covariance draw; adds the
    exponent in n to each cell after the first of its column."""
    headers = ["n"]
    for T in SCALING_T:
        headers += [f"T={T} us", "exp", "/nat.floor"]
    rows = []
    for i, n in enumerate(SCALING_N):
        row = [n]
        for T in SCALING_T:
            cell = scale[(wishart, n, T)]
            if i > 0:
                prev = scale[(wishart, SCALING_N[i - 1], T)]
                cell["exponent_from_prev_n"] = (math.log(cell["us_per_sweep"] / prev["us_per_sweep"])
                                                / math.log(n / SCALING_N[i - 1]))
            row += [fmt(cell["us_per_sweep"]), fmt(cell.get("exponent_from_prev_n")),
                    fmt(cell["us_per_sweep"] / cell["floor_native_us"])]
        rows.append(row)
    return headers, rows


# --------------------------------------------------------------------------
# main


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="fewer repetitions and shorter chains (smoke test)")
    ap.add_argument("--json", metavar="PATH", help="write every figure to PATH as JSON")
    args = ap.parse_args(argv)

    if args.quick:
        k, k_scale, target_main, target_scale, target_sm = 2, 1, 0.1, 0.02, 0.05
        floor_n, floor_reps = 1_000_000, 3
        fc_kept, dens_kept, dens_cases, mem_kept = 20_000, 500, 1000, 20_000
        monitor_sweeps = 20_000
    else:
        k, k_scale, target_main, target_scale, target_sm = 5, 3, 1.0, 0.3, 0.3
        floor_n, floor_reps = 2_000_000, 5
        fc_kept, dens_kept, dens_cases, mem_kept = 100_000, 5000, 1000, 20_000
        monitor_sweeps = 50_000

    t_start = time.perf_counter()
    import statsmodels
    results = dict(quick=args.quick, k=k, k_scale=k_scale, machine=dict(
        python=platform.python_version(), numpy=np.__version__,
        statsmodels=statsmodels.__version__, cpus=os.cpu_count(),
        threads={v: os.environ.get(v) for v in THREAD_VARS}, platform=platform.platform(),
        load_average_at_start=os.getloadavg()))

    print(f"drelmodel benchmark{' (quick)' if args.quick else ''}: CPU time, best of {k} "
          f"rounds unless noted; {os.cpu_count()} CPUs, Python {platform.python_version()}, "
          f"NumPy {np.__version__}, statsmodels {statsmodels.__version__}")
    print("threads: " + ", ".join(f"{v}={os.environ.get(v)}" for v in THREAD_VARS)
          + f"; load average at start: {loadavg()}")

    floor = Floor(floor_n, floor_reps)
    monitor = MonitorCost(monitor_sweeps)
    try:
        # ---- measurements of the main table, forecast and densities, in rounds
        data = {cfg: make_data(*cfg) for cfg in MAIN_CONFIGS}
        drel = {(cfg, w): DrelSweep(data[cfg], target_main, w)
                for cfg in MAIN_CONFIGS for w in WISHART_DRAWS}
        sm = {cfg: StatsmodelsSweep(data[cfg], target_sm) for cfg in MAIN_CONFIGS}
        fc = ForecastTime(data[(4, 50)], fc_kept)
        dn = DensityTime(data[(4, 50)], dens_kept, dens_cases)
        for _ in range(k):
            floor.round()
            for cfg in MAIN_CONFIGS:
                for w in WISHART_DRAWS:
                    drel[(cfg, w)].round()
                sm[cfg].round()
            fc.round()
            dn.round()
            monitor.round()
        floor.round()
        floor_ns, floor_nat_ns = floor.ns("O2"), floor.ns("native")

        main_rows = []
        for (n, T) in MAIN_CONFIGS:
            d, st = data[(n, T)], sm[(n, T)].result()
            normals_us = drel[((n, T), "normals")].result()["us_per_sweep"]
            for w in WISHART_DRAWS:
                dr = drel[((n, T), w)].result()
                normals = normals_per_sweep(n, T, d["n_missing"], w)
                main_rows.append(dict(
                    n=n, T=T, wishart=w, n_missing=d["n_missing"], normals=normals, drel=dr,
                    statsmodels=st, floor_us=normals * floor_ns / 1e3,
                    sweep_over_floor=dr["us_per_sweep"] / (normals * floor_ns / 1e3),
                    sweep_over_floor_native=dr["us_per_sweep"] / (normals * floor_nat_ns / 1e3),
                    statsmodels_over_sweep=st["us_per_sweep"] / dr["us_per_sweep"],
                    normals_over_sweep=normals_us / dr["us_per_sweep"]))
        fcr, dnr, mcr = fc.result(), dn.result(), monitor.result()
        results.update(floor_ns_per_normal=floor_ns, floor_native_ns_per_normal=floor_nat_ns,
                       floor_wall_ns_per_normal=floor.ns("O2_wall"),
                       floor_native_wall_ns_per_normal=floor.ns("native_wall"),
                       main=main_rows, forecast=fcr, densities=dnr, checks=mcr)

        print(f"\nFloor: {floor_ns:.2f} ns per standard normal (std::mt19937 + "
              f"std::normal_distribution<double>, g++ -O2; best of {floor.runs} x {floor_reps} "
              f"x {floor_n} draws; wall time {floor.ns('O2_wall'):.2f} ns)\n"
              f"       built like the native build (-O3 -march=native -ffp-contract=off): "
              f"{floor_nat_ns:.2f} ns (column 'vs native')")
        print("\n1. One sweep of the chain (sample(), burn-in 0; us = microseconds)")
        print_table(
            ["n", "T", "wishart", "missing", "normals", "floor us", "drel us", "long-chain us",
             "(wall us)", "1-sweep call us", "statsm. us", "sweep/floor", "vs native",
             "statsm./sweep", "normals/sweep"],
            [[r["n"], r["T"], r["wishart"], r["n_missing"], r["normals"], fmt(r["floor_us"]),
              fmt(r["drel"]["us_per_sweep"]), fmt(r["drel"]["us_per_sweep_long_chain"]),
              fmt(r["drel"]["wall_us_per_sweep"]), fmt(r["drel"]["one_sweep_call_us"]),
              fmt(r["statsmodels"]["us_per_sweep"]), fmt(r["sweep_over_floor"]),
              fmt(r["sweep_over_floor_native"]), fmt(r["statsmodels_over_sweep"]),
              fmt(r["normals_over_sweep"])]
             for r in main_rows])
        print("   drel us = slope between chains of L1 and L2 = 4*L1 sweeps "
              f"(L2 sized for ~{target_main:g} s: "
              + ", ".join(f"{r['drel']['L2']}" for r in main_rows)
              + "); long-chain us = t(L2)/L2;\n   (wall us) = the slope in wall time; "
              "1-sweep call us = a whole sample() call of one sweep;\n   normals/sweep = the "
              "default draw's sweep over this row's; bartlett rows draw n chi-square variates "
              "besides their normals")

        print("\n2. Forecasting and densities at n = 4 (fit on the (4, 50) data, burn-in 0)")
        print(f"   forecast: {fcr['ns_per_kept']:.1f} ns per kept sample "
              f"({fcr['kept']} kept, one variable MISSING, three observed; "
              f"wall {fcr['wall_ns_per_kept']:.1f} ns)")
        print(f"   calc_densities: {dnr['ns_per_case_and_kept']:.2f} ns per case and kept sample "
              f"({dnr['cases']} cases x {dnr['kept']} kept; "
              f"wall {dnr['wall_ns_per_case_and_kept']:.2f} ns)")
        print(f"   progress and interrupt checks: {mcr['percent_of_sweep']:+.2f} % of a sweep at (4, 50) "
              f"(chain of {mcr['sweeps']} sweeps without a host {mcr['without_s']:.3f} s, with one "
              f"{mcr['with_s']:.3f} s, {mcr['reports_per_call']} reports)")

        # ---- scaling, in rounds over all cells
        print(f"\n3. Scaling: drelmodel us per sweep (slope, best of {k_scale} rounds, chains "
              f"sized for ~{target_scale:g} s; 20% of two variables missing)")
        scale_data = {(n, T): make_data(n, T) for T in SCALING_T for n in SCALING_N}
        cells = {(w, n, T): DrelSweep(d, target_scale, w)
                 for w in WISHART_DRAWS for (n, T), d in scale_data.items()}
        for _ in range(k_scale):
            for cell in cells.values():
                cell.round()
        scale = {}
        for (w, n, T), cell in cells.items():
            dr = cell.result()
            normals = normals_per_sweep(n, T, cell.d["n_missing"], w)
            scale[(w, n, T)] = dict(wishart=w, n=n, T=T, us_per_sweep=dr["us_per_sweep"],
                                    wall_us_per_sweep=dr["wall_us_per_sweep"],
                                    floor_us=normals * floor_ns / 1e3,
                                    floor_native_us=normals * floor_nat_ns / 1e3,
                                    L1=dr["L1"], L2=dr["L2"])
        for w in WISHART_DRAWS:
            print(f"\n   wishart={w!r}")
            print_table(*scaling_table(scale, w))
        print("   exp = log(t(n)/t(n_prev)) / log(n/n_prev); /nat.floor = sweep over its "
              "normals' floor built like the native build")
        results["scaling"] = list(scale.values())

        # ---- memory
        mem = memory_ratio(8, 200, mem_kept)
        results["memory"] = mem
        print(f"\n4. Memory of a fit (n = 8, T = 200, {mem_kept} kept, fresh process)")
        print(f"   peak RSS increase {mem['rss_increase_bytes'] / 2**20:.2f} MiB over "
              f"kept samples + results {mem['payload_bytes'] / 2**20:.2f} MiB "
              f"= ratio {mem['ratio']:.3f}"
              + (f" (high-water-mark reset check: {mem['ratio_hwm_check']:.3f})"
                 if "ratio_hwm_check" in mem else ""))
    finally:
        floor.close()
        monitor.close()

    # ---- goals: (figure, value, bound, True when the value must be at most the bound)
    print("\n5. Ratios and goals")
    # (draw of the rows, figure, ratio of the row, its goal, True when at most)
    row_goals = [
        ("normals", "sweep / floor -O2", "sweep_over_floor", "sweep_over_floor", True),
        ("normals", "sweep / floor built like the native build", "sweep_over_floor_native", "sweep_over_floor", True),
        ("normals", "statsmodels / sweep", "statsmodels_over_sweep", "statsmodels_over_sweep", False),
        ("bartlett", "normals sweep / bartlett sweep", "normals_over_sweep", "normals_over_bartlett", False),
        ("bartlett", "statsmodels / bartlett sweep", "statsmodels_over_sweep", "statsmodels_over_bartlett", False),
    ]
    goals = [(f"{figure} at {(r['n'], r['T'])}", r[ratio], GOALS[goal][(r["n"], r["T"])], at_most)
             for draw, figure, ratio, goal, at_most in row_goals
             for r in main_rows if r["wishart"] == draw]
    goals.append(("forecast ns per kept sample (n=4)", fcr["ns_per_kept"],
                  GOALS["forecast_ns_per_kept"], True))
    goals.append(("calc_densities ns per case and kept (n=4)", dnr["ns_per_case_and_kept"],
                  GOALS["densities_ns_per_case_and_kept"], True))
    goals.append(("memory ratio (n=8)", mem["ratio"], GOALS["memory_ratio"], True))
    goals.append(("progress and interrupt checks, % of a sweep (4, 50)", mcr["percent_of_sweep"],
                  GOALS["checks_percent_of_sweep"], True))
    print_table(["figure", "value", "goal"],
                [[name, fmt(value), verdict(value, bound, at_most)]
                 for name, value, bound, at_most in goals])
    results["goals"] = [dict(figure=name, value=value, bound=bound, at_most=at_most,
                             met=(value <= bound if at_most else value >= bound))
                        for name, value, bound, at_most in goals]
    elapsed = time.perf_counter() - t_start
    results["elapsed_s"] = elapsed
    results["machine"]["load_average_at_end"] = os.getloadavg()
    print(f"\n(run took {elapsed:.0f} s; load average at end: {loadavg()})")

    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2, default=float)
    return 0


if __name__ == "__main__":
    sys.exit(main())
