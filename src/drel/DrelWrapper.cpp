/*
 * Converts the caller's row-major C arrays into Eigen matrices, passes them to a shared DrelG
 * model, and copies the results back out as row-major arrays: one mean row per kept sample, one
 * packed upper triangle per covariance, and forecasts as samples by variables. A fit goes through
 * runChain, which stages the draws straight in the caller's mean and covariance buffers;
 * sampleParams and sampleParamsAndForecast call keepSamples only after the monitor has finished,
 * so a fit that throws leaves the previous kept samples in place. Forecasts, the climatology and
 * the densities all read the kept samples. The model's chain length is switched between uses:
 * runChain sets it to the fit length and each forecast sets it to the number kept.
 */
#include "DrelWrapper.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConditionalNormal.h"
#include "ConsoleOutput.h"
#include "DenseKernels.h"
#include "DistributionFactory.h"
#include "LogProbability.h"
#include "SizeChecks.h"

namespace drel {

namespace {

// The log of one sample's contribution to the predictive density of a case,
// from the conditional normal N(condMean, condStdev^2) of the predictand:
// the log-probability of its censored side, or the log density of its
// observed value.
double logContribution(int flag, double value, double condMean, double condStdev, double logCondStdev,
                       double leftThreshold, double rightThreshold) {
    // The two censored flags give the log-probability of the censored side. Every other flag falls
    // through to the density of the value. Example: with condMean 1, condStdev 2 and left
    // threshold 0, the left case returns log Phi(-0.5).
    switch (flag) {
        case DrelG::LEFTCENSORED:
            return logNormalCdf((leftThreshold - condMean) / condStdev);
        case DrelG::RIGHTCENSORED:
            return logNormalSf((rightThreshold - condMean) / condStdev);
        default:
            // Subtracting log sigma turns the standard normal log density into that of N(condMean,
            // sigma^2), since p(x) = phi((x - m) / sigma) / sigma.
            return logNormalPdf((value - condMean) / condStdev) - logCondStdev;
    }
}

}  // namespace

DrelWrapper::DrelWrapper(int numVars, int burnIn, int chainLength, int randomSeed, bool reproducibleOrder,
                         const ConsoleSink& console)
    : m_numVars(numVars), m_numSamplesToBurn(burnIn), m_chainLength(chainLength), m_randomSeed(randomSeed) {
    // The model decides how many draws are kept, so that count is read back from it rather than
    // worked out here.
    m_drelModelPtr = std::make_shared<DrelG>(m_numVars, m_numSamplesToBurn, m_chainLength, m_randomSeed, console);
    m_numSamplesToKeep = m_drelModelPtr->getNumSamplesToKeep();
    // With the reproducible order, the visiting order is seeded from the same seed as the
    // variates, so two wrappers built alike run the same chain. A negative seed wraps modulo 2^32.
    if (reproducibleOrder) m_drelModelPtr->seedVisitingOrder(static_cast<std::uint32_t>(m_randomSeed));
}

// Element (i, j) is read from its row-major position in a d1 x d2 array. The result owns its copy,
// so the caller's array is not touched afterwards.
Eigen::MatrixXd DrelWrapper::row_major_to_matrixXd(double* a, int d1, int d2) const {
    Eigen::MatrixXd m(d1, d2);
    for (int i = 0; i < d1; ++i)
        for (int j = 0; j < d2; ++j) m(i, j) = a[getIndexOf2dArrayInRowMajor(i, j, d2)];
    return m;
}

Eigen::MatrixXi DrelWrapper::row_major_to_matrixXi(int* a, int d1, int d2) const {
    Eigen::MatrixXi m(d1, d2);
    for (int i = 0; i < d1; ++i)
        for (int j = 0; j < d2; ++j) m(i, j) = a[getIndexOf2dArrayInRowMajor(i, j, d2)];
    return m;
}

// Reads exactly m_numVars values as a single column, which is one case with one entry per
// variable.
Eigen::MatrixXd DrelWrapper::copyArrayToEigenMatrix(double* source) const {
    return Eigen::Map<const Eigen::VectorXd>(source, m_numVars);
}

Eigen::MatrixXi DrelWrapper::copyArrayToEigenMatrix(int* source) const {
    return Eigen::Map<const Eigen::VectorXi>(source, m_numVars);
}

void DrelWrapper::copyMuParamsIntoArray(const VectorVecD& source, double* target) const {
    const int numSamples = static_cast<int>(source.size());
    // An empty source takes the width the wrapper expects, so it passes the check only when the
    // number kept is zero.
    const int numVars = numSamples > 0 ? static_cast<int>(source[0].size()) : m_numVars;
    if (numSamples != m_numSamplesToKeep || numVars != m_numVars) {
        // The message is printed to the model's console and then thrown, so the caller sees it
        // either way.
        const char* message = "Problem in wrapper. Dimensions do not match target array. Exiting..";
        printLine(m_drelModelPtr->console(), message);
        throw std::invalid_argument(message);
    }
    for (int i = 0; i < numSamples; ++i)
        for (int j = 0; j < numVars; ++j) target[getIndexOf2dArrayInRowMajor(i, j, numVars)] = source[i](j);
}

void DrelWrapper::copyCovarianceParamsIntoArray(const VectorMatD& source, double* target) const {
    // With no samples nothing is written. Otherwise the width is taken from the first sample.
    if (source.empty()) return;
    // Each covariance takes n (n + 1) / 2 slots (6 for n = 3). Sample k's triangle starts at row k
    // of a row-major array that many columns wide.
    const int numParams = static_cast<int>(packedSize(source[0].rows()));
    for (size_t k = 0; k < source.size(); ++k)
        packUpperTriangle(source[k], target + getIndexOf2dArrayInRowMajor(static_cast<int>(k), 0, numParams));
}

// The model returns variables by samples. This transposes it into the samples-by-variables layout
// of the output.
void DrelWrapper::copyForecastsIntoArray(const Eigen::MatrixXd& drelForecasts, double* forecasts) const {
    for (int s = 0; s < numForecastSamples(); ++s)
        for (int v = 0; v < m_numVars; ++v)
            forecasts[getIndexOf2dArrayInRowMajor(s, v, m_numVars)] = drelForecasts(v, s);
}

void DrelWrapper::runChain(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                           double* rightCensorThresholds, int thresholdColumns, double* muParameters,
                           double* covarianceParameters, WorkMonitor& monitor) {
    // The count of values is checked before any array is read at m_numVars x nobs.
    checkIndexRange(m_numVars, nobs, "data values");
    const Eigen::MatrixXd matD = row_major_to_matrixXd(obs, m_numVars, nobs);
    const Eigen::MatrixXi matD_mark = row_major_to_matrixXi(cm, m_numVars, nobs);
    const Eigen::MatrixXd leftCensorsMatrix = row_major_to_matrixXd(leftCensorThresholds, m_numVars, thresholdColumns);
    const Eigen::MatrixXd rightCensorsMatrix =
        row_major_to_matrixXd(rightCensorThresholds, m_numVars, thresholdColumns);
    // Forecasts leave the chain length at the number kept, so the fit length has to be restored
    // before every chain.
    m_drelModelPtr->setChainLength(m_chainLength);
    // The chain stages its kept draws straight in the two output buffers.
    m_drelModelPtr->runChain(matD, matD_mark, leftCensorsMatrix, rightCensorsMatrix, muParameters,
                             covarianceParameters, &monitor);
}

int DrelWrapper::movePilot(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                           double* rightCensorThresholds, int thresholdColumns, double* statistics) {
    checkIndexRange(m_numVars, nobs, "data values");
    const Eigen::MatrixXd pilot = m_drelModelPtr->pilotStatistics(
        row_major_to_matrixXd(obs, m_numVars, nobs), row_major_to_matrixXi(cm, m_numVars, nobs),
        row_major_to_matrixXd(leftCensorThresholds, m_numVars, thresholdColumns),
        row_major_to_matrixXd(rightCensorThresholds, m_numVars, thresholdColumns));
    // Nothing is written when no pilot runs. The returned row count of zero tells the caller so.
    for (int r = 0; r < pilot.rows(); ++r)
        for (int c = 0; c < pilot.cols(); ++c) statistics[getIndexOf2dArrayInRowMajor(r, c, pilot.cols())] = pilot(r, c);
    return static_cast<int>(pilot.rows());
}

std::vector<int> DrelWrapper::chooseMoves(double* pilots, int numPilots) {
    std::vector<Eigen::MatrixXd> matrices;
    // Pilots lie back to back, each pilotRows() x 2n values in row-major order. For example, 100
    // rows and n = 3 put pilot 2 at offset 1200. The long long keeps the offsets from overflowing
    // int.
    const long long size = static_cast<long long>(pilotRows()) * 2 * m_numVars;
    for (int p = 0; p < numPilots; ++p) matrices.push_back(row_major_to_matrixXd(pilots + p * size, pilotRows(), 2 * m_numVars));
    return m_drelModelPtr->chooseMoves(std::move(matrices));
}

int DrelWrapper::sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                              double* rightCensorThresholds, double* muParameters, double* covarianceParameters,
                              int thresholdColumns) {
    // One monitor step per sweep of the chain.
    WorkMonitor monitor(m_progress, m_chainLength);
    runChain(obs, cm, nobs, leftCensorThresholds, rightCensorThresholds, thresholdColumns, muParameters,
             covarianceParameters, monitor);
    monitor.finish();
    // The staged buffers become the kept samples only after the whole chain has finished. The
    // return value is always 0, and failures come back as exceptions.
    m_drelModelPtr->keepSamples(muParameters, covarianceParameters, m_numSamplesToKeep);
    return 0;
}

