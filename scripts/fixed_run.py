"""A short seeded fit, forecast, climatology and densities of the installed
drelmodel, written as raw bytes so that runs on different processors can be
compared bit for bit.

    python fixed_run.py OUT [WISHART]

writes every result array, in a fixed order, to the file OUT and prints its
SHA-256; WISHART is the covariance draw ("normals", the default, or
"bartlett"). The data are dyadic fractions made by integer arithmetic, so the
inputs are the same bits on every machine whatever libm or NumPy does there;
every difference between two files comes from the engine.
"""

import hashlib
import sys

import numpy as np

from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, PyDREL

SEED = 11
# Two sizes: the Gram matrix of the covariance draw takes one path below
# eight variables and another from eight on.
SIZES = [(4, 60), (9, 120)]
# Censoring thresholds: variable i is censored below i - 1.5 and above i + 1.75.
LEFT_OFFSET, RIGHT_OFFSET = -1.5, 1.75


def lcg_values(count, state=12345):
    """count values k / 256 - 2 with k from a 31-bit linear congruential
    sequence: exact in binary floating point, in [-2, 2)."""
    values = []
    for _ in range(count):
        state = (1103515245 * state + 12345) % 2**31
        values.append((state >> 21) / 256.0 - 2.0)
    return values


def dataset(n, t):
    """n x t values, each variable half its predecessor plus fresh noise (all
    sums exact), with missing, left- and right-censored entries."""
    noise = lcg_values(n * t, state=n * 1000 + t)
    obs = np.empty((n, t))
    for j in range(t):
        previous = 0.0
        for i in range(n):
            previous = previous * 0.5 + noise[i * t + j]
            obs[i, j] = previous + i
    left = np.arange(n) + LEFT_OFFSET
    right = np.arange(n) + RIGHT_OFFSET
    flags = np.full((n, t), OBSERVED, dtype=np.int32)
    flags[obs <= left[:, None]] = LEFTCENSORED
    flags[obs >= right[:, None]] = RIGHTCENSORED
    flags[:2, 3::7] = MISSING
    obs = np.where(flags == LEFTCENSORED, left[:, None], obs)
    obs = np.where(flags == RIGHTCENSORED, right[:, None], obs)
    obs = np.where(flags == MISSING, 0.0, obs)
    return obs, flags, left, right


def results(n, t, wishart):
    """Every result array of one model, in a fixed order."""
    obs, flags, left, right = dataset(n, t)
    model = PyDREL(n, 20, 120, SEED, reproducible=True, wishart=wishart)
    mu, cov = model.sample(obs, flags, left, right)
    case = np.ascontiguousarray(obs[:, 5])
    case_flags = np.full(n, OBSERVED, dtype=np.int32)
    case_flags[-2:] = MISSING
    forecasts = model.forecast(case, case_flags, left, right)
    climatology = model.gen_climatology()
    densities = model.calc_densities(obs, np.full(n, OBSERVED, dtype=np.int32), left, right, n - 1)
    return [mu, cov, forecasts, climatology, densities]


def main(out_path, wishart="normals"):
    digest = hashlib.sha256()
    with open(out_path, "wb") as out:
        for n, t in SIZES:
            for array in results(n, t, wishart):
                raw = np.ascontiguousarray(array, dtype=np.float64).tobytes()
                out.write(raw)
                digest.update(raw)
    print(f"fixed run: sha256 {digest.hexdigest()}", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
