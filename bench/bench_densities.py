#!/usr/bin/env python3
"""Benchmark of Model.log_density by the number of censored conditioning variables.

A Model of four variables whose chains hold fixed kept samples (4 chains,
2000 samples each enter a density: 8000 in all) scores 1000 cases of one
target, every other variable observed, or one, two or three of them
censored; beside it, the engine's calc_densities on the same cases and
samples with every other variable observed (the floor: one compiled loop).
Printed: seconds per call (best of the rounds), ns per case and kept sample,
and its ratio to the floor's, all measured in one run.

Usage: python bench/bench_densities.py [--quick]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd

from drelmodel import Model, PyDREL
from drelmodel._chains import Fit, on_chains
from drelmodel._variables import Variables

NAMES = ("y", "a", "b", "c")
LEFT = {"a": -0.3, "b": -0.2, "c": -0.1}


def fixed_model(rng, chains, per_chain, burn_in):
    """A Model whose chains hold random kept samples (means near 0,
    covariances W W' / 8 + 0.5 I + 0.3)."""
    n, length = len(NAMES), per_chain + 2 * burn_in
    rows, cols = np.triu_indices(n)
    engines = []
    for c in range(chains):
        kept = length - burn_in
        mu = rng.normal(scale=0.1, size=(kept, n))
        w = rng.normal(size=(kept, n, n))
        cov = w @ np.swapaxes(w, 1, 2) / 8 + 0.5 * np.eye(n) + 0.3
        engine = PyDREL(n, burn_in, length, c + 1, verbose=False)
        engine.set_samples(mu, np.ascontiguousarray(cov[:, rows, cols]))
        engines.append(engine)
    model = Model(left=LEFT, burn_in=burn_in, chain_length=length, chains=chains)
    model._fit = Fit(Variables.build(NAMES, model.left, {}, {}), tuple(engines))
    return model


def best_of(rounds, call):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="200 cases, 2000 samples, one round")
    args = parser.parse_args()
    cases_n, per_chain, rounds = (200, 500, 1) if args.quick else (1000, 2000, 3)
    rng = np.random.default_rng(0)
    model = fixed_model(rng, 4, per_chain, 10)
    samples = 4 * per_chain
    x = rng.normal(size=(cases_n, len(NAMES)))
    observed = pd.DataFrame(np.c_[x[:, 0], np.abs(x[:, 1:])], columns=NAMES)
    variables = model._fit.variables
    obs = np.array(observed.to_numpy().T, order="C")
    flags = np.ones(len(NAMES), np.int32)
    floor = best_of(rounds, lambda: on_chains(model.engines, lambda c, e, s: e.calc_densities(
        obs, flags, variables.left_z, variables.right_z, 0)))
    print(f"log_density of 1 target, {cases_n} cases x {samples} kept samples (best of {rounds})")
    print(f"{'censored given':>15} {'s per call':>11} {'ns per case-sample':>19} {'/ calc_densities':>17}")
    print(f"{'floor':>15} {floor:11.3f} {floor / (cases_n * samples) * 1e9:19.1f} {1.0:17.2f}")
    for censored in range(4):
        cases = observed.iloc[:cases_n // 20 if censored == 3 else cases_n].copy()
        cases.iloc[:, 1:1 + censored] = -1.0
        seconds = best_of(rounds, lambda: model.log_density(cases, "y"))
        per_value = seconds / (len(cases) * samples)
        print(f"{censored:>15} {seconds:11.3f} {per_value * 1e9:19.1f} "
              f"{per_value * cases_n * samples / floor:17.2f}")


if __name__ == "__main__":
    main()
