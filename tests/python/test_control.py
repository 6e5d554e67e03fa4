"""Control of a long run: Ctrl-C stops every long method within a fraction of
a second and leaves the earlier fit in place; progress callables and bars;
console lines through sys.stdout, or none at all; settings refused by name;
log densities that stay finite far in the tails."""

import contextlib
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import special, stats

from conftest import correlated_data, data_with_gaps, fit_all_observed, observed_flags, open_thresholds
from drelmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, fit_many, load_fit, save_fit
from drelmodel.pydrel import PyDREL

N, BURN_IN, CHAIN = 3, 20, 220

# -- Ctrl-C ----------------------------------------------------------------------------

# The latency of an interrupt runs from the sending of the signal to the
# moment the KeyboardInterrupt leaves the call, both read from the system's
# monotonic clock, which parent and child share.
CHILD_PREAMBLE = """
import os, signal, sys, threading, time
import numpy as np
from drelmodel.pydrel import PyDREL

def send_interrupt():
    print("sent", time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

def interrupted(call, after=None):
    # Runs call(), interrupted `after` seconds in (or by the parent).
    if after is not None:
        threading.Timer(after, send_interrupt).start()
    else:
        print("ready")
    try:
        call()
    except KeyboardInterrupt:
        print("caught", time.monotonic())
        return
    raise AssertionError("the call ended without an interrupt")

rng = np.random.default_rng(1)
def data(n, t):
    return rng.normal(size=(n, t)), np.ones((n, t), np.int32), np.full(n, -np.inf), np.full(n, np.inf)
"""


