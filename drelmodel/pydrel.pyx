# cython: language_level=3, binding=True
# distutils: language = c++
"""Python binding of the Gibbs sampler: NumPy arrays in and out.

Every method takes typed views of its array arguments, allocates its result
arrays filled with -9999.0, prepares each buffer for the facade (refused when
empty, checked against the model's sizes, copied when strided, passed in
place when C-contiguous) and makes one facade call with the address of the
first element of each buffer, under the object's lock and without the
interpreter lock.

The core tells the object what it is doing through two callbacks, which
take the interpreter lock: its console lines, written to sys.stdout; and,
every few milliseconds of a long call and once at its end, its progress,
on which pending signals are handled and the call's progress callable is
called. An exception raised there (a KeyboardInterrupt, say) is kept on
the object, the core unwinds, and the call raises it.

The flag codes OBSERVED, LEFTCENSORED, MISSING and RIGHTCENSORED are the
sampler's own constants.
"""

cimport numpy as cnp
from cpython.exc cimport PyErr_CheckSignals
from libc.limits cimport INT_MAX
from libcpp cimport bool as cbool
from libcpp.vector cimport vector

import operator
import sys
import textwrap
import threading
import time

import numpy as np

cnp.import_array()

# binding=True above makes the methods Python functions that carry their
# signatures, which help() and inspect.signature show.

cdef extern from "DrelG.h":
    const int DREL_OBSERVED "drel::DrelG::OBSERVED"
    const int DREL_LEFTCENSORED "drel::DrelG::LEFTCENSORED"
    const int DREL_MISSING "drel::DrelG::MISSING"
    const int DREL_RIGHTCENSORED "drel::DrelG::RIGHTCENSORED"

cdef extern from "DistributionFactory.h" namespace "drel":
    enum class WishartDraw:
        Normals
        Bartlett

cdef extern from "ConsoleOutput.h" namespace "drel" nogil:
    cdef cppclass ConsoleSink:
        ConsoleSink()
        cbool (*write)(void* context, const char* line, size_t size) noexcept
        void* context
        @staticmethod
        ConsoleSink silent()

cdef extern from "WorkMonitor.h" namespace "drel" nogil:
    cdef cppclass ProgressReport:
        ProgressReport()
        cbool (*report)(void* context, long long done, long long total) noexcept
        void* context

cdef extern from "DrelWrapper.h" namespace "drel" nogil:
    cdef cppclass DrelWrapper:
        DrelWrapper() except +
        DrelWrapper(int numVars, int burnIn, int chainLength, int randomSeed,
                    bint reproducibleOrder, const ConsoleSink& console) except +
        void setWishartDraw(WishartDraw draw)
        void setCensoredMoves(cbool on)
        void setBlockMissing(cbool on)
        void setCensoredMoveVariables(vector[int] variables) except +
        void setCensoredMovesAuto()
        vector[int] movedVariables()
        int movePilot(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                      double* rightCensorThresholds, int thresholdColumns, double* statistics) except +
        @staticmethod
        int pilotRows()
        vector[int] chooseMoves(double* pilots, int numPilots) except +
        void setProgressReport(const ProgressReport& progress)
        int sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                         double* rightCensorThresholds, double* muParameters,
                         double* covarianceParameters, int thresholdColumns) except +
        int forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                     double* rightCensorThresholds, double* forecasts) except +
        int forecastSeeded(int seed, double* predictors, int* predictorFlags,
                           double* leftCensorThresholds, double* rightCensorThresholds,
                           double* forecasts) except +
        int sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors,
                                    int* predictorFlags, double* leftCensorThresholds,
                                    double* rightCensorThresholds, double* muParameters,
                                    double* covarianceParameters, double* forecasts) except +
        int genClimatology(double* climatologies) except +
        int genClimatology(double* climatologies, int seed) except +
        int getSamples(double* muParameters, double* covarianceParameters) except +
        int setSamples(const double* muParameters, const double* covarianceParameters) except +
        int calcDensitiesOnePredictand(double* obs, int* flags, int nobs,
                                       double* leftCensorThresholds,
                                       double* rightCensorThresholds, int pos,
                                       double* logDensities, int thresholdColumns) except +

# Flag code of each value of the data, of a forecast case and of a density request.
OBSERVED = DREL_OBSERVED
LEFTCENSORED = DREL_LEFTCENSORED
MISSING = DREL_MISSING
RIGHTCENSORED = DREL_RIGHTCENSORED


ctypedef fused element:
    double
    int


cdef void _check_index_range(str name, Py_ssize_t rows, Py_ssize_t cols) except *:
    # The facade indexes its buffers with int.
    if rows * cols > INT_MAX:
        raise ValueError(f"{name} has {rows * cols} elements, more than the 32-bit index range allows")


# The two helpers below prepare every buffer handed to the facade, in the
# facade's argument order: a view with an empty axis (None included) is
# refused by the IndexError of reading its first element; an argument of
# another shape by ValueError; a strided one is copied into a C-ordered
# temporary, a C-contiguous one passed in place. Result arrays pass them too:
# C-ordered and of their shape already, they are only refused when empty.

cdef element[:, ::1] _c_matrix(str name, element[:, :] view, Py_ssize_t rows, Py_ssize_t cols):
    view[0, 0]
    if view.shape[0] != rows or view.shape[1] != cols:
        raise ValueError(f"{name} has shape ({view.shape[0]}, {view.shape[1]}), expected ({rows}, {cols})")
    _check_index_range(name, rows, cols)
    return <object>view if view.is_c_contig() else view.copy()


cdef element[::1] _c_vector(str name, element[:] view, Py_ssize_t length):
    view[0]
    if view.shape[0] != length:
        raise ValueError(f"{name} has shape ({view.shape[0]},), expected ({length},)")
    return <object>view if view.is_c_contig() else view.copy()


cdef int _dimensions(object buffer):
    """The number of dimensions of a buffer; 1 for an object without the
    buffer interface (None, a list), which the 1-D conversion then refuses."""
    try:
        return memoryview(buffer).ndim
    except TypeError:
        return 1


cdef tuple _threshold_buffer(str name, object thresholds, Py_ssize_t n, Py_ssize_t periods, bint per_value):
    """(C-contiguous flat buffer, columns) of a threshold argument: shape
    (n,), a threshold per variable (columns 1), or, where `per_value`
    allows it, (n, periods), a threshold per value (columns `periods`),
    laid out row-major as the data. Checked as the other buffers are."""
    cdef double[:] per_variable
    cdef double[:, :] each
    if per_value and _dimensions(thresholds) == 2:
        each = thresholds
        return np.asarray(_c_matrix(name, each, n, periods)).reshape(-1), periods
    per_variable = thresholds
    return _c_vector(name, per_variable, n), 1


