# cython: language_level=3, embedsignature=False
# distutils: language = c++
"""Python binding of the Gibbs sampler: NumPy arrays in and out.

Every method takes typed views of its array arguments, allocates its result
arrays filled with -9999.0, checks that no view is empty, checks the shapes
against the model's number of variables, and hands the facade the address of
the first element of each buffer. Strided arguments are copied into
C-ordered temporaries; contiguous ones are passed in place. The facade runs
without the interpreter lock, one call at a time per object.
"""

cimport numpy as cnp

import sys
import threading

import numpy as np

cnp.import_array()

cdef extern from "DrelWrapper.h" namespace "drel" nogil:
    cdef cppclass DrelWrapper:
        DrelWrapper() except +
        DrelWrapper(int numVars, int burnIn, int chainLength, int randomSeed,
                    bint reproducibleOrder) except +
        int sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                         double* rightCensorThresholds, double* muParameters,
                         double* covarianceParameters) except +
        int forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                     double* rightCensorThresholds, double* forecasts) except +
        int sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors,
                                    int* predictorFlags, double* leftCensorThresholds,
                                    double* rightCensorThresholds, double* muParameters,
                                    double* covarianceParameters, double* forecasts) except +
        int genClimatology(double* climatologies) except +
        int getSamples(double* muParameters, double* covarianceParameters) except +
        int setSamples(const double* muParameters, const double* covarianceParameters) except +
        int calcDensitiesOnePredictand(double* obs, int* flags, int nobs,
                                       double* leftCensorThresholds,
                                       double* rightCensorThresholds, int pos,
                                       double* logDensities) except +

ctypedef fused element:
    double
    int

cdef Py_ssize_t INT32_MAX = 2147483647


cdef void _check_index_range(str name, Py_ssize_t rows, Py_ssize_t cols) except *:
    if rows * cols > INT32_MAX:
        raise ValueError(f"{name} has {rows * cols} elements, more than the 32-bit index range allows")


cdef void _check_shape(str name, element[:, :] view, Py_ssize_t rows, Py_ssize_t cols) except *:
    if view.shape[0] != rows or view.shape[1] != cols:
        raise ValueError(f"{name} has shape ({view.shape[0]}, {view.shape[1]}), "
                         f"expected ({rows}, {cols})")
    _check_index_range(name, rows, cols)


cdef void _check_length(str name, element[:] view, Py_ssize_t length) except *:
    if view.shape[0] != length:
        raise ValueError(f"{name} has shape ({view.shape[0]},), expected ({length},)")


cdef element[:, ::1] _c_ordered_2d(element[:, :] view):
    """The view itself when it is C-contiguous, otherwise a C-ordered copy."""
    if view.is_c_contig():
        return <object>view
    return view.copy()


cdef element[::1] _c_ordered_1d(element[:] view):
    """The view itself when it is contiguous, otherwise a contiguous copy."""
    if view.is_c_contig():
        return <object>view
    return view.copy()


cdef _filled(shape):
    """A new C-ordered float64 array whose elements all start as -9999.0,
    made in place: no temporary of the array's size."""
    return np.full(shape, -9999.0, order="C")


