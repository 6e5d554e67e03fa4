#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "ConditionalNormal.h"
#include "CensoredMoves.h"
#include "ConsoleOutput.h"
#include "DistributionFactory.h"
#include "MissingBlocks.h"
#include "Mt19937.h"
#include "VectorMat.h"
#include "WishartWork.h"
#include "WorkMonitor.h"

namespace drel {

// Gibbs sampler of a multivariate normal model fitted to data in which each
// value is observed, missing, or censored at a threshold: its variable's (a
// threshold matrix of one column) or its own (one column per time period).
// Data matrices hold one row per variable and one column per time period.
class DrelG {
public:
    static constexpr int OBSERVED = 1;
    static constexpr int LEFTCENSORED = 2;
    static constexpr int MISSING = 3;
    static constexpr int RIGHTCENSORED = 4;

    // The console lines (the two settings lines printed here, the line of
    // each fit, the retry lines of the covariance draw) go to `console`.
    DrelG(int numVars, int burnIn, int chainLength, int randomSeed, const ConsoleSink& console = ConsoleSink());

    // Runs the chain. The kept draws replace the kept samples only once the
    // whole chain has run, so a chain that fails leaves the previous fit
    // intact.
    void sample(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds);
    // The same, staging the kept draws in the caller's buffers: keptMu holds
    // (chain length - burn-in) x numVars means, keptCov as many packed upper
    // triangles of n (n + 1) / 2 elements, row-major.
    void sample(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds,
                double* keptMu, double* keptCov);
    // The two halves of the staged sample: runChain leaves the kept samples
    // as they were (one monitor step per sweep), keepSamples makes the staged
    // draws the kept samples.
    void runChain(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                  const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds,
                  double* keptMu, double* keptCov, WorkMonitor* monitor = nullptr);
    void keepSamples(const double* keptMu, const double* keptCov, int numSamples);

    // Predictive sweeps of one case through the kept samples, one monitor
    // step per sweep.
    Eigen::MatrixXd predict(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                            const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds,
                            WorkMonitor* monitor = nullptr);
    // The same from a random source of its own: the variates and the
    // visiting order come from generators seeded with `seed`, as those of a
    // model constructed with that seed and seedVisitingOrder(seed) (the
    // order starting from 0, 1, ..., n - 1), so the forecast depends on the
    // seed, the kept samples and the case alone. The model's own generators
    // and visiting order are left as they were, also when the call throws.
    Eigen::MatrixXd predictSeeded(std::uint32_t seed, const Eigen::MatrixXd& inputData,
                                  const Eigen::MatrixXi& inputDataFlags, const Eigen::MatrixXd& leftCensorThresholds,
                                  const Eigen::MatrixXd& rightCensorThresholds, WorkMonitor* monitor = nullptr);
    // The same through draws staged by runChain and not yet kept.
    Eigen::MatrixXd predictFromStaged(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                                      const Eigen::MatrixXd& leftCensorThresholds,
                                      const Eigen::MatrixXd& rightCensorThresholds, const double* keptMu,
                                      const double* keptCov, WorkMonitor* monitor = nullptr);

    VectorVecD getMu() const { return m_mu; }
    void setMu(VectorVecD mu) { m_mu = std::move(mu); }
    VectorMatD getV() const { return m_v; }
    void setV(VectorMatD v) { m_v = std::move(v); }
    // The kept samples without a copy.
    const VectorVecD& keptMu() const { return m_mu; }
    const VectorMatD& keptV() const { return m_v; }

    int getNumSamplesToBurn() const { return m_numSamplesToBurn; }
    void setNumSamplesToBurn(int numSamplesToBurn) { m_numSamplesToBurn = numSamplesToBurn; }
    int getNumSamplesToKeep() const { return m_numSamplesToKeep; }
    void setNumSamplesToKeep(int numSamplesToKeep) { m_numSamplesToKeep = numSamplesToKeep; }
    int getChainLength() const { return m_chainLength; }
    void setChainLength(int chainLength) { m_chainLength = chainLength; }
    int getNumVars() const { return m_numVars; }
    void setNumVars(int numVars) { m_numVars = numVars; }
    int getNumTimePeriods() const { return m_numTimePeriods; }
    void setNumTimePeriods(int numTimePeriods) { m_numTimePeriods = numTimePeriods; }
    const ConsoleSink& console() const { return m_console; }