cdef tuple _threshold_pair(object left, object right, Py_ssize_t n, Py_ssize_t periods, bint per_value, str each):
    """(left buffer, right buffer, columns) of the two threshold arguments
    (`_threshold_buffer`), which must both be per variable or both per
    `each` (value or case)."""
    left_buffer, columns = _threshold_buffer("leftCensorThresholds", left, n, periods, per_value)
    right_buffer, right_columns = _threshold_buffer("rightCensorThresholds", right, n, periods, per_value)
    if right_columns != columns:
        raise ValueError(f"leftCensorThresholds has {columns} column(s) per variable, rightCensorThresholds "
                         f"{right_columns}: give both per variable or both per {each}")
    return left_buffer, right_buffer, columns


# Seconds between two calls of a progress callable (the last call, with every
# sweep done, is always made).

cdef double PROGRESS_INTERVAL = 0.1


cdef cbool _write_console_line(void* context, const char* line, size_t size) noexcept with gil:
    """The model's console sink: the line and its line end in one write to
    sys.stdout as it is now, flushed. An error is kept on the model and stops
    its work."""
    cdef PyDREL model = <PyDREL>context
    try:
        stdout = sys.stdout
        if stdout is not None:
            stdout.write(line[:size].decode("utf-8", "replace") + "\n")
            stdout.flush()
    except BaseException as error:
        model.host_error = error
        return False
    return True


cdef cbool _report_progress(void* context, long long done, long long total) noexcept with gil:
    """Called by the core every few milliseconds of a long call and once at
    its end: runs the handlers of pending signals (a KeyboardInterrupt is
    raised here) and, when due, the call's progress callable. An exception
    is kept on the model and stops the work."""
    cdef PyDREL model = <PyDREL>context
    cdef double now
    try:
        PyErr_CheckSignals()
        if model.progress is not None:
            now = time.monotonic()
            if done == total or now - model.last_progress >= PROGRESS_INTERVAL:
                model.last_progress = now
                model.progress(done, total)
    except BaseException as error:
        model.host_error = error
        return False
    return True


cdef tuple _progress_callable(object progress, long long total):
    """(callable or None, tqdm bar or None) for the `progress` argument."""
    if progress is None or progress is False:
        return None, None
    if progress is True:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True shows a tqdm progress bar, but tqdm is not installed: "
                              "pip install tqdm, or pass a callable progress(done, total)") from None
        bar = tqdm(total=total, unit="sweep", file=sys.stderr)

        def update(done, total):
            bar.update(done - bar.n)
        return update, bar
    if not callable(progress):
        raise TypeError(f"progress must be None, True or a callable taking (done, total), "
                        f"not {type(progress).__name__}")
    return progress, None


cdef _filled(shape):
    """A new C-ordered float64 array whose elements all start as -9999.0,
    made in place: no temporary of the array's size."""
    return np.full(shape, -9999.0, order="C")


# Parts that several methods' docstrings share: a docstring line
# "%(name)s" stands for part `name`, indented as that line.
cdef dict _DOCSTRING_PARTS = {
    "data": """\
obs : ndarray of float64, shape (n, T)
    The record: row v holds variable v, column t time period t. A
    censored entry holds a starting value for its imputation, on the
    censored side of its threshold; a missing entry is ignored (NaN
    is fine).
cm : ndarray of int32, shape (n, T)
    The flag code of each entry of `obs`.
""",
    "case": """\
predictors : ndarray of float64, shape (n,)
    The case to forecast: a value for every variable. The values to
    forecast are flagged MISSING (their numbers are ignored).
pcm : ndarray of int32, shape (n,)
    The flag code of each value of `predictors`.
""",
    "thresholds": """\
leftCensorThresholds : ndarray of float64, shape (n,)
    Per variable, the threshold at or below which its LEFTCENSORED
    values lie.
rightCensorThresholds : ndarray of float64, shape (n,)
    Per variable, the threshold at or above which its RIGHTCENSORED
    values lie.
""",
    "value_thresholds": """\
leftCensorThresholds : ndarray of float64, shape (n,) or (n, T)
    Per variable, the threshold at or below which its LEFTCENSORED
    values lie; or, of shape (n, T) like `obs`, one per value, read
    only where the value is LEFTCENSORED. Thresholds all equal give
    the same draws in either form.
rightCensorThresholds : ndarray of float64, shape (n,) or (n, T)
    The same for RIGHTCENSORED values, at or above.
""",
    "kept": """\
mu : ndarray of float64, shape (K, n)
    The kept mean vectors, one row per kept sample.
cov : memoryview of float64, shape (K, n (n + 1) / 2)
    The kept covariance matrices, each packed as its upper triangle
    row by row (see the class notes); ``numpy.asarray(cov)`` is an
    array on the same memory.
""",
    "forecasts": """\
forecasts : ndarray of float64, shape (F, n)
    Samples of the case from its predictive distribution, one row per
    kept sample after the first `burn_in`: the MISSING and censored
    values drawn given the others, the observed ones as given.
""",
    "argument_type_errors": """\
TypeError
    A missing or unknown argument, or an argument without the buffer
    interface (a list, say).
""",
    "argument_value_errors": """\
An array of another element type (int64 flags, say) or number of
dimensions, a read-only array, or an array of another shape than
listed above.
""",
    "data_errors": """\
Data the sampler cannot use, refused before any sweep: a flag
outside 1..4, a non-finite observed or censored value, a
non-finite threshold on the censored side of a variable (or, per
value, of a censored value, naming variable and period), fewer
than n + 1 time periods, or `obs` of more than 2**31 - 1 values.
""",
    "case_errors": """\
A case the forecast cannot use: a flag outside 1..4, a non-finite
observed or censored value, or a non-finite threshold on the
censored side of a variable.
""",
    "empty_arguments": """\
None or an array with an empty axis in place of an argument.
""",
    "fit_errors": """\
RuntimeError
    A variable without any value that is not missing, or a covariance
    draw that is not positive definite in ten attempts (after one
    line per retry on standard output).
""",
    "progress": """\
progress : None, True or callable, optional, keyword-only
    A callable is called as ``progress(done, total)`` with the sweeps
    done and the sweeps in all, at most ten times a second and once at
    the end; an exception it raises stops the fit and is raised from the
    call. It runs while the object's lock is held, so it must not call
    methods of the same object (that would wait forever). True shows a
    tqdm progress bar on standard error (ImportError if tqdm is not
    installed).
""",
    "seed": """\
seed : None or int, optional, keyword-only
    None (default): the draws continue the object's own random
    source. An int (in the range of `random_seed`): the draws come
    from a fresh random source seeded with it, as those of a new
    object constructed with that seed; the object's own source is
    left untouched, so the result depends on the seed, the kept
    samples and the arguments alone, whatever was called before.
""",
    "interrupt": """\
KeyboardInterrupt
    Ctrl-C during the call, raised within a fraction of a second;
    the object keeps the kept samples it had before the call.
""",
}