cdef class PyDREL:
    cdef DrelWrapper drel_wrapper
    cdef int chain_length
    cdef int burn_in
    cdef int num_vars
    cdef int has_sampled
    cdef int random_seed
    cdef bint reproducible
    cdef object lock

    def __cinit__(self, int num_vars, int burn_in, int chain_length, int random_seed, *,
                  bint reproducible=False):
        self.drel_wrapper = DrelWrapper(num_vars, burn_in, chain_length, random_seed, reproducible)
        self.chain_length = chain_length
        self.burn_in = burn_in
        self.num_vars = num_vars
        self.has_sampled = 0
        self.random_seed = random_seed
        self.reproducible = reproducible
        self.lock = threading.Lock()

    # The counts are 64-bit: the 32-bit fields may not hold their differences.
    cdef Py_ssize_t _num_samples_to_keep(self):
        return <Py_ssize_t>self.chain_length - self.burn_in

    cdef Py_ssize_t _num_forecast_samples(self):
        return <Py_ssize_t>self.chain_length - 2 * <Py_ssize_t>self.burn_in

    cdef Py_ssize_t _num_cov_parameters(self):
        return (<Py_ssize_t>self.num_vars) * (self.num_vars - 1) // 2 + self.num_vars

    cdef tuple _kept_sample_arrays(self):
        """New (cov, mu) result arrays for the kept samples, cov made first."""
        cov = _filled((self._num_samples_to_keep(), self._num_cov_parameters()))
        mu = _filled((self._num_samples_to_keep(), self.num_vars))
        return cov, mu

    cdef void _require_sample(self, str what) except *:
        if not self.has_sampled:
            print(f"Attempted to {what} when sampling has not occurred. Exiting.")
            sys.exit(1)

    cdef void _check_case(self, double[:] predictors, int[:] pcm,
                          double[:] leftCensorThresholds, double[:] rightCensorThresholds) except *:
        _check_length("predictors", predictors, self.num_vars)
        _check_length("pcm", pcm, self.num_vars)
        self._check_thresholds(leftCensorThresholds, rightCensorThresholds)

    cdef void _check_thresholds(self, double[:] leftCensorThresholds,
                                double[:] rightCensorThresholds) except *:
        _check_length("leftCensorThresholds", leftCensorThresholds, self.num_vars)
        _check_length("rightCensorThresholds", rightCensorThresholds, self.num_vars)

    def sample_and_forecast(self, double[:, :] obs, int[:, :] cm, double[:] predictors, int[:] pcm,
                            double[:] leftCensorThresholds, double[:] rightCensorThresholds):
        cdef Py_ssize_t nobs = obs.shape[1]
        cov, mu = self._kept_sample_arrays()
        cdef double[:, ::1] covv = cov
        cdef double[:, ::1] muv = mu
        forecasts = _filled((self._num_forecast_samples(), self.num_vars))
        cdef double[:, ::1] forecastsv = forecasts

        obs[0, 0]; cm[0, 0]; predictors[0]; pcm[0]
        leftCensorThresholds[0]; rightCensorThresholds[0]
        muv[0, 0]; covv[0, 0]; forecastsv[0, 0]

        _check_shape("obs", obs, self.num_vars, nobs)
        _check_shape("cm", cm, self.num_vars, nobs)
        self._check_case(predictors, pcm, leftCensorThresholds, rightCensorThresholds)
        cdef double[:, ::1] obs_c = _c_ordered_2d(obs)
        cdef int[:, ::1] cm_c = _c_ordered_2d(cm)
        cdef double[::1] predictors_c = _c_ordered_1d(predictors)
        cdef int[::1] pcm_c = _c_ordered_1d(pcm)
        cdef double[::1] left_c = _c_ordered_1d(leftCensorThresholds)
        cdef double[::1] right_c = _c_ordered_1d(rightCensorThresholds)
        with self.lock:
            with nogil:
                self.drel_wrapper.sampleParamsAndForecast(
                    &obs_c[0, 0], &cm_c[0, 0], <int>nobs, &predictors_c[0], &pcm_c[0],
                    &left_c[0], &right_c[0], &muv[0, 0], &covv[0, 0], &forecastsv[0, 0])
            self.has_sampled = 1
        return mu, covv, forecasts

    def sample(self, double[:, :] obs, int[:, :] cm,
               double[:] leftCensorThresholds, double[:] rightCensorThresholds):
        cdef Py_ssize_t nobs = obs.shape[1]
        cov, mu = self._kept_sample_arrays()
        cdef double[:, ::1] covv = cov
        cdef double[:, ::1] muv = mu

        obs[0, 0]; cm[0, 0]; leftCensorThresholds[0]; rightCensorThresholds[0]
        muv[0, 0]; covv[0, 0]

        _check_shape("obs", obs, self.num_vars, nobs)
        _check_shape("cm", cm, self.num_vars, nobs)
        self._check_thresholds(leftCensorThresholds, rightCensorThresholds)
        cdef double[:, ::1] obs_c = _c_ordered_2d(obs)
        cdef int[:, ::1] cm_c = _c_ordered_2d(cm)
        cdef double[::1] left_c = _c_ordered_1d(leftCensorThresholds)
        cdef double[::1] right_c = _c_ordered_1d(rightCensorThresholds)
        with self.lock:
            with nogil:
                self.drel_wrapper.sampleParams(&obs_c[0, 0], &cm_c[0, 0], <int>nobs,
                                               &left_c[0], &right_c[0], &muv[0, 0], &covv[0, 0])
            self.has_sampled = 1
        return mu, covv

    def forecast(self, double[:] predictors, int[:] pcm,
                 double[:] leftCensorThresholds, double[:] rightCensorThresholds):
        self._require_sample("generate forecasts")
        forecasts = _filled((self._num_forecast_samples(), self.num_vars))
        cdef double[:, ::1] forecastsv = forecasts

        predictors[0]; pcm[0]; leftCensorThresholds[0]; rightCensorThresholds[0]
        forecastsv[0, 0]

        self._check_case(predictors, pcm, leftCensorThresholds, rightCensorThresholds)
        cdef double[::1] predictors_c = _c_ordered_1d(predictors)
        cdef int[::1] pcm_c = _c_ordered_1d(pcm)
        cdef double[::1] left_c = _c_ordered_1d(leftCensorThresholds)
        cdef double[::1] right_c = _c_ordered_1d(rightCensorThresholds)
        with self.lock:
            with nogil:
                self.drel_wrapper.forecast(&predictors_c[0], &pcm_c[0], &left_c[0], &right_c[0],
                                           &forecastsv[0, 0])
        return forecasts

    def gen_climatology(self):
        self._require_sample("generate climatology")
        climatologies = _filled((self._num_forecast_samples(), self.num_vars))
        cdef double[:, ::1] climatologiesv = climatologies
        climatologiesv[0, 0]
        with self.lock:
            with nogil:
                self.drel_wrapper.genClimatology(&climatologiesv[0, 0])
        return climatologies

    def calc_densities(self, double[:, :] obs, int[:] flags, double[:] leftCensorThresholds,
                       double[:] rightCensorThresholds, int position):
        self._require_sample("calculate densities")
        cdef Py_ssize_t nobs = obs.shape[1]
        # Before the result is allocated: its length comes from obs.
        _check_index_range("obs", self.num_vars, nobs)
        log_densities = _filled(nobs)
        cdef double[::1] log_densitiesv = log_densities

        obs[0, 0]; flags[0]; leftCensorThresholds[0]; rightCensorThresholds[0]
        log_densitiesv[0]

        _check_shape("obs", obs, self.num_vars, nobs)
        _check_length("flags", flags, self.num_vars)
        self._check_thresholds(leftCensorThresholds, rightCensorThresholds)
        cdef double[:, ::1] obs_c = _c_ordered_2d(obs)
        cdef int[::1] flags_c = _c_ordered_1d(flags)
        cdef double[::1] left_c = _c_ordered_1d(leftCensorThresholds)
        cdef double[::1] right_c = _c_ordered_1d(rightCensorThresholds)
        with self.lock:
            with nogil:
                self.drel_wrapper.calcDensitiesOnePredictand(&obs_c[0, 0], &flags_c[0], <int>nobs,
                                                             &left_c[0], &right_c[0], position,
                                                             &log_densitiesv[0])
        return log_densities

    def get_settings(self):
        """The constructor's arguments, as a dict."""
        return {"num_vars": self.num_vars, "burn_in": self.burn_in,
                "chain_length": self.chain_length, "random_seed": self.random_seed,
                "reproducible": bool(self.reproducible)}

    def get_samples(self):
        """Copies of the kept samples: (mu, cov) laid out as `sample` returns them."""
        if not self.has_sampled:
            raise RuntimeError("The model has no kept samples: it has not been fitted")
        cov, mu = self._kept_sample_arrays()
        cdef double[:, ::1] muv = mu
        cdef double[:, ::1] covv = cov
        with self.lock:
            with nogil:
                self.drel_wrapper.getSamples(&muv[0, 0], &covv[0, 0])
        return mu, cov

    def set_samples(self, double[:, :] mu, double[:, :] cov):
        """Replaces the kept samples by `mu` and `cov`, shaped and packed as
        `sample` returns them, and marks the model as fitted. Every value must
        be finite and every covariance positive definite."""
        mu[0, 0]; cov[0, 0]
        _check_shape("mu", mu, self._num_samples_to_keep(), self.num_vars)
        _check_shape("cov", cov, self._num_samples_to_keep(), self._num_cov_parameters())
        cdef double[:, ::1] mu_c = _c_ordered_2d(mu)
        cdef double[:, ::1] cov_c = _c_ordered_2d(cov)
        with self.lock:
            with nogil:
                self.drel_wrapper.setSamples(&mu_c[0, 0], &cov_c[0, 0])
            self.has_sampled = 1

    def __str__(self):
        return "Hey"