def run_child(code, signal_after_ready=None):
    """Runs the preamble and `code` in a child interpreter, away from the
    source tree; with `signal_after_ready` the parent sends SIGINT that many
    seconds after the child prints 'ready'. Returns the latency of the
    interrupt."""
    proc = subprocess.Popen([sys.executable, "-u", "-c", CHILD_PREAMBLE + textwrap.dedent(code)],
                            cwd=tempfile.gettempdir(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if signal_after_ready is not None:
            if proc.stdout.readline() != "ready\n":
                proc.kill()
                pytest.fail(proc.communicate()[1])
            time.sleep(signal_after_ready)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.endswith("intact\n"), out
    if signal_after_ready is None:
        sent = float(re.search(r"^sent (\S+)$", out, re.M).group(1))
    return float(re.search(r"^caught (\S+)$", out, re.M).group(1)) - sent


# The bound of the behaviour is 0.5 s; the core checks every 5 ms of work.
LATENCY_BOUND = 0.5


def test_ctrl_c_one_second_into_a_long_fit_keeps_the_earlier_fit():
    latency = run_child("""
        model = PyDREL(4, 100, 3100, 3, verbose=False)
        model.sample(*data(4, 50))
        before, climatology = model.get_samples(), model.gen_climatology()
        interrupted(lambda: model.sample(*data(4, 20000)))     # about 8 s of sweeps
        after = model.get_samples()
        assert all((a == b).all() for a, b in zip(before, after))
        assert (model.gen_climatology() == climatology).all()
        print("intact")
        """, signal_after_ready=1.0)
    assert 0.0 <= latency < LATENCY_BOUND


@pytest.mark.parametrize("scenario", [
    # A model without a fit stays without one.
    """
    model = PyDREL(4, 100, 3100, 3, verbose=False)
    interrupted(lambda: model.sample(*data(4, 20000)), after=0.1)
    try:
        model.gen_climatology()
    except SystemExit:
        print("intact")
    """,
    # Interrupted in the fit or in its forecast: the earlier fit stays.
    """
    model = PyDREL(4, 100, 3100, 3, verbose=False)
    model.sample(*data(4, 50))
    before = model.get_samples()
    obs, cm, lo, hi = data(4, 20000)
    case, flags = np.zeros(4), np.array([1, 1, 1, 3], np.int32)
    interrupted(lambda: model.sample_and_forecast(obs, cm, case, flags, lo, hi), after=0.1)
    assert all((a == b).all() for a, b in zip(before, model.get_samples()))
    print("intact")
    """,
    # 15000 kept samples of 32 variables: about 0.4 s of predictive sweeps.
    """
    n, k = 32, 15000
    model = PyDREL(n, 0, k, 3, verbose=False)
    rows, cols = np.triu_indices(n)
    model.set_samples(np.zeros((k, n)), np.tile((np.eye(n) + 0.3)[rows, cols], (k, 1)))
    flags = np.full(n, 3, np.int32); flags[0] = 1
    interrupted(lambda: model.forecast(np.zeros(n), flags, np.zeros(n), np.zeros(n)), after=0.05)
    assert model.forecast(np.zeros(n), flags, np.zeros(n), np.zeros(n)).shape == (k, n)
    print("intact")
    """,
    # 20000 kept samples and 40000 cases: about 3 s.
    """
    k = 20000
    model = PyDREL(2, 0, k, 3, verbose=False)
    model.set_samples(np.zeros((k, 2)), np.tile([1.0, 0.5, 1.0], (k, 1)))
    cases, flags = np.zeros((2, 40000)), np.ones(2, np.int32)
    interrupted(lambda: model.calc_densities(cases, flags, np.zeros(2), np.zeros(2), 1), after=0.1)
    assert np.isfinite(model.calc_densities(cases[:, :3], flags, np.zeros(2), np.zeros(2), 1)).all()
    print("intact")
    """,
], ids=["sample, unfitted", "sample_and_forecast", "forecast", "calc_densities"])
def test_ctrl_c_stops_each_long_method(scenario):
    latency = run_child(scenario)
    assert 0.0 <= latency < LATENCY_BOUND


def test_ctrl_c_stops_fit_many_and_cancels_the_jobs_not_started():
    latency = run_child("""
        from concurrent.futures import ThreadPoolExecutor
        from drelmodel import fit_many
        from drelmodel.many import FitCancelled

        class Recording(ThreadPoolExecutor):
            futures = []
            def submit(self, *args, **kwargs):
                self.futures.append(super().submit(*args, **kwargs))
                return self.futures[-1]

        obs, cm, lo, hi = data(4, 20000)
        jobs = [dict(obs=obs, cm=cm, leftCensorThresholds=lo, rightCensorThresholds=hi, num_vars=4,
                     burn_in=100, chain_length=3100, random_seed=s, verbose=False) for s in range(6)]
        pool = Recording(max_workers=2)
        interrupted(lambda: fit_many(jobs, pool))
        started = time.monotonic()
        pool.shutdown(wait=True)     # the running fits stop at once
        assert time.monotonic() - started < 0.5
        states = [f.cancelled() for f in pool.futures]
        assert states == [False, False, True, True, True, True], states
        assert all(isinstance(f.exception(), FitCancelled) for f in pool.futures[:2])
        print("intact")
        """, signal_after_ready=1.0)
    assert 0.0 <= latency < LATENCY_BOUND


def test_an_error_in_the_progress_callable_stops_the_fit_and_keeps_the_earlier_one():
    model, obs, mu, cov = fit_all_observed(N, BURN_IN, CHAIN, 40, seed=5)

    def fail(done, total):
        raise ValueError(f"stop at {done} of {total}")

    with pytest.raises(ValueError, match=rf"^stop at \d+ of {CHAIN}$"):
        model.sample(obs, observed_flags(N, 40), *open_thresholds(N), progress=fail)
    kept_mu, kept_cov = model.get_samples()
    np.testing.assert_array_equal(kept_mu, mu)
    np.testing.assert_array_equal(kept_cov, np.asarray(cov))


# -- progress -----------------------------------------------------------------------------

@pytest.mark.parametrize("method, thread", [("sample", "main"), ("sample_and_forecast", "main"),
                                            ("sample", "worker")])
def test_progress_calls_increase_to_the_total_at_most_ten_times_a_second(method, thread):
    """Also on a thread other than the main one, where a call without a
    progress callable gets no report at all."""
    n, t, burn_in, chain = 4, 50, 100, 60000
    obs, cm, left, right = data_with_gaps(n, t)
    model = PyDREL(n, burn_in, chain, 1, verbose=False)
    calls = []
    progress = lambda done, total: calls.append((done, total, time.monotonic()))  # noqa: E731
    if method == "sample":
        if thread == "worker":
            with ThreadPoolExecutor(1) as worker:
                worker.submit(model.sample, obs, cm, left, right, progress=progress).result()
        else:
            model.sample(obs, cm, left, right, progress=progress)
        total = chain
    else:
        case, flags = np.zeros(n), np.array([OBSERVED, OBSERVED, OBSERVED, MISSING], np.int32)
        model.sample_and_forecast(obs, cm, case, flags, left, right, progress=progress)
        total = chain + (chain - burn_in)   # the chain's sweeps, then one per kept sample
    done = [c[0] for c in calls]
    assert done[-1] == total and all(c[1] == total for c in calls)
    assert all(a < b for a, b in zip(done, done[1:]))
    gaps = np.diff([c[2] for c in calls[:-1]])
    assert (gaps >= 0.1 - 1e-3).all()


def test_progress_true_shows_a_bar_on_standard_error(capfd):
    model = PyDREL(N, BURN_IN, CHAIN, 1, verbose=False)
    model.sample(correlated_data(N, 30), observed_flags(N, 30), *open_thresholds(N), progress=True)
    captured = capfd.readouterr()
    assert captured.out == ""
    assert f"{CHAIN}/{CHAIN}" in captured.err and "sweep" in captured.err


def test_progress_true_without_tqdm_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    model = PyDREL(N, BURN_IN, CHAIN, 1, verbose=False)
    with pytest.raises(ImportError, match=r"tqdm is not installed: pip install tqdm"):
        model.sample(correlated_data(N, 30), observed_flags(N, 30), *open_thresholds(N), progress=True)
    with pytest.raises(TypeError, match=r"^progress must be None, True or a callable"):
        model.sample(correlated_data(N, 30), observed_flags(N, 30), *open_thresholds(N), progress=1)
    with pytest.raises(TypeError):   # keyword-only
        model.sample(correlated_data(N, 30), observed_flags(N, 30), *open_thresholds(N), None)


# -- console lines --------------------------------------------------------------------------

def test_default_lines_go_through_sys_stdout():
    obs, cm, left, right = data_with_gaps(N, 30)
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        model = PyDREL(N, BURN_IN, CHAIN, 1)
        model.sample(obs, cm, left, right)
    assert buffer.getvalue() == (f"\tThe number of variables is {N}\n\tThe length of the Markov chain is {CHAIN}\n"
                                 "\tSampling using 30 time periods\n")


def test_lines_of_models_on_many_threads_stay_whole():
    jobs = [dict(obs=correlated_data(2, 20 + k), cm=observed_flags(2, 20 + k), leftCensorThresholds=np.zeros(2),
                 rightCensorThresholds=np.zeros(2), num_vars=2, burn_in=1, chain_length=30, random_seed=k)
            for k in range(40)]
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        fit_many(jobs, max_workers=4)
    lines = buffer.getvalue().splitlines()
    assert sorted(lines) == sorted(["\tThe number of variables is 2", "\tThe length of the Markov chain is 30"] * 40 +
                                   [f"\tSampling using {20 + k} time periods" for k in range(40)])


def test_verbose_false_writes_nothing_to_file_descriptor_1(capfd):
    obs, cm, left, right = data_with_gaps(N, 30)
    model = PyDREL(N, BURN_IN, CHAIN, 1, verbose=False)
    with pytest.raises(SystemExit):
        model.gen_climatology()
    bad = cm.copy()
    bad[0, 0] = 7
    with pytest.raises(ValueError, match="Illegal input data flag"):
        model.sample(obs, bad, left, right)
    model.sample(obs, cm, left, right)
    model.forecast(np.zeros(N), np.array([OBSERVED, OBSERVED, MISSING], np.int32), left, right)
    with pytest.raises(RuntimeError):
        PyDREL(N, 500, 400, 1, verbose=False)
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""


def test_load_fit_and_fit_many_jobs_pass_verbose_on(capfd, tmp_path):
    model, obs, _, _ = fit_all_observed(N, BURN_IN, CHAIN, 30, seed=2)
    save_fit(tmp_path / "fit.npz", model, *open_thresholds(N))
    capfd.readouterr()
    load_fit(tmp_path / "fit.npz", verbose=False)
    fit_many([dict(obs=obs, cm=observed_flags(N, 30), leftCensorThresholds=np.zeros(N),
                   rightCensorThresholds=np.zeros(N), num_vars=N, burn_in=BURN_IN, chain_length=CHAIN,
                   random_seed=1, verbose=False)])
    assert capfd.readouterr().out == ""
    load_fit(tmp_path / "fit.npz")
    assert capfd.readouterr().out == f"\tThe number of variables is {N}\n\tThe length of the Markov chain is {CHAIN}\n"


def test_an_unwritable_stdout_fails_the_call_that_prints():
    buffer = io.StringIO()
    buffer.close()
    with contextlib.redirect_stdout(buffer), pytest.raises(ValueError, match="closed file"):
        PyDREL(N, BURN_IN, CHAIN, 1)


# -- settings ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, exc, message", [
    ((3, 500, 400, 1), RuntimeError, "chain_length (400) is shorter than burn_in (500): no sample would be kept"),
    ((3, 0, -1, 1), RuntimeError, "chain_length (-1) is shorter than burn_in (0): no sample would be kept"),
    ((3, 2**31 - 1, 0, 1), RuntimeError,
     "chain_length (0) is shorter than burn_in (2147483647): no sample would be kept"),
    ((-1, 0, 10, 1), RuntimeError, "num_vars must not be negative, got -1"),
    ((3, -1, 10, 1), ValueError, "The burn-in length must not be negative, got -1"),
])
def test_settings_are_refused_by_name(args, exc, message):
    with pytest.raises(exc) as info:
        PyDREL(*args, verbose=False)
    assert str(info.value) == message