int DrelWrapper::forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                          double* rightCensorThresholds, double* forecasts) {
    return forecastFrom(std::nullopt, predictors, predictorFlags, leftCensorThresholds, rightCensorThresholds,
                        forecasts);
}

int DrelWrapper::forecastSeeded(int seed, double* predictors, int* predictorFlags, double* leftCensorThresholds,
                                double* rightCensorThresholds, double* forecasts) {
    // The seed is reinterpreted as an unsigned 32-bit value, so a negative seed wraps.
    return forecastFrom(static_cast<std::uint32_t>(seed), predictors, predictorFlags, leftCensorThresholds,
                        rightCensorThresholds, forecasts);
}

// The forecast from the model's own random source, or from one seeded with `seed`.
int DrelWrapper::forecastFrom(std::optional<std::uint32_t> seed, double* predictors, int* predictorFlags,
                              double* leftCensorThresholds, double* rightCensorThresholds, double* forecasts) {
    const Eigen::MatrixXd predictorsMatrix = copyArrayToEigenMatrix(predictors);
    const Eigen::MatrixXi predictorFlagsMatrix = copyArrayToEigenMatrix(predictorFlags);
    const Eigen::MatrixXd leftCensorsMatrix = copyArrayToEigenMatrix(leftCensorThresholds);
    const Eigen::MatrixXd rightCensorsMatrix = copyArrayToEigenMatrix(rightCensorThresholds);
    // One monitor step per predictive sweep, and there is one sweep per kept sample.
    WorkMonitor monitor(m_progress, m_numSamplesToKeep);
    m_drelModelPtr->setChainLength(m_numSamplesToKeep);
    // With a seed, predictSeeded draws from generators of its own and leaves the model's random
    // state as it was. Without one, the model's own state advances.
    const Eigen::MatrixXd drelForecasts =
        seed ? m_drelModelPtr->predictSeeded(*seed, predictorsMatrix, predictorFlagsMatrix, leftCensorsMatrix,
                                             rightCensorsMatrix, &monitor)
             : m_drelModelPtr->predict(predictorsMatrix, predictorFlagsMatrix, leftCensorsMatrix,
                                       rightCensorsMatrix, &monitor);
    monitor.finish();
    copyForecastsIntoArray(drelForecasts, forecasts);
    return 0;
}

