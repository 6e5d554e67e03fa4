#!/usr/bin/env python3
"""Sweep speed of the portable build of drelmodel against a build for this
machine's processor, in one run.

    python bench/compare_builds.py [--wheel WHEEL] [--quick] [--json PATH]

The portable build is WHEEL when given (a wheel built by `python -m build`,
repaired or not), otherwise the source tree built with the default options;
the native build is the source tree built with DREL_NATIVE=ON
(-march=native). Each is installed into its own folder under
build/bench-builds/. Every round starts one fresh interpreter per build,
which imports that build and times one round of run_bench.DrelSweep at each
(n, T) of the main table with each covariance draw (wishart="normals" and
"bartlett"), on chains of the same lengths for both builds
(sized once, from a probe of the portable build). Each figure is the best
over the rounds, in CPU time; the ratio portable / native is checked
against the goal of at most 1.10.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from run_bench import MAIN_CONFIGS, THREAD_VARS, WISHART_DRAWS, fmt, print_table, verdict

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILDS = ROOT / "build" / "bench-builds"
GOAL_PORTABLE_OVER_NATIVE = 1.10

# Runs in a fresh interpreter in bench/, so that the source folder drelmodel/
# (which holds no compiled module) is not on the module path: argv[1] is the
# folder of the build to time, argv[2] the JSON list of
# [wishart, n, T, L1, L2, target_s] (L1 = L2 = 0: size the chains from a probe).
_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import run_bench
from drelmodel import pydrel
assert pydrel.__file__.startswith(sys.argv[1]), pydrel.__file__
out = []
for wishart, n, T, L1, L2, target_s in json.loads(sys.argv[2]):
    sweep = run_bench.DrelSweep(run_bench.make_data(n, T), target_s, wishart,
                                lengths=(L1, L2) if L2 else None)
    sweep.round()
    out.append(dict(wishart=wishart, n=n, T=T, L1=sweep.L1, L2=sweep.L2, **sweep.best.v))
print("RESULT " + json.dumps(out), flush=True)
"""


def pip_install(target, *args):
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps",
                    "--target", str(target), *args], check=True, cwd=ROOT)


def install_builds(wheel):
    """{name: folder} of the two builds, installed afresh."""
    folders = {"portable": BUILDS / "portable", "native": BUILDS / "native"}
    if wheel:
        pip_install(folders["portable"], str(Path(wheel).resolve()))
    else:
        pip_install(folders["portable"], "--no-build-isolation", "-C", "build-dir=build/bench-portable",
                    "-C", "cmake.define.DREL_NATIVE=OFF", "-C", "build.tool-args=-j2", ".")
    pip_install(folders["native"], "--no-build-isolation", "-C", "build-dir=build/bench-native",
                "-C", "cmake.define.DREL_NATIVE=ON", "-C", "build.tool-args=-j2", ".")
    return folders


def run_child(folder, cells):
    env = dict(os.environ)
    for var in THREAD_VARS:
        env.setdefault(var, "1")
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(folder), json.dumps(cells)],
                          capture_output=True, text=True, check=True, cwd=HERE, env=env)
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--wheel", help="the portable build to time (default: build the source tree)")
    ap.add_argument("--quick", action="store_true", help="short chains, two rounds (smoke test)")
    ap.add_argument("--json", metavar="PATH", help="write every figure to PATH as JSON")
    args = ap.parse_args(argv)
    rounds, target_s = (2, 0.1) if args.quick else (5, 1.0)

    folders = install_builds(args.wheel)
    probe = run_child(folders["portable"], [[w, n, T, 0, 0, target_s]
                                            for w in WISHART_DRAWS for n, T in MAIN_CONFIGS])
    cells = [[c["wishart"], c["n"], c["T"], c["L1"], c["L2"], target_s] for c in probe]
    best = {name: {} for name in folders}
    for _ in range(rounds):
        for name, folder in folders.items():
            for cell in run_child(folder, cells):
                key = (cell["wishart"], cell["n"], cell["T"])
                mins = best[name].setdefault(key, dict(cell))
                for k in ("c1", "c2", "w1", "w2"):
                    mins[k] = min(mins[k], cell[k])

    rows, results = [], []
    for key in [(w, n, T) for w in WISHART_DRAWS for n, T in MAIN_CONFIGS]:
        us = {name: (b[key]["c2"] - b[key]["c1"]) / (b[key]["L2"] - b[key]["L1"]) * 1e6
              for name, b in best.items()}
        ratio = us["portable"] / us["native"]
        wishart, n, T = key
        results.append(dict(wishart=wishart, n=n, T=T, L1=best["portable"][key]["L1"],
                            L2=best["portable"][key]["L2"], portable_us_per_sweep=us["portable"],
                            native_us_per_sweep=us["native"], portable_over_native=ratio,
                            met=ratio <= GOAL_PORTABLE_OVER_NATIVE))
        rows.append([wishart, n, T, fmt(us["portable"]), fmt(us["native"]), fmt(ratio),
                     verdict(ratio, GOAL_PORTABLE_OVER_NATIVE, True)])
    print(f"Portable build ({args.wheel or 'source tree, default options'}) against the native build "
          f"(DREL_NATIVE=ON): us per sweep of sample(), slope between chains of L1 and L2 sweeps, "
          f"CPU time, best of {rounds} rounds")
    print_table(["wishart", "n", "T", "portable us", "native us", "portable/native", "goal"], rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(rounds=rounds, wheel=args.wheel, rows=results), f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