def test_kept_samples_beyond_the_memory_are_refused_by_name():
    # 2**31 - 1 kept samples of one variable need about 275 GB.
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") > 250e9:
        pytest.skip("the machine may have the memory")
    with pytest.raises(MemoryError, match=r"^The kept samples \(chain_length - burn_in = 2147483647 samples of "
                                          r"num_vars = 1 variables\) need 275 GB, more than the "):
        PyDREL(1, 0, 2**31 - 1, 1, verbose=False)


# -- log densities ---------------------------------------------------------------------------

def two_variable_model(burn_in=2, keep=8):
    """Kept samples set by hand: unit variances, correlation 0.5 + 0.01 j and
    means 0.1 j for sample j."""
    model = PyDREL(2, burn_in, burn_in + keep, 1, verbose=False)
    j = np.arange(keep)
    mu = np.column_stack([0.1 * j, -0.1 * j])
    cov = np.column_stack([np.ones(keep), 0.5 + 0.01 * j, np.ones(keep)])
    model.set_samples(mu, cov)
    return model, mu[burn_in:], cov[burn_in:]


def scipy_log_densities(mu, cov, x0, x1, flag, threshold):
    """log mean over the samples of the predictive density of variable 1
    given x0, by scipy on the same kept samples."""
    mean = mu[:, 1] + cov[:, 1] / cov[:, 0] * (x0 - mu[:, 0])
    sd = np.sqrt(cov[:, 2] - cov[:, 1] ** 2 / cov[:, 0])
    if flag == LEFTCENSORED:
        terms = stats.norm.logcdf((threshold - mean) / sd)
    elif flag == RIGHTCENSORED:
        terms = stats.norm.logsf((threshold - mean) / sd)
    else:
        terms = stats.norm.logpdf(x1, mean, sd)
    return special.logsumexp(terms) - np.log(len(terms))