int DrelWrapper::sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors, int* predictorFlags,
                                         double* leftCensorThresholds, double* rightCensorThresholds,
                                         double* muParameters, double* covarianceParameters, double* forecasts) {
    const Eigen::MatrixXd predictorsMatrix = copyArrayToEigenMatrix(predictors);
    const Eigen::MatrixXi predictorFlagsMatrix = copyArrayToEigenMatrix(predictorFlags);
    const Eigen::MatrixXd leftCensorsMatrix = copyArrayToEigenMatrix(leftCensorThresholds);
    // The case arrays double as the fit's thresholds: runChain below reads them with one column,
    // so the fit and the case share one threshold per variable.
    const Eigen::MatrixXd rightCensorsMatrix = copyArrayToEigenMatrix(rightCensorThresholds);
    // The case is checked before the fit, and the forecast runs from the
    // staged draws, which become the kept samples only when it is done: a
    // refused case or a stop leaves the previous fit in place.
    m_drelModelPtr->checkInputs(predictorsMatrix, predictorFlagsMatrix, leftCensorsMatrix, rightCensorsMatrix);
    // The single monitor covers both the chain's sweeps and the forecast's sweeps. The sum is
    // taken in long long so it cannot overflow int.
    WorkMonitor monitor(m_progress, static_cast<long long>(m_chainLength) + m_numSamplesToKeep);
    runChain(obs, cm, nobs, leftCensorThresholds, rightCensorThresholds, 1, muParameters, covarianceParameters,
             monitor);
    m_drelModelPtr->setChainLength(m_numSamplesToKeep);
    // The forecast reads the staged buffers, because the kept samples still hold the previous fit
    // at this point.
    const Eigen::MatrixXd drelForecasts =
        m_drelModelPtr->predictFromStaged(predictorsMatrix, predictorFlagsMatrix, leftCensorsMatrix,
                                          rightCensorsMatrix, muParameters, covarianceParameters, &monitor);
    monitor.finish();
    m_drelModelPtr->keepSamples(muParameters, covarianceParameters, m_numSamplesToKeep);
    copyForecastsIntoArray(drelForecasts, forecasts);
    return 0;
}

