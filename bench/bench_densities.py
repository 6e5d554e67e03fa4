#!/usr/bin/env python3
"""Benchmark of Model.log_density by the number of censored conditioning variables.

A Model of four variables whose chains hold fixed kept samples (4 chains,
2000 samples each enter a density: 8000 in all) scores 1000 cases of one
target, every other variable observed, or one, two or three of them
censored (three: the first 250 cases; and the first 50, in one round, by
the previous method of three censored dimensions: Genz's separation of
variables on 64 quasi-Monte Carlo points shifted once for each sample);
beside it, the engine's calc_densities on the same cases and samples with
every other variable observed (the floor: one compiled loop). Printed:
seconds per call (best of the rounds), ns per case and kept sample, its
ratio to the floor's, and the largest error estimate of the call's log
densities, all measured in one run.

Then the trivariate normal distribution function alone, on the limits and
correlations of those three-censored cases' events given the target (8000
samples x 25 cases): the quadrature (`log_trivariate_normal_cdf`) against
the previous method, Genz's separation of variables on 64 quasi-Monte Carlo
points shifted once for each sample, in microseconds per value, and the
largest error of each against the quadrature's values (whose own error
estimate is printed).

Usage: python bench/bench_densities.py [--quick]
"""

from __future__ import annotations

import argparse
import time

from unittest import mock

import numpy as np
import pandas as pd

from drelmodel import Model, PyDREL, _densities
from drelmodel._chains import Fit, on_chains, pooled_samples
from drelmodel._orthants import (LogProbability, log_normal_cdf_qmc, log_orthant_probability,
                                 log_trivariate_normal_cdf, qmc_shifts)
from drelmodel._variables import Variables

NAMES = ("y", "a", "b", "c")
LEFT = {"a": -0.3, "b": -0.2, "c": -0.1}
PREVIOUS_POINTS = 64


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


def event_given_target(model, y):
    """Standardised limits (K, N, 3) and correlations (K, 3, 3) of the
    three censored variables given the target at y (N,), for every kept
    sample: the numerators of the three-censored log densities."""
    mu, cov = pooled_samples(model.engines)
    beta = cov[:, 1:, 0] / cov[:, :1, 0]
    mean = mu[:, None, 1:] + beta[:, None, :] * (y[None, :, None] - mu[:, None, :1])
    conditional = cov[:, 1:, 1:] - beta[:, :, None] * cov[:, None, 0, 1:]
    sd = np.sqrt(np.diagonal(conditional, axis1=1, axis2=2))
    limits = np.array([LEFT[name] for name in NAMES[1:]])
    return (limits - mean) / sd[:, None, :], conditional / (sd[:, :, None] * sd[:, None, :])


def previous_log_orthant_probability(mean, cov, limits, points, stream):
    """`log_orthant_probability`, three dimensions by the previous method."""
    if limits.shape[-1] != 3:
        return log_orthant_probability(mean, cov, limits, points, stream)
    sd = np.sqrt(np.diagonal(cov, axis1=1, axis2=2))
    corr = cov / (sd[:, :, None] * sd[:, None, :])
    lower, shifts = np.linalg.cholesky(corr)[:, None], qmc_shifts(len(cov), 3, stream)[:, None, :1]
    return LogProbability.exact(log_normal_cdf_qmc((limits - mean) / sd[:, None, :], lower, shifts,
                                                   PREVIOUS_POINTS)[0])


def compare_trivariate(model, y, rounds):
    """The quadrature against the previous quasi-Monte Carlo method."""
    h, corr = event_given_target(model, y)
    samples, values = corr.shape[0], h.shape[0] * h.shape[1]
    previous_shifts = qmc_shifts(samples, 3, 0)[:, None, :1]      # one shift per sample
    lower = np.linalg.cholesky(corr)[:, None]
    quadrature = log_trivariate_normal_cdf(h, corr)
    previous = log_normal_cdf_qmc(h, lower, previous_shifts, PREVIOUS_POINTS)[0]
    new_time = best_of(rounds, lambda: log_trivariate_normal_cdf(h, corr))
    previous_time = best_of(rounds, lambda: log_normal_cdf_qmc(h, lower, previous_shifts, PREVIOUS_POINTS))
    print(f"\ntrivariate normal distribution function, {h.shape[1]} cases x {samples} samples (best of {rounds})")
    print(f"{'method':>34} {'us per value':>13} {'largest |error| of log P':>25}")
    print(f"{'quadrature':>34} {new_time / values * 1e6:13.2f} {quadrature.bound.max():25.1e} (its estimate)")
    print(f"{f'previous: {PREVIOUS_POINTS} QMC points, one shift':>34} {previous_time / values * 1e6:13.2f} "
          f"{np.abs(previous - quadrature.value).max():25.1e}")
    print(f"previous / quadrature time: {previous_time / new_time:.2f}; values taken by quasi-Monte Carlo: "
          f"{np.count_nonzero(quadrature.variance)}")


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
    print(f"{'censored given':>15} {'s per call':>11} {'ns per case-sample':>19} {'/ calc_densities':>17} "
          f"{'largest error':>14}")
    print(f"{'floor':>15} {floor:11.3f} {floor / (cases_n * samples) * 1e9:19.1f} {1.0:17.2f}")
    for censored, label, share in [(0, "0", 1), (1, "1", 1), (2, "2", 1), (3, "3", 4), (3, "3, previous", 20)]:
        cases = observed.iloc[:cases_n // share].copy()
        cases.iloc[:, 1:1 + censored] = -1.0
        if label == "3, previous":
            with mock.patch.object(_densities, "log_orthant_probability", previous_log_orthant_probability):
                seconds, largest = best_of(1, lambda: model.log_density(cases, "y")), float("nan")
        else:
            seconds = best_of(rounds, lambda: model.log_density(cases, "y"))
            largest = model.log_density(cases, "y", error=True)["error"].max()
        per_value = seconds / (len(cases) * samples)
        print(f"{label:>15} {seconds:11.3f} {per_value * 1e9:19.1f} "
              f"{per_value * cases_n * samples / floor:17.2f} {largest:14.1e}")
    compare_trivariate(model, observed["y"].to_numpy()[:25], rounds)


if __name__ == "__main__":
    main()