def conditional_sd(rho):
    return np.sqrt(1 - rho ** 2)


# Cases in units of the first used sample's conditional standard deviation
# (z) from its conditional mean at x0 = 0.
@pytest.mark.parametrize("flag, z", [(OBSERVED, z) for z in (0.0, 3.0, -8.0, 20.0, -40.0, 46.0)] +
                         [(LEFTCENSORED, z) for z in (1.0, -5.0, -20.0, -37.0, -40.0)] +
                         [(RIGHTCENSORED, z) for z in (-1.0, 8.3, 30.0, 37.0, 40.0)])
def test_far_tail_densities_agree_with_scipy(flag, z):
    model, mu, cov = two_variable_model()
    value = mu[0, 1] + z * conditional_sd(cov[0, 1])
    obs = np.array([[0.0], [value]])
    flags = np.array([OBSERVED, flag], np.int32)
    got = model.calc_densities(obs, flags, np.full(2, value), np.full(2, value), 1)
    want = scipy_log_densities(mu, cov, 0.0, value, flag, value)
    assert np.isfinite(want)
    np.testing.assert_allclose(got, [want], rtol=1e-9)


def test_censored_probabilities_down_to_1e_300():
    model, mu, cov = two_variable_model()
    # Left thresholds whose probability under the first used sample is 1e-300.
    threshold = mu[0, 1] + stats.norm.ppf(1e-300) * conditional_sd(cov[0, 1])
    obs = np.zeros((2, 1))
    got = model.calc_densities(obs, np.array([OBSERVED, LEFTCENSORED], np.int32), np.full(2, threshold),
                               np.zeros(2), 1)
    want = scipy_log_densities(mu, cov, 0.0, 0.0, LEFTCENSORED, threshold)
    np.testing.assert_allclose(got, [want], rtol=1e-9)
    assert -700 < got[0] < -680