    // Makes the visiting order of sampleZ a function of `seed` alone, so that
    // two models seeded alike produce the same chain.
    void seedVisitingOrder(std::uint32_t seed) { m_orderRng.seed(seed); }

    // How the covariance update draws its Wishart variate; Normals unless set.
    void setWishartDraw(WishartDraw draw) { m_wishartDraw = draw; }
    WishartDraw getWishartDraw() const { return m_wishartDraw; }

    // With moves on, each sweep ends with a move of every variable that has
    // censored values (CensoredMove), which keeps the posterior and breaks
    // the tie between the variable's location and scale and its censored
    // values; a variable without censored values gets none, so without any
    // the chain is the one without moves. Off unless set; applies to later
    // fits.
    void setCensoredMoves(bool on);
    // Moves for the listed variables only (those of them with censored
    // values); refuses an index outside 0 .. n - 1.
    void setCensoredMoveVariables(std::vector<int> variables);
    // Moves where they pay: before each fit a pilot chain (MoveTrial) judges
    // each censored variable's move, and the fit is the chain with the
    // chosen moves, variate for variate. A burn-in shorter than the pilot
    // gives every censored variable its move.
    void setCensoredMovesAuto();
    // The automatic choice judged from several chains' pilots at once (a
    // Model's chains share one choice). pilotStatistics loads the record as
    // a fit does and runs the pilot that the automatic choice would run
    // before that fit, leaving the model as the fit would find it; it
    // returns the pilot's statistics (MoveTrial::statistics), or a matrix of
    // no rows where no pilot runs (no censored value, or a burn-in shorter
    // than the pilot). chooseMoves judges the pilots of chains of the record
    // of the latest pilotStatistics together and returns the variables whose
    // moves pay: a fit with those moves given (setCensoredMoveVariables) is
    // the chain the automatic choice gives when its own pilot chooses them.
    Eigen::MatrixXd pilotStatistics(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                                    const Eigen::MatrixXd& leftCensorThresholds,
                                    const Eigen::MatrixXd& rightCensorThresholds);
    std::vector<int> chooseMoves(std::vector<Eigen::MatrixXd> pilots);
    // Whether any move is asked for (always with the automatic choice).
    bool getCensoredMoves() const { return m_movesAuto || !m_moveRequest.empty(); }
    // With the joint draw on, each sweep of a fit draws the values missing
    // together in a period (two or more, MISSING rather than censored) as one
    // block from their normal distribution given the period's other values
    // (MissingBlocks), after the scan over the variables, which then leaves
    // them out; censored values stay drawn one at a time. Without a period of
    // two missing values the chain is the one without it, variate for
    // variate. Off unless set; applies to later fits, not to forecasts.
    void setBlockMissing(bool on) { m_blockMissingOn = on; }
    bool getBlockMissing() const { return m_blockMissingOn; }

    // The moves of the latest fit, one per censored variable it moved.
    const std::vector<CensoredMove>& censoredMoves() const { return m_censoredMoves; }
    // The variables the latest fit moved, in increasing order.
    std::vector<int> movedVariables() const;

    // Refuses data the chain cannot use: flags of another shape than the data,
    // a row count other than the number of variables, threshold matrices of
    // other than one column or one per time period, a flag outside 1 to 4, a
    // non-finite value that is not missing, or a non-finite threshold of a
    // value censored on its side.
    void checkInputs(const Eigen::MatrixXd& data, const Eigen::MatrixXi& flags, const Eigen::MatrixXd& left,
                     const Eigen::MatrixXd& right) const;

    double conditionalMean(int i, Eigen::MatrixXd& cov, Eigen::VectorXd& mu, const Eigen::VectorXd& a);

private:
    // Gives the C++ tests access to the conditional updates.
    friend struct DrelGTestAccess;
    // Puts a random source of its own (generators and visiting order) in the
    // model's place, and the model's own back when it goes out of scope.
    class SourceExchange;