int DrelWrapper::genClimatology(double* climatologies) {
    // The factory is unseeded here, so each call gives a different climatology. The seeded
    // overload below repeats its draws for the same seed.
    DistributionFactory distFactory;
    climatologyFrom(distFactory, climatologies);
    return 0;
}

int DrelWrapper::genClimatology(double* climatologies, int seed) {
    DistributionFactory distFactory(seed);
    climatologyFrom(distFactory, climatologies);
    return 0;
}

// Sample i of the climatology: one draw of the normal distribution of kept sample i.
void DrelWrapper::climatologyFrom(DistributionFactory& distFactory, double* climatologies) const {
    const VectorVecD& drelMu = m_drelModelPtr->keptMu();
    const VectorMatD& drelV = m_drelModelPtr->keptV();
    for (int i = 0; i < numForecastSamples(); ++i) {
        // Each draw uses only kept sample i's mean and covariance, so the climatology ignores the
        // predictors.
        const Eigen::VectorXd climSample = distFactory.randMultivariateNormal(drelMu[i], drelV[i]);
        for (int j = 0; j < m_numVars; ++j)
            climatologies[getIndexOf2dArrayInRowMajor(i, j, m_numVars)] = climSample(j);
    }
}

int DrelWrapper::getSamples(double* muParameters, double* covarianceParameters) const {
    // The means are checked against the expected shape and throw on a mismatch. The covariances
    // are copied without a check.
    copyMuParamsIntoArray(m_drelModelPtr->keptMu(), muParameters);
    copyCovarianceParamsIntoArray(m_drelModelPtr->keptV(), covarianceParameters);
    return 0;
}