@pytest.mark.parametrize("flag", [OBSERVED, LEFTCENSORED, RIGHTCENSORED])
def test_ordinary_densities_equal_the_mean_of_the_probabilities(flag):
    """In the ordinary range, log of the mean of the densities (or
    probabilities) computed without logs."""
    model, obs, mu, cov = fit_all_observed(N, BURN_IN, CHAIN, 40, seed=8)
    cases = correlated_data(N, 25, seed=3)
    flags = np.array([OBSERVED, OBSERVED, flag], np.int32)
    got = model.calc_densities(cases, flags, np.full(N, -0.4), np.full(N, 0.3), 2)
    mu, cov = mu[BURN_IN:], np.asarray(cov)[BURN_IN:]
    full = np.zeros((len(mu), N, N))
    rows, cols = np.triu_indices(N)
    full[:, rows, cols] = cov
    full[:, cols, rows] = cov
    weights = np.linalg.solve(full[:, :2, :2], full[:, :2, 2:])[:, :, 0]          # (samples, 2)
    mean = mu[:, 2:3] + np.einsum("sk,skc->sc", weights, cases[None, :2, :] - mu[:, :2, None])
    sd = np.sqrt(full[:, 2, 2] - np.einsum("sk,sk->s", weights, full[:, :2, 2]))[:, None]
    if flag == LEFTCENSORED:
        p = stats.norm.cdf((-0.4 - mean) / sd)
    elif flag == RIGHTCENSORED:
        p = 1 - stats.norm.cdf((0.3 - mean) / sd)
    else:
        p = stats.norm.pdf(cases[2], mean, sd)
    np.testing.assert_allclose(got, np.log(p.mean(axis=0)), rtol=1e-12)


def test_density_edge_cases_stay_nan():
    # No kept sample after the second burn-in: every case NaN.
    model = PyDREL(2, 3, 6, 1, verbose=False)
    model.set_samples(np.zeros((3, 2)), np.tile([1.0, 0.5, 1.0], (3, 1)))
    assert np.isnan(model.calc_densities(np.zeros((2, 2)), np.ones(2, np.int32), np.zeros(2), np.zeros(2), 1)).all()
    # A NaN value makes its own case NaN, and no other.
    model, _, _ = two_variable_model()
    obs = np.array([[0.0, np.nan, 0.0], [0.5, 0.5, np.nan]])
    got = model.calc_densities(obs, np.ones(2, np.int32), np.zeros(2), np.zeros(2), 1)
    assert np.isfinite(got[0]) and np.isnan(got[1:]).all()
