#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <Eigen/Dense>

#include "ConsoleOutput.h"
#include "DrelG.h"
#include "MoveTrial.h"
#include "VectorMat.h"
#include "WorkMonitor.h"

namespace drel {

// Flat-array boundary of the sampler: reads the caller's row-major buffers,
// runs the sampler and writes kept parameters, forecasts, climatology samples
// and log densities into buffers the caller has allocated. Every operation
// returns 0; failures are thrown as standard exceptions.
//
// The long operations (sampleParams, sampleParamsAndForecast, forecast,
// calcDensitiesOnePredictand) report their progress through the
// ProgressReport given by setProgressReport, in sweeps of the chain,
// predictive sweeps and kept samples evaluated; when the report asks them to
// stop they throw WorkStopped and leave the kept samples as they were.
//
// Layouts (row-major, 32-bit indices):
//   obs, cm               numVars x nobs          v * nobs + t
//   thresholds, predictors, predictor flags, density flags   numVars
//   thresholds per value  numVars x nobs          v * nobs + t   (thresholdColumns = nobs)
//   muParameters          numSamplesToKeep x numVars
//   covarianceParameters  numSamplesToKeep x numVars (numVars + 1) / 2,
//                         each row the upper triangle of one covariance, row by row
//   forecasts, climatologies   numForecastSamples x numVars
//   logDensities          nobs
class DrelWrapper {
public:
    DrelWrapper() = default;
    // With reproducibleOrder the sampler's visiting order is shuffled by a
    // generator seeded from randomSeed instead of the system's
    // non-deterministic source. The sampler's console lines go to `console`.
    DrelWrapper(int numVars, int burnIn, int chainLength, int randomSeed, bool reproducibleOrder = false,
                const ConsoleSink& console = ConsoleSink());

    void setProgressReport(const ProgressReport& progress) { m_progress = progress; }

    // How the sampler's covariance update draws its Wishart variate
    // (WishartDraw::Normals unless set); applies to later fits.
    void setWishartDraw(WishartDraw draw) { m_drelModelPtr->setWishartDraw(draw); }
    // Whether each sweep of later fits ends with the sampler's moves of its
    // censored variables (DrelG::setCensoredMoves); off unless set.
    void setCensoredMoves(bool on) { m_drelModelPtr->setCensoredMoves(on); }
    // Whether the sweeps of later fits draw the values missing together in a
    // period as one block (DrelG::setBlockMissing); off unless set.
    void setBlockMissing(bool on) { m_drelModelPtr->setBlockMissing(on); }
    void setCensoredMoveVariables(std::vector<int> variables) {
        m_drelModelPtr->setCensoredMoveVariables(std::move(variables));
    }
    void setCensoredMovesAuto() { m_drelModelPtr->setCensoredMovesAuto(); }
    // The pilot that a fit with the automatic choice of moves runs
    // (DrelG::pilotStatistics), the record laid out as sampleParams reads
    // it: writes its statistics (pilotRows() by 2 numVars) to `statistics`
    // and returns their rows, 0 where no pilot runs.
    int movePilot(double* obs, int* cm, int nobs, double* leftCensorThresholds, double* rightCensorThresholds,
                  int thresholdColumns, double* statistics);
    static int pilotRows() { return MoveTrial::kRows; }
    // DrelG::chooseMoves of `numPilots` pilots, one after another as
    // movePilot writes them.
    std::vector<int> chooseMoves(double* pilots, int numPilots);
    // The variables whose moves the latest fit ran.
    std::vector<int> movedVariables() const { return m_drelModelPtr->movedVariables(); }

    int getIndexOf2dArrayInRowMajor(int i, int j, int d2) const { return i * d2 + j; }
    int index_3d_row_major(int i, int j, int k, int d3, int d2) const { return (i * d3 + j) * d2 + k; }
    Eigen::MatrixXd row_major_to_matrixXd(double* a, int d1, int d2) const;
    Eigen::MatrixXi row_major_to_matrixXi(int* a, int d1, int d2) const;
    Eigen::MatrixXd copyArrayToEigenMatrix(double* source) const;
    Eigen::MatrixXi copyArrayToEigenMatrix(int* source) const;
    void copyMuParamsIntoArray(const VectorVecD& source, double* target) const;
    void copyCovarianceParamsIntoArray(const VectorMatD& source, double* target) const;

    // thresholdColumns 1: a threshold per variable; nobs: one per value.
    int sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds, double* rightCensorThresholds,
                     double* muParameters, double* covarianceParameters, int thresholdColumns = 1);
    int forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                 double* rightCensorThresholds, double* forecasts);
    // The same from a random source of its own seeded with `seed`
    // (DrelG::predictSeeded): the draws of a model constructed with that seed
    // and reproducibleOrder; the model's own generators are left untouched.
    int forecastSeeded(int seed, double* predictors, int* predictorFlags, double* leftCensorThresholds,
                       double* rightCensorThresholds, double* forecasts);
    int sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors, int* predictorFlags,
                                double* leftCensorThresholds, double* rightCensorThresholds, double* muParameters,
                                double* covarianceParameters, double* forecasts);
    // Climatology draws from a fresh random source of the default seed, the
    // same draws on every call; or of `seed`.
    int genClimatology(double* climatologies);
    int genClimatology(double* climatologies, int seed);
    // Writes the kept samples in the layouts of muParameters and
    // covarianceParameters.
    int getSamples(double* muParameters, double* covarianceParameters) const;
    // Replaces the kept samples by those of the two buffers, laid out as
    // getSamples writes them, after checking that every value is finite and
    // every covariance positive definite.
    int setSamples(const double* muParameters, const double* covarianceParameters);
    // thresholdColumns 1: a threshold per variable; nobs: one per variable and case.
    int calcDensitiesOnePredictand(double* obs, int* flags, int nobs, double* leftCensorThresholds,
                                   double* rightCensorThresholds, int pos, double* logDensities,
                                   int thresholdColumns = 1);

private:
    int numForecastSamples() const { return m_numSamplesToKeep - m_numSamplesToBurn; }
    void copyForecastsIntoArray(const Eigen::MatrixXd& drelForecasts, double* forecasts) const;
    int forecastFrom(std::optional<std::uint32_t> seed, double* predictors, int* predictorFlags,
                     double* leftCensorThresholds, double* rightCensorThresholds, double* forecasts);
    void climatologyFrom(DistributionFactory& distFactory, double* climatologies) const;
    void runChain(double* obs, int* cm, int nobs, double* leftCensorThresholds, double* rightCensorThresholds,
                  int thresholdColumns, double* muParameters, double* covarianceParameters, WorkMonitor& monitor);

    int m_numVars = 0;
    int m_numSamplesToBurn = 0;
    int m_numSamplesToKeep = 0;
    int m_chainLength = 0;
    int m_randomSeed = 0;
    std::shared_ptr<DrelG> m_drelModelPtr;
    ProgressReport m_progress;
};

}  // namespace drel