    void copyInputs(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                    const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds);
    static void checkValues(const Eigen::MatrixXd& data, const Eigen::MatrixXi& flags, const Eigen::MatrixXd& left,
                            const Eigen::MatrixXd& right);
    static void checkThresholds(const Eigen::MatrixXi& flags, const Eigen::MatrixXd& thresholds, int flag,
                                const char* side, Eigen::Index i);
    void checkEnoughTimePeriods() const;
    void checkSlotsFor(int numSlots) const;
    void checkSettings(int burnIn, int chainLength) const;
    int checkKeptStorage(long long numSamplesToKeep) const;
    void replaceMissingWithMean();
    void startMissingAtCurrentMean();
    template <class LoadSample>
    Eigen::MatrixXd predictWith(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                                const Eigen::MatrixXd& leftCensorThresholds,
                                const Eigen::MatrixXd& rightCensorThresholds, LoadSample loadSample,
                                WorkMonitor* monitor);
    void indexUnobservedEntries(bool blockMissing);
    std::vector<int> censoredVariables() const;
    std::vector<int> chooseMovedVariables();
    bool pilotRuns(const std::vector<int>& candidates) const;
    Eigen::MatrixXd runPilot(const std::vector<int>& candidates);
    std::vector<int> choosePiloted(const std::vector<int>& candidates, std::vector<Eigen::MatrixXd> pilots);
    void loadRecord(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                    const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds);
    double sweepCost() const;
    void prepareCensoredMoves(const std::vector<int>& variables);
    void moveCensoredVariables();

    // The censoring limit of variable i in period t: one per variable (a single column) or one
    // per value.
    double leftThreshold(int i, int t) const {
        return m_leftCensorThresholds(i, m_leftCensorThresholds.cols() == 1 ? 0 : t);
    }
    double rightThreshold(int i, int t) const {
        return m_rightCensorThresholds(i, m_rightCensorThresholds.cols() == 1 ? 0 : t);
    }

    void sampleV();
    void centreRowsTransposed();
    void sampleMu();
    void sampleZ();
    void redrawVariable(int i);
    double drawUnobserved(int flag, double condMean, double condStdev, int i, int t);
    double imputeLeftCensored(double mean, double stdev, double censor);
    double imputeRightCensored(double mean, double stdev, double censor);
    Eigen::VectorXd removeVectorElement(const Eigen::VectorXd& vec, const int elementToRemove) const;

    DistributionFactory m_distFactory;
    ConsoleSink m_console;
    Eigen::MatrixXd m_inputData;
    Eigen::MatrixXi m_inputDataFlags;
    Eigen::MatrixXd m_leftCensorThresholds;
    Eigen::MatrixXd m_rightCensorThresholds;
    int m_numVars;
    int m_numTimePeriods = 0;
    int m_numSamplesToBurn;
    int m_numSamplesToKeep;
    int m_chainLength;
    VectorMatD m_v;
    VectorVecD m_mu;
    Eigen::VectorXd m_currentMu;
    Eigen::MatrixXd m_currentV;
    Eigen::MatrixXd m_currentZ;
    std::vector<int> m_order;

    // Shuffles the order in which sampleZ visits the variables; seeded once
    // from the system's non-deterministic source unless seedVisitingOrder
    // fixes it.
    Mt19937 m_orderRng;
    WishartDraw m_wishartDraw = WishartDraw::Normals;
    // The variables whose moves are asked for, or the automatic choice.
    std::vector<int> m_moveRequest;
    bool m_movesAuto = false;
    std::vector<CensoredMove> m_censoredMoves;
    bool m_blockMissingOn = false;
    // The blocks of values missing together of the running fit (none in forecasts).
    MissingBlocks m_missingBlocks;
    // Time periods, per variable, whose values are missing or censored and
    // not drawn in a block.
    std::vector<std::vector<int>> m_unobserved;
    // Precision matrix m_currentV^{-1}, kept in step with m_currentV.
    Eigen::MatrixXd m_precision;

    // Work storage reused by every sweep.
    Eigen::VectorXd m_zMean;
    Eigen::MatrixXd m_centredT;  // T x n: the completed data about its row means, transposed
    Eigen::MatrixXd m_scatter;
    Eigen::MatrixXd m_lower;
    Eigen::MatrixXd m_work;
    WishartWork m_wishartWork;
    ConditionalNormal m_conditional;
};

void removeRow(Eigen::MatrixXd& matrix, unsigned int rowToRemove);
void removeColumn(Eigen::MatrixXd& matrix, unsigned int colToRemove);

}  // namespace drel