cdef str _with_docstring_parts(str docstring):
    lines = []
    for line in docstring.splitlines(keepends=True):
        name = line.strip()
        if name.startswith("%(") and name.endswith(")s"):
            indent = line[:len(line) - len(line.lstrip())]
            line = textwrap.indent(_DOCSTRING_PARTS[name[2:-2]], indent)
        lines.append(line)
    return "".join(lines)


# The covariance draws by the names the constructor's `wishart` takes.
cdef dict _WISHART_DRAWS = {"normals": WishartDraw.Normals, "bartlett": WishartDraw.Bartlett}
WISHART_DRAWS = tuple(_WISHART_DRAWS)


cdef WishartDraw _wishart_draw(object wishart) except *:
    if not isinstance(wishart, str) or wishart not in _WISHART_DRAWS:
        raise ValueError(f"wishart must be one of {', '.join(map(repr, WISHART_DRAWS))}, got {wishart!r}")
    return _WISHART_DRAWS[wishart]


def _keyword_flag(str name, object value, tuple words=()):
    """`value` of the boolean keyword `name` as a bool: True, False, a NumPy
    bool or the integer 0 or 1; a word of `words` passes as it is. Anything
    else (text such as "no", 2, None, a float) is a TypeError naming the
    keyword, so that it is never read by its truth."""
    if isinstance(value, str) and value in words:
        return value
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)) and value in (0, 1):
        return bool(value)
    accepted = "True or False (or 0 or 1)" + "".join(f" or {word!r}" for word in words)
    raise TypeError(f"{name} must be {accepted}, got {value!r}")


cdef object _censored_move_setting(object moves):
    """`moves` as the constructor keeps it: a bool (from a bool, a NumPy
    bool, 0 or 1), "auto" or a tuple of variable indices; anything else is a
    TypeError naming the keyword."""
    if isinstance(moves, (str, bool, np.bool_, int, np.integer)):
        try:
            return _keyword_flag("censored_moves", moves, ("auto",))
        except TypeError:
            pass
    else:
        try:
            indices = tuple(moves)
        except TypeError:
            indices = None
        if indices is not None and not any(isinstance(i, (bool, np.bool_)) for i in indices):
            try:
                return tuple(operator.index(i) for i in indices)
            except TypeError:
                pass
    raise TypeError(f"censored_moves must be True or False (or 0 or 1), 'auto' or a sequence of variable "
                    f"indices, got {moves!r}")