int DrelWrapper::setSamples(const double* muParameters, const double* covarianceParameters) {
    // Every sample is checked before any is written, so that a refused set
    // leaves the kept samples as they were; then they are copied into the
    // storage the model allocated at its construction.
    const int numParams = static_cast<int>(packedSize(m_numVars));
    // One matrix and one factor are reused for every sample's check.
    Eigen::MatrixXd v(m_numVars, m_numVars), lower;
    for (int s = 0; s < m_numSamplesToKeep; ++s) {
        const Eigen::Map<const Eigen::VectorXd> mu(muParameters + getIndexOf2dArrayInRowMajor(s, 0, m_numVars),
                                                   m_numVars);
        if (!mu.allFinite())
            throw std::invalid_argument("Kept sample " + std::to_string(s) + ": the mean has a non-finite element");
        unpackSymmetric(covarianceParameters + getIndexOf2dArrayInRowMajor(s, 0, numParams), v);
        // A failed Cholesky factorisation means the covariance is not finite and positive
        // definite. The error names the sample's index.
        if (!choleskyLower(v, lower))
            throw std::invalid_argument("Kept sample " + std::to_string(s) +
                                        ": the covariance is not finite and positive definite");
    }
    m_drelModelPtr->keepSamples(muParameters, covarianceParameters, m_numSamplesToKeep);
    return 0;
}

int DrelWrapper::calcDensitiesOnePredictand(double* obs, int* flags, int nobs, double* leftCensorThresholds,
                                            double* rightCensorThresholds, int pos, double* logDensities,
                                            int thresholdColumns) {
    // For example, with three variables a pos of 3 is refused with the range 0..2.
    if (pos < 0 || pos >= m_numVars)
        throw std::out_of_range("position " + std::to_string(pos) + " is not a variable index in 0.." +
                                std::to_string(m_numVars - 1));
    checkIndexRange(m_numVars, nobs, "data values");
    // The flags hold one entry per variable, shared by every case. A single MISSING flag refuses
    // the whole call.
    for (int v = 0; v < m_numVars; ++v)
        if (flags[v] == DrelG::MISSING) {
            const char* message = "Densities for cases with missing predictors is not implemented yet. Exiting.";
            printLine(m_drelModelPtr->console(), message);
            throw std::invalid_argument(message);
        }
    const Eigen::MatrixXd obsMatrix = row_major_to_matrixXd(obs, m_numVars, nobs);
    const VectorVecD& drelMu = m_drelModelPtr->keptMu();
    const VectorMatD& drelV = m_drelModelPtr->keptV();

    // Predictive density of variable pos given the others, averaged over the
    // N kept samples after the burn-in, in log space:
    //   log((1/N) sum_j p_j) = logsumexp_j(log p_j) - log N,
    // so that a case far in a tail of every sample keeps a finite log density.
    // Each sample's conditional normal is worked out once and applied to
    // every case.
    std::vector<LogSumExp> sums(static_cast<size_t>(nobs));
    WorkMonitor monitor(m_progress, std::max(numForecastSamples(), 0));
    Eigen::MatrixXd precision, lower, work;
    ConditionalNormal conditional;
    // Sampling starts after the burn-in. Each sample's precision and its conditional of pos given
    // the other variables are worked out once and reused for every case.
    for (int j = m_numSamplesToBurn; j < m_numSamplesToKeep; ++j) {
        invertPositiveDefinite(drelV[j], precision, lower, work);
        conditional.compute(precision, drelMu[j], pos);
        const double condStdev = conditional.stdev();
        const double logCondStdev = std::log(condStdev);
        for (int i = 0; i < nobs; ++i) {
            // With one threshold column, variable pos uses entry pos for every case. Otherwise
            // entry pos * columns + i is used: for example, 5 columns, pos 2 and case 3 give entry
            // 13.
            const long long at = static_cast<long long>(pos) * thresholdColumns + (thresholdColumns == 1 ? 0 : i);
            // The conditional mean depends on the case's other variables, so it is recomputed for
            // each case, while the standard deviation is not.
            sums[i].add(logContribution(flags[pos], obsMatrix(pos, i), conditional.mean(obsMatrix.col(i)), condStdev,
                                        logCondStdev, leftCensorThresholds[at], rightCensorThresholds[at]));
        }
        monitor.step();
    }
    monitor.finish();
    const double logNumSamples = std::log(static_cast<double>(numForecastSamples()));
    // Example: with N = 2 and per-sample log densities of -1 and -3, the log-sum-exp is about
    // -0.873. Subtracting log 2 gives about -1.566.
    for (int i = 0; i < nobs; ++i) logDensities[i] = sums[i].value() - logNumSamples;
    return 0;
}

}  // namespace drel