cdef class PyDREL:
    """PyDREL(num_vars, burn_in, chain_length, random_seed, *, reproducible=False, wishart="normals", censored_moves=False, block_missing=False, verbose=True)

    A joint multivariate normal model of n = `num_vars` variables (predictors
    and predictands together), fitted by a Gibbs sampler to a record of T
    time periods in which each value is observed, missing, or censored at a
    threshold: one per variable, or (in `sample` and `calc_densities`) one
    per value.

    A fit (`sample` or `sample_and_forecast`) runs `chain_length` sweeps and
    keeps the mean vector and covariance matrix of every sweep after the
    first `burn_in`: K = chain_length - burn_in kept samples. They stay in
    the object until the next fit (or `set_samples`) replaces them, and
    serve any number of `forecast`, `gen_climatology` and `calc_densities`
    calls. Forecast and climatology runs discard `burn_in` samples again and
    return F = chain_length - 2 * burn_in samples.

    Parameters
    ----------
    num_vars : int
        The number of variables, n.
    burn_in : int
        Sweeps discarded at the start of each chain, at least 0.
    chain_length : int
        Sweeps of a fit, the burn-in included, at least `burn_in`.
    random_seed : int
        Seed of the random source of the chain and the forecasts.
    reproducible : bool, optional, keyword-only
        If True, the order in which the imputation visits the variables is
        shuffled by a generator seeded from `random_seed` as well, so that a
        fit with missing or censored values is fixed by the seed. If False
        (default), that order comes from the system's non-deterministic
        source.
    wishart : {"normals", "bartlett"}, optional, keyword-only
        How each sweep draws the precision matrix (the inverse covariance)
        from its Wishart distribution with T - 1 degrees of freedom; both
        sample the same posterior. "normals" (default) sums T - 1 outer
        products of normal vectors: n (T - 1) normal variates a sweep, the
        variate stream of every earlier version. "bartlett" uses the
        Bartlett decomposition: n chi-square and n (n - 1) / 2 normal
        variates whatever T, several times faster for long records. With
        "bartlett" the seed still fixes the fit on one build, but the
        chain differs from the "normals" chain of the same seed.
    censored_moves : bool, "auto" or sequence of int, optional, keyword-only
        If True, each sweep ends with a move of every variable that has
        censored values: its censored and missing values are held at their
        positions within their distributions while the variable's
        regression on the others (intercept, slopes, scale) takes a
        Metropolis-Hastings step on the likelihood of the observed data,
        and the values follow the new parameters. The chain samples the
        same posterior and mixes far faster where most of a variable is
        censored. Each move draws n + 1 normal variates and one uniform. If
        False (default), or if no value is censored, the chain is the one
        without moves, variate for variate. A sequence of variable indices
        (0 to n - 1) gives the moves of those variables only. "auto" keeps
        a move where it pays: before each fit a pilot of 130 sweeps, from
        the fit's starting point on a copy of its random source, runs the
        moves in alternate blocks of sweeps, estimates each variable's
        effective samples per sweep with and without its move (from the
        mean squared jumps of its mean and log variance), and keeps the
        moves that give the slowest of them the most effective samples per
        unit of cost (the sweep's and the moves' costs as modelled from
        their counts of values). The fit is then the chain with the chosen
        variables given as a sequence, variate for variate
        (`moved_variables` lists them). A burn-in shorter than the pilot
        keeps every move.
    block_missing : bool, optional, keyword-only
        If True, each sweep of a fit draws the values missing together in a
        time period (two or more flagged `MISSING`; censored values stay
        drawn one at a time) as one block from their joint normal
        distribution given the period's other values, instead of one after
        another: the same posterior, and far faster mixing where variables
        that are strongly correlated given the others are missing together.
        Each block draws one normal variate per value. If False (default),
        or if no period has two missing values, the chain is the one without
        blocks, variate for variate. Forecasts are drawn as without it.
    verbose : bool, optional, keyword-only
        If True (default), the object prints its console lines through
        sys.stdout; if False, it prints nothing at all.

    Raises
    ------
    TypeError
        An argument without an integer conversion, a missing argument, or
        `reproducible`, `block_missing` or `verbose` other than True, False
        (NumPy bools included) or the integers 0 and 1, or `censored_moves`
        none of the kinds above.
    OverflowError
        An argument outside the 32-bit signed range.
    ValueError
        A negative `burn_in`, kept covariances of more than 2**31 - 1
        elements in all, `wishart` other than "normals" or "bartlett", or
        `censored_moves` a string other than "auto" or listing an index
        outside 0 to n - 1.
    RuntimeError
        A negative `num_vars`, or `chain_length` below `burn_in`; the
        message names them with their values.
    MemoryError
        Kept samples that do not fit in memory; the message gives their
        number and size.

    See Also
    --------
    drelmodel.save_fit, drelmodel.load_fit : Store a fit and load it back.
    drelmodel.unpack_covariances : Packed covariances to full matrices.

    Notes
    -----
    Data and thresholds are float64 arrays, flags int32 arrays (NumPy's
    default int64 is refused) holding the codes `OBSERVED` (1),
    `LEFTCENSORED` (2), `MISSING` (3) and `RIGHTCENSORED` (4) of this
    module. Arrays in another memory layout are copied; no argument is
    written. Every result is a new float64 array.

    A kept covariance V is packed as its upper triangle, row by row:
    V[0, 0], V[0, 1], ..., V[0, n-1], V[1, 1], ..., V[n-1, n-1], that is
    n (n + 1) / 2 values in the order of ``numpy.triu_indices(n)``.

    The constructor prints the number of variables and the chain length, and
    each fit the number of time periods, each line whole in one write to
    sys.stdout (so that contextlib.redirect_stdout and notebooks capture
    them). Calls on one object are serialised by a lock of its own and run
    without the interpreter lock: several objects fit in parallel on
    threads. The long calls (`sample`, `sample_and_forecast`, `forecast`,
    `calc_densities`) handle pending signals every few milliseconds of
    work: Ctrl-C raises KeyboardInterrupt from the call within a fraction
    of a second, and the object keeps its earlier fit (or stays without
    one). Objects cannot be pickled or copied.

    Examples
    --------
    >>> import numpy as np
    >>> from drelmodel.pydrel import PyDREL, OBSERVED
    >>> model = PyDREL(2, 100, 600, 42, verbose=False)
    >>> model.get_settings()["chain_length"]
    600
    >>> obs = np.random.default_rng(0).normal(size=(2, 40))
    >>> cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
    >>> mu, cov = model.sample(obs, cm, np.full(2, -np.inf), np.full(2, np.inf))
    >>> mu.shape, np.asarray(cov).shape, model.gen_climatology().shape
    ((500, 2), (500, 3), (400, 2))
    """

    cdef DrelWrapper drel_wrapper
    cdef int chain_length
    cdef int burn_in
    cdef int num_vars
    cdef int has_sampled
    cdef int random_seed
    cdef bint reproducible
    cdef str wishart
    cdef object censored_moves
    cdef bint block_missing
    cdef bint verbose
    cdef object lock
    # The running call's progress callable and the time of its last call.
    cdef object progress
    cdef double last_progress
    # What stopped the running call: raised from it once the core has unwound.
    cdef object host_error

    def __cinit__(self, int num_vars, int burn_in, int chain_length, int random_seed, *,
                  reproducible=False, wishart="normals", censored_moves=False, block_missing=False,
                  verbose=True):
        cdef WishartDraw draw = _wishart_draw(wishart)
        cdef ConsoleSink console = ConsoleSink.silent()
        cdef bint in_order = _keyword_flag("reproducible", reproducible)
        moves = _censored_move_setting(censored_moves)
        verbose = _keyword_flag("verbose", verbose)
        block_missing = _keyword_flag("block_missing", block_missing)
        if verbose:
            console.write = _write_console_line
            console.context = <void*>self
        try:
            with nogil:                  # the kept samples' storage is allocated here: other threads run on
                self.drel_wrapper = DrelWrapper(num_vars, burn_in, chain_length, random_seed, in_order,
                                                console)
        except RuntimeError as error:
            raise self._stop_reason(error) from None
        self.drel_wrapper.setWishartDraw(draw)
        if moves == "auto":
            self.drel_wrapper.setCensoredMovesAuto()
        elif isinstance(moves, bool):
            self.drel_wrapper.setCensoredMoves(moves)
        else:
            self.drel_wrapper.setCensoredMoveVariables(moves)
        self.drel_wrapper.setBlockMissing(block_missing)
        self.wishart = wishart
        self.censored_moves = moves
        self.block_missing = block_missing
        self.verbose = verbose
        self.chain_length = chain_length
        self.burn_in = burn_in
        self.num_vars = num_vars
        self.has_sampled = 0
        self.random_seed = random_seed
        self.reproducible = in_order
        self.lock = threading.Lock()

    # The counts are 64-bit: the 32-bit fields may not hold their differences.
    cdef Py_ssize_t _num_samples_to_keep(self):
        return <Py_ssize_t>self.chain_length - self.burn_in

    cdef Py_ssize_t _num_forecast_samples(self):
        return <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in

    cdef Py_ssize_t _num_cov_parameters(self):
        return (<Py_ssize_t>self.num_vars) * (self.num_vars - 1) // 2 + self.num_vars

    cdef tuple _kept_sample_arrays(self):
        """New (mu, cov) result arrays for the kept samples, cov made first."""
        cov = _filled((self._num_samples_to_keep(), self._num_cov_parameters()))
        mu = _filled((self._num_samples_to_keep(), self.num_vars))
        return mu, cov

    cdef _forecast_array(self):
        """A new result array for forecast or climatology samples."""
        return _filled((self._num_forecast_samples(), self.num_vars))

    cdef void _require_sample(self, str what) except *:
        if not self.has_sampled:
            if self.verbose:
                print(f"Attempted to {what} when sampling has not occurred. Exiting.")
            sys.exit(1)

    cdef void _arm_progress_report(self):
        """Gives the core its progress report for the next call (under the
        lock, after `progress` is set), or none. The report runs the
        handlers of pending signals, which only the main thread does, and
        the call's progress callable: on another thread a call without one
        gets none, since each report would only wait for the interpreter
        lock (up to its switch interval while other threads run Python)."""
        cdef ProgressReport report
        if self.progress is not None or threading.current_thread() is threading.main_thread():
            report.report = _report_progress
            report.context = <void*>self
        else:
            report.report = NULL
            report.context = NULL
        self.drel_wrapper.setProgressReport(report)

    cdef object _stop_reason(self, error):
        """What stopped the core (and is then cleared), if anything did;
        else `error`, the exception the core's unwinding became."""
        reason, self.host_error = self.host_error, None
        return error if reason is None else reason

    cdef tuple _fit(self, double[:, :] obs, int[:, :] cm, double[:] predictors, int[:] pcm,
                    object leftCensorThresholds, object rightCensorThresholds,
                    bint with_forecast, progress):
        """Fits the model to (obs, cm) and, `with_forecast`, forecasts the case
        (predictors, pcm) from the new kept samples; returns (mu, cov view)
        and, `with_forecast`, the forecasts. `progress` counts the sweeps of
        the chain and, `with_forecast`, then one predictive sweep per kept
        sample. Without a forecast the thresholds may be given per value."""
        cdef Py_ssize_t n = self.num_vars, nobs = obs.shape[1], kept = self._num_samples_to_keep()
        mu, cov = self._kept_sample_arrays()
        forecasts = self._forecast_array() if with_forecast else None
        cdef double[:, ::1] obs_c = _c_matrix("obs", obs, n, nobs)
        cdef int[:, ::1] cm_c = _c_matrix("cm", cm, n, nobs)
        cdef double[::1] predictors_c = _c_vector("predictors", predictors, n) if with_forecast else None
        cdef int[::1] pcm_c = _c_vector("pcm", pcm, n) if with_forecast else None
        left, right, columns = _threshold_pair(leftCensorThresholds, rightCensorThresholds, n, nobs,
                                               not with_forecast, "value")
        cdef double[::1] left_c = left
        cdef double[::1] right_c = right
        cdef int threshold_columns = columns
        cdef double[:, ::1] muv = _c_matrix[double]("mu", mu, kept, n)
        cdef double[:, ::1] covv = _c_matrix[double]("cov", cov, kept, self._num_cov_parameters())
        cdef double[:, ::1] forecastsv = (
            _c_matrix[double]("forecasts", forecasts, self._num_forecast_samples(), n) if with_forecast else None)
        progress_call, bar = _progress_callable(
            progress, <long long>self.chain_length + (kept if with_forecast else 0))
        with self.lock:
            self.progress = progress_call
            self._arm_progress_report()
            try:
                with nogil:
                    if with_forecast:
                        self.drel_wrapper.sampleParamsAndForecast(
                            &obs_c[0, 0], &cm_c[0, 0], <int>nobs, &predictors_c[0], &pcm_c[0],
                            &left_c[0], &right_c[0], &muv[0, 0], &covv[0, 0], &forecastsv[0, 0])
                    else:
                        self.drel_wrapper.sampleParams(&obs_c[0, 0], &cm_c[0, 0], <int>nobs,
                                                       &left_c[0], &right_c[0], &muv[0, 0], &covv[0, 0],
                                                       threshold_columns)
            except RuntimeError as error:
                raise self._stop_reason(error) from None
            finally:
                self.progress = None
                if bar is not None:
                    bar.close()
            self.has_sampled = 1
        return (mu, covv, forecasts) if with_forecast else (mu, covv)

    def sample_and_forecast(self, double[:, :] obs, int[:, :] cm, double[:] predictors, int[:] pcm,
                            double[:] leftCensorThresholds, double[:] rightCensorThresholds, *,
                            progress=None):
        """Fits the model and forecasts one case from the new fit, in one call.

        The same fit as `sample`, followed by the same forecast as
        `forecast`; the case is checked before the fit starts. A call that
        raises leaves the previous fit in place. Its progress counts the
        sweeps of the chain and then one predictive sweep per kept sample.

        Parameters
        ----------
        %(data)s
        %(case)s
        %(thresholds)s
        %(progress)s

        Returns
        -------
        %(kept)s
        %(forecasts)s

        Raises
        ------
        %(argument_type_errors)s
        ValueError
            %(argument_value_errors)s
            %(data_errors)s
            %(case_errors)s
            F < 0 (`chain_length` below 2 `burn_in`).
        IndexError
            %(empty_arguments)s
            K = 0 (`chain_length` equal to `burn_in`).
            F = 0 (`chain_length` equal to 2 `burn_in`).
        %(fit_errors)s
        %(interrupt)s
        """
        return self._fit(obs, cm, predictors, pcm, leftCensorThresholds, rightCensorThresholds, True, progress)

    def sample(self, double[:, :] obs, int[:, :] cm,
               leftCensorThresholds, rightCensorThresholds, *, progress=None):
        """Fits the model: runs the Gibbs chain on the record and keeps its
        parameter samples, replacing those of any earlier fit.

        Each of the `chain_length` sweeps draws the covariance matrix, the
        mean vector and every missing or censored value in turn; each sweep
        from the `burn_in`-th on is kept. A fit that raises leaves the
        previous fit in place.

        Parameters
        ----------
        %(data)s
        %(value_thresholds)s
        %(progress)s

        Returns
        -------
        %(kept)s

        Raises
        ------
        %(argument_type_errors)s
        ValueError
            %(argument_value_errors)s
            %(data_errors)s
        IndexError
            %(empty_arguments)s
            K = 0 (`chain_length` equal to `burn_in`).
        %(fit_errors)s
        %(interrupt)s

        Examples
        --------
        >>> import numpy as np
        >>> from drelmodel.pydrel import PyDREL, OBSERVED, LEFTCENSORED, MISSING
        >>> rng = np.random.default_rng(1)
        >>> obs = rng.multivariate_normal([0, 0], [[1, 0.7], [0.7, 1]], size=60).T.copy()
        >>> cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
        >>> cm[1, obs[1] < -1] = LEFTCENSORED       # not measured below -1
        >>> cm[0, ::10] = MISSING
        >>> left, right = np.array([-np.inf, -1.0]), np.full(2, np.inf)
        >>> model = PyDREL(2, 50, 250, 7, verbose=False)
        >>> mu, cov = model.sample(obs, cm, left, right)
        >>> mu.shape, np.asarray(cov).shape       # K = 200 kept samples
        ((200, 2), (200, 3))
        """
        return self._fit(obs, cm, None, None, leftCensorThresholds, rightCensorThresholds, False, progress)

    def forecast(self, double[:] predictors, int[:] pcm,
                 double[:] leftCensorThresholds, double[:] rightCensorThresholds, *, seed=None):
        """Forecasts one case from the kept samples of the latest fit.

        For each kept sample, one imputation sweep over the case draws its
        MISSING and censored values from their conditional normal
        distributions given the other values; the first `burn_in` sweeps are
        discarded. By default the draws continue the object's random source
        (and its visiting order), so the same case forecast twice gives other
        draws; with `seed` they come from a source of their own, seeded as
        ``PyDREL(..., seed, reproducible=True)`` seeds a new object's, and the
        same seed gives the same draws.

        Parameters
        ----------
        %(case)s
        %(thresholds)s
        %(seed)s

        Returns
        -------
        %(forecasts)s

        Raises
        ------
        SystemExit
            Before any fit, after printing the line
            "Attempted to generate forecasts when sampling has not occurred. Exiting."
        %(argument_type_errors)s
        ValueError
            %(argument_value_errors)s
            %(case_errors)s
            F < 0 (`chain_length` below 2 `burn_in`).
        IndexError
            %(empty_arguments)s
            F = 0 (`chain_length` equal to 2 `burn_in`).
        OverflowError
            A `seed` outside the 32-bit signed range.
        %(interrupt)s

        Examples
        --------
        >>> import numpy as np
        >>> from drelmodel.pydrel import PyDREL, OBSERVED, MISSING
        >>> obs = np.random.default_rng(2).multivariate_normal([0, 0], [[1, 0.8], [0.8, 1]], size=50).T.copy()
        >>> model = PyDREL(2, 100, 600, 3, verbose=False)
        >>> _ = model.sample(obs, np.ones((2, 50), np.int32), np.full(2, -np.inf), np.full(2, np.inf))
        >>> case = np.array([1.5, np.nan])          # variable 1 to forecast
        >>> flags = np.array([OBSERVED, MISSING], dtype=np.int32)
        >>> forecasts = model.forecast(case, flags, np.full(2, -np.inf), np.full(2, np.inf))
        >>> forecasts.shape                         # F = 600 - 2 * 100
        (400, 2)
        >>> bool((forecasts[:, 0] == 1.5).all())
        True

        A seed gives the same draws whatever was drawn before:

        >>> again = model.forecast(case, flags, np.full(2, -np.inf), np.full(2, np.inf), seed=11)
        >>> _ = model.forecast(case, flags, np.full(2, -np.inf), np.full(2, np.inf))
        >>> bool((model.forecast(case, flags, np.full(2, -np.inf), np.full(2, np.inf), seed=11) == again).all())
        True
        """
        self._require_sample("generate forecasts")
        cdef bint seeded = seed is not None
        cdef int seed_c = seed if seeded else 0
        cdef Py_ssize_t n = self.num_vars
        forecasts = self._forecast_array()
        cdef double[::1] predictors_c = _c_vector("predictors", predictors, n)
        cdef int[::1] pcm_c = _c_vector("pcm", pcm, n)
        cdef double[::1] left_c = _c_vector("leftCensorThresholds", leftCensorThresholds, n)
        cdef double[::1] right_c = _c_vector("rightCensorThresholds", rightCensorThresholds, n)
        cdef double[:, ::1] forecastsv = _c_matrix[double]("forecasts", forecasts,
                                                           self._num_forecast_samples(), n)
        with self.lock:
            self._arm_progress_report()
            try:
                with nogil:
                    if seeded:
                        self.drel_wrapper.forecastSeeded(seed_c, &predictors_c[0], &pcm_c[0], &left_c[0],
                                                         &right_c[0], &forecastsv[0, 0])
                    else:
                        self.drel_wrapper.forecast(&predictors_c[0], &pcm_c[0], &left_c[0], &right_c[0],
                                                   &forecastsv[0, 0])
            except RuntimeError as error:
                raise self._stop_reason(error) from None
        return forecasts

    def gen_climatology(self, *, seed=None):
        """Unconditional samples of all variables from the latest fit.

        Sample s is drawn from the normal distribution of kept sample s, for
        the first F kept samples. The draws come from a fresh random source
        with a fixed seed, so every call returns the same samples.

        Parameters
        ----------
        seed : None or int, optional, keyword-only
            The seed of that fresh source, in the range of `random_seed`;
            None (default) is the fixed seed 5.

        Returns
        -------
        climatologies : ndarray of float64, shape (F, n)
            One row per sample.

        Raises
        ------
        SystemExit
            Before any fit, after printing the line
            "Attempted to generate climatology when sampling has not occurred. Exiting."
        TypeError
            A `seed` without an integer conversion, or a positional argument.
        OverflowError
            A `seed` outside the 32-bit signed range.
        ValueError
            F < 0 (`chain_length` below 2 `burn_in`).
        IndexError
            F = 0.
        """
        self._require_sample("generate climatology")
        cdef bint seeded = seed is not None
        cdef int seed_c = seed if seeded else 0
        climatologies = self._forecast_array()
        cdef double[:, ::1] climatologiesv = _c_matrix[double]("climatologies", climatologies,
                                                       self._num_forecast_samples(), self.num_vars)
        with self.lock, nogil:
            if seeded:
                self.drel_wrapper.genClimatology(&climatologiesv[0, 0], seed_c)
            else:
                self.drel_wrapper.genClimatology(&climatologiesv[0, 0])
        return climatologies

    def calc_densities(self, double[:, :] obs, int[:] flags, leftCensorThresholds,
                       rightCensorThresholds, int position):
        """Log predictive density of one variable given the others, case by case.

        For case t, the density of variable `position` at its value given
        the other variables of the case, averaged over the kept samples
        after the first `burn_in` (F of them), and its logarithm taken. A
        censored variable `position` scores the probability of its censored
        side instead. The average is taken in log space (each sample's log
        density or log tail probability, combined by log-sum-exp), so the
        result stays finite however far in a tail the case lies. The cases
        are not checked: a NaN gives NaN, an infinite value -inf.

        Parameters
        ----------
        obs : ndarray of float64, shape (n, T)
            T cases, one per column, every variable given.
        flags : ndarray of int32, shape (n,)
            One flag code per variable, for all cases; only that of variable
            `position` is read, as LEFTCENSORED, RIGHTCENSORED or else
            observed. MISSING is refused.
        %(value_thresholds)s
        position : int
            The index of the variable whose density is taken, 0 <= position < n.

        Returns
        -------
        log_densities : ndarray of float64, shape (T,)
            The log predictive density of each case; NaN throughout when F is
            not positive.

        Raises
        ------
        SystemExit
            Before any fit, after printing the line
            "Attempted to calculate densities when sampling has not occurred. Exiting."
        %(argument_type_errors)s
            `position` without an integer conversion.
        ValueError
            %(argument_value_errors)s
            A flag MISSING anywhere in `flags` (after a message line on
            standard output), or `obs` of more than 2**31 - 1 values.
        IndexError
            %(empty_arguments)s
            `position` outside 0..n-1.
        OverflowError
            `position` outside the 32-bit signed range.
        %(interrupt)s
        """
        self._require_sample("calculate densities")
        cdef Py_ssize_t n = self.num_vars, nobs = obs.shape[1]
        # Before the result is allocated: its length comes from obs.
        _check_index_range("obs", n, nobs)
        log_densities = _filled(nobs)
        cdef double[:, ::1] obs_c = _c_matrix("obs", obs, n, nobs)
        cdef int[::1] flags_c = _c_vector("flags", flags, n)
        left, right, columns = _threshold_pair(leftCensorThresholds, rightCensorThresholds, n, nobs, True, "case")
        cdef double[::1] left_c = left
        cdef double[::1] right_c = right
        cdef int threshold_columns = columns
        cdef double[::1] log_densitiesv = _c_vector[double]("log_densities", log_densities, nobs)
        with self.lock:
            self._arm_progress_report()
            try:
                with nogil:
                    self.drel_wrapper.calcDensitiesOnePredictand(&obs_c[0, 0], &flags_c[0], <int>nobs,
                                                                 &left_c[0], &right_c[0], position,
                                                                 &log_densitiesv[0], threshold_columns)
            except RuntimeError as error:
                raise self._stop_reason(error) from None
        return log_densities

    def get_settings(self):
        """The constructor's arguments.

        Returns
        -------
        dict
            ``num_vars``, ``burn_in``, ``chain_length``, ``random_seed`` (int),
            ``reproducible`` (bool), ``wishart`` (str), ``censored_moves``
            (bool, "auto" or a tuple of variable indices) and
            ``block_missing`` (bool).
        """
        return {"num_vars": self.num_vars, "burn_in": self.burn_in,
                "chain_length": self.chain_length, "random_seed": self.random_seed,
                "reproducible": bool(self.reproducible), "wishart": self.wishart,
                "censored_moves": self.censored_moves, "block_missing": bool(self.block_missing)}

    @property
    def moved_variables(self):
        """The variables whose moves the latest fit ran.

        Returns
        -------
        tuple of int
            Their indices in increasing order: with ``censored_moves="auto"``
            those the pilot chose, with True every variable with censored
            values; empty before a fit.
        """
        with self.lock:
            return tuple(self.drel_wrapper.movedVariables())

    def move_pilot(self, double[:, :] obs, int[:, :] cm, leftCensorThresholds, rightCensorThresholds):
        """Runs the pilot that a fit with ``censored_moves="auto"`` runs
        first, and returns its statistics, for `choose_moves`.

        The pilot runs from the fit's starting point on copies of the
        object's random source, whatever the object's `censored_moves`, and
        leaves the object as a fit would find it: the object's fits, draws
        and kept samples are unchanged.

        Parameters
        ----------
        %(data)s
        %(value_thresholds)s

        Returns
        -------
        ndarray of float64, shape (S, 2 n)
            Each variable's mean, then its log variance, after each of the
            pilot's S sweeps past its warm-up; S = 0 where no pilot runs
            (no censored value, or `burn_in` shorter than the pilot).

        Raises
        ------
        %(argument_type_errors)s
        ValueError
            %(argument_value_errors)s
            %(data_errors)s
        """
        cdef Py_ssize_t n = self.num_vars, nobs = obs.shape[1]
        cdef double[:, ::1] obs_c = _c_matrix("obs", obs, n, nobs)
        cdef int[:, ::1] cm_c = _c_matrix("cm", cm, n, nobs)
        left, right, columns = _threshold_pair(leftCensorThresholds, rightCensorThresholds, n, nobs, True, "value")
        cdef double[::1] left_c = left
        cdef double[::1] right_c = right
        cdef int threshold_columns = columns
        statistics = _filled((DrelWrapper.pilotRows(), 2 * n))
        cdef double[:, ::1] statistics_c = statistics
        cdef int rows
        with self.lock:
            with nogil:
                rows = self.drel_wrapper.movePilot(&obs_c[0, 0], &cm_c[0, 0], <int>nobs, &left_c[0], &right_c[0],
                                                   threshold_columns, &statistics_c[0, 0])
        return statistics[:rows]

    def choose_moves(self, pilots):
        """The variables whose censored moves pay, judged from the pilots of
        several chains of one record together.

        The pilots are those of chains of the record of this object's latest
        `move_pilot` (one is this object's), judged as ``censored_moves="auto"``
        judges one pilot, their squared jumps pooled and their variances
        averaged: k pilots estimate each variable's effective samples per
        sweep with about 1/sqrt(k) of one pilot's error. A fit of that
        record with ``censored_moves`` set to the indices returned is the
        chain that ``censored_moves="auto"`` gives where its own pilot
        chooses them.

        Parameters
        ----------
        pilots : sequence of array_like of float64
            The statistics `move_pilot` returned, each of shape (S, 2 n).

        Returns
        -------
        tuple of int
            The chosen variables' indices in increasing order: every variable
            with censored values where no pilot runs, none without one.

        Raises
        ------
        ValueError
            No pilots, or one of another shape than `move_pilot` returns.
        """
        cdef Py_ssize_t n = self.num_vars
        arrays = [np.asarray(pilot, dtype=np.float64) for pilot in pilots]
        cdef Py_ssize_t rows = DrelWrapper.pilotRows()
        if any(array.shape == (0, 2 * n) for array in arrays):
            stacked = np.zeros((0, rows, 2 * n))
        else:
            for array in arrays:
                if array.shape != (rows, 2 * n):
                    raise ValueError(f"each of pilots must have the shape move_pilot returns, ({rows}, {2 * n}) "
                                     f"or (0, {2 * n}), got {array.shape}")
            stacked = np.ascontiguousarray(arrays, dtype=np.float64).reshape(len(arrays), rows, 2 * n)
        cdef double[:, :, ::1] stacked_c = stacked
        cdef double* first = &stacked_c[0, 0, 0] if stacked.shape[0] else NULL
        cdef int count = <int>stacked.shape[0]
        with self.lock:
            chosen = self.drel_wrapper.chooseMoves(first, count)
        return tuple(chosen)

    def get_samples(self):
        """Copies of the kept samples of the latest fit.

        Returns
        -------
        mu : ndarray of float64, shape (K, n)
            The kept mean vectors, as `sample` returns them.
        cov : ndarray of float64, shape (K, n (n + 1) / 2)
            The kept covariance matrices, packed as `sample` returns them.

        Raises
        ------
        RuntimeError
            Before any fit.
        """
        if not self.has_sampled:
            raise RuntimeError("The model has no kept samples: it has not been fitted")
        mu, cov = self._kept_sample_arrays()
        cdef double[:, ::1] muv = mu
        cdef double[:, ::1] covv = cov
        with self.lock, nogil:
            self.drel_wrapper.getSamples(&muv[0, 0], &covv[0, 0])
        return mu, cov

    def set_samples(self, double[:, :] mu, double[:, :] cov):
        """Replaces the kept samples, and marks the model as fitted.

        Parameters
        ----------
        mu : ndarray of float64, shape (K, n)
            Kept mean vectors, laid out as `sample` returns them.
        cov : ndarray of float64, shape (K, n (n + 1) / 2)
            Kept covariance matrices, packed as `sample` returns them.

        Returns
        -------
        None

        Raises
        ------
        TypeError
            A missing argument, or one without the buffer interface.
        ValueError
            An array of another element type, number of dimensions or shape,
            a read-only array, a non-finite mean, or a covariance that is not
            finite and positive definite; the kept samples are then unchanged.
        IndexError
            None or an array with an empty axis.
        """
        cdef Py_ssize_t kept = self._num_samples_to_keep()
        cdef double[:, ::1] mu_c = _c_matrix("mu", mu, kept, self.num_vars)
        cdef double[:, ::1] cov_c = _c_matrix("cov", cov, kept, self._num_cov_parameters())
        with self.lock, nogil:
            self.drel_wrapper.setSamples(&mu_c[0, 0], &cov_c[0, 0])
            self.has_sampled = 1

    def __str__(self):
        """The string "Hey"."""
        return "Hey"


for _method in (PyDREL.sample_and_forecast, PyDREL.sample, PyDREL.move_pilot, PyDREL.forecast, PyDREL.calc_densities):
    _method.__doc__ = _with_docstring_parts(_method.__doc__)
del _method


def forecast_cases(PyDREL engine, double[:, :] cases, int[:, :] flags, double[:, :] left, double[:, :] right,
                   *, seeds=None):
    """forecast_cases(engine, cases, flags, left, right, *, seeds=None)

    Forecasts of several cases from `engine`'s kept samples: what the calls
    ``engine.forecast(cases[i], flags[i], left[i], right[i], seed=s_i)``
    give one after another, i = 0, 1, ..., as one array, with the
    interpreter lock released once for all the cases rather than per case.
    s_i is ``seeds[i]``, or None without `seeds` (the draws then continue
    the engine's source from case to case, as those calls would).

    Parameters
    ----------
    engine : PyDREL
        A fitted engine (or one given its samples).
    cases, left, right : ndarray of float64, shape (N, n)
        Per case, the values and the left and right thresholds, as
        `PyDREL.forecast` takes one case's.
    flags : ndarray of int32, shape (N, n)
        Per case, the flags of its values.
    seeds : array_like of int, shape (N,), optional, keyword-only
        Per case, the seed of its draws.

    Returns
    -------
    ndarray of float64, shape (N, F, n)
        Case i's forecasts in row i.

    Raises
    ------
    As `PyDREL.forecast` raises them for the first case refused (the cases
    before it are forecast); ValueError also for arrays of other shapes,
    OverflowError for a seed outside the 32-bit signed range.
    """
    engine._require_sample("generate forecasts")
    cdef Py_ssize_t n = engine.num_vars
    cdef Py_ssize_t count = cases.shape[0]
    cdef double[:, ::1] cases_c = _c_matrix("cases", cases, count, n)
    cdef int[:, ::1] flags_c = _c_matrix("flags", flags, count, n)
    cdef double[:, ::1] left_c = _c_matrix("left", left, count, n)
    cdef double[:, ::1] right_c = _c_matrix("right", right, count, n)
    cdef bint seeded = seeds is not None
    cdef int[::1] seeds_c = _case_seeds(seeds, count) if seeded else None
    forecasts = _filled((count, engine._num_forecast_samples(), n))
    cdef double[:, :, ::1] forecastsv = forecasts
    cdef Py_ssize_t i
    with engine.lock:
        engine._arm_progress_report()
        try:
            with nogil:
                for i in range(count):
                    if seeded:
                        engine.drel_wrapper.forecastSeeded(seeds_c[i], &cases_c[i, 0], &flags_c[i, 0],
                                                           &left_c[i, 0], &right_c[i, 0], &forecastsv[i, 0, 0])
                    else:
                        engine.drel_wrapper.forecast(&cases_c[i, 0], &flags_c[i, 0], &left_c[i, 0],
                                                     &right_c[i, 0], &forecastsv[i, 0, 0])
        except RuntimeError as error:
            raise engine._stop_reason(error) from None
    return forecasts


cdef int[::1] _case_seeds(object seeds, Py_ssize_t count):
    """The seeds of `count` cases as C ints; OverflowError for one outside
    the 32-bit signed range, which `PyDREL.forecast` refuses too."""
    values = np.asarray(seeds, dtype=np.int64).ravel()
    if values.shape[0] != count:
        raise ValueError(f"seeds has shape {np.shape(seeds)}, expected ({count},)")
    if count and (values.min() < -INT_MAX - 1 or values.max() > INT_MAX):
        raise OverflowError("a seed is outside the 32-bit signed range")
    return np.ascontiguousarray(values, dtype=np.intc)
