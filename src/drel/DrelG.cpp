#include "DrelG.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ConsoleOutput.h"
#include "DenseKernels.h"
#include "MoveTrial.h"
#include "SizeChecks.h"

namespace drel {

namespace {

// A censored entry whose tail mass, scaled by the uniform draw, falls below
// this floor is set to the threshold itself: the quantile function is then
// never evaluated within 1e-6 of 0 or 1.
constexpr double kTailFloor = 1e-6;

// Metropolis-Hastings steps of each censored variable's move per sweep.
constexpr int kCensoredMoveSteps = 1;

[[noreturn]] void failInput(const ConsoleSink& console, const std::string& message) {
    printLine(console, message);
    throw std::invalid_argument(message);
}

std::uint32_t nondeterministicSeed() {
    std::random_device rd;
    return rd();
}

}  // namespace

class DrelG::SourceExchange {
public:
    SourceExchange(DrelG& model, DistributionFactory& factory, Mt19937& orderRng, std::vector<int>& order)
        : m_model(model), m_factory(factory), m_orderRng(orderRng), m_order(order) {
        swapAll();
    }
    SourceExchange(const SourceExchange&) = delete;
    SourceExchange& operator=(const SourceExchange&) = delete;
    ~SourceExchange() { swapAll(); }

private:
    void swapAll() {
        std::swap(m_model.m_distFactory, m_factory);
        std::swap(m_model.m_orderRng, m_orderRng);
        m_model.m_order.swap(m_order);
    }

    DrelG& m_model;
    DistributionFactory& m_factory;
    Mt19937& m_orderRng;
    std::vector<int>& m_order;
};

DrelG::DrelG(int numVars, int burnIn, int chainLength, int randomSeed, const ConsoleSink& console)
    : m_distFactory(randomSeed),
      m_console(console),
      m_numVars(numVars),
      m_numSamplesToBurn(burnIn),
      m_numSamplesToKeep(0),
      m_chainLength(chainLength),
      m_orderRng(nondeterministicSeed()) {
    m_distFactory.setConsole(m_console);
    printLine(m_console, "\tThe number of variables is " + std::to_string(m_numVars));
    printLine(m_console, "\tThe length of the Markov chain is " + std::to_string(m_chainLength));
    checkSettings(burnIn, chainLength);
    m_numSamplesToKeep = checkKeptStorage(static_cast<long long>(chainLength) - burnIn);
    m_order.resize(m_numVars);
    for (int i = 0; i < m_numVars; ++i) m_order[i] = i;
    m_v.resize(m_numSamplesToKeep);
    m_mu.resize(m_numSamplesToKeep);
    for (Eigen::MatrixXd& v : m_v) v.setZero(m_numVars, m_numVars);
    for (Eigen::VectorXd& mu : m_mu) mu.setZero(m_numVars);
}

// Counts that cannot size the model are refused by the names of the
// constructor's arguments: a negative burn-in as an invalid argument, a
// negative number of variables or of kept samples as a length error.
void DrelG::checkSettings(int burnIn, int chainLength) const {
    if (burnIn < 0) throw std::invalid_argument("The burn-in length must not be negative, got " + std::to_string(burnIn));
    if (m_numVars < 0) throw std::length_error("num_vars must not be negative, got " + std::to_string(m_numVars));
    if (chainLength < burnIn)
        throw std::length_error("chain_length (" + std::to_string(chainLength) + ") is shorter than burn_in (" +
                                std::to_string(burnIn) + "): no sample would be kept");
}

int DrelG::checkKeptStorage(long long numSamplesToKeep) const {
    // Kept samples travel in packed row-major buffers with 32-bit indices;
    // even with none kept, one covariance must be addressable. A packed
    // covariance is never shorter than a mean (n (n + 1) / 2 >= n).
    const long long n = m_numVars;
    if (n > 0) checkIndexRange(std::max(numSamplesToKeep, 1LL), packedSize(n), "covariance samples");
    // Every kept sample is a matrix and a vector on the heap.
    const double bytesPerSample = (double(n) * n + n) * sizeof(double) + 2 * (sizeof(Eigen::MatrixXd) + 32);
    checkMemoryAvailable(numSamplesToKeep * bytesPerSample,
                         "The kept samples (chain_length - burn_in = " + std::to_string(numSamplesToKeep) +
                             " samples of num_vars = " + std::to_string(n) + " variables)");
    return static_cast<int>(numSamplesToKeep);
}

void DrelG::copyInputs(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                       const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds) {
    m_inputData = inputData;
    m_inputDataFlags = inputDataFlags;
    m_leftCensorThresholds = leftCensorThresholds;
    m_rightCensorThresholds = rightCensorThresholds;
    setNumTimePeriods(static_cast<int>(m_inputData.cols()));
}

void DrelG::checkInputs(const Eigen::MatrixXd& data, const Eigen::MatrixXi& flags, const Eigen::MatrixXd& left,
                        const Eigen::MatrixXd& right) const {
    const bool sameShape = data.rows() == flags.rows() && data.cols() == flags.cols();
    // A threshold matrix holds one column (a threshold per variable) or one
    // per time period (a threshold per value).
    const auto thresholdShape = [&](const Eigen::MatrixXd& thresholds) {
        return thresholds.rows() == m_numVars && (thresholds.cols() == 1 || thresholds.cols() == data.cols());
    };
    const bool oneRowPerVariable = data.rows() == m_numVars && thresholdShape(left) && thresholdShape(right);
    if (!sameShape || !oneRowPerVariable) {
        std::ostringstream sizes;
        sizes << data.rows() << '\n' << flags.rows() << '\n' << data.cols() << '\n' << flags.cols();
        printLine(m_console, sizes.str());
        failInput(m_console, "Error in input data size. Exiting...");
    }
    if ((flags.array() < OBSERVED).any() || (flags.array() > RIGHTCENSORED).any())
        failInput(m_console, "Illegal input data flag. Exiting...");
    checkValues(data, flags, left, right);
}

void DrelG::checkValues(const Eigen::MatrixXd& data, const Eigen::MatrixXi& flags, const Eigen::MatrixXd& left,
                        const Eigen::MatrixXd& right) {
    // Observed values and the starting values of censored entries enter the
    // scatter matrix and every conditional mean; thresholds bound the
    // censored draws. Missing entries may hold anything, NaN included.
    for (Eigen::Index i = 0; i < data.rows(); ++i) {
        for (Eigen::Index j = 0; j < data.cols(); ++j)
            if (flags(i, j) != MISSING && !std::isfinite(data(i, j))) {
                std::ostringstream message;
                message << "Non-finite value " << data(i, j) << " of variable " << i << " at time period " << j;
                throw std::invalid_argument(message.str());
            }
        checkThresholds(flags, left, LEFTCENSORED, "left", i);
        checkThresholds(flags, right, RIGHTCENSORED, "right", i);
    }
}

// A threshold per variable must be finite if any value of the variable is
// censored on its side; a threshold per value wherever its value is.
void DrelG::checkThresholds(const Eigen::MatrixXi& flags, const Eigen::MatrixXd& thresholds, int flag,
                            const char* side, Eigen::Index i) {
    const std::string what = std::string("Non-finite ") + side + "-censoring threshold of variable " + std::to_string(i);
    if (thresholds.cols() == 1) {
        if ((flags.row(i).array() == flag).any() && !std::isfinite(thresholds(i, 0)))
            throw std::invalid_argument(what);
        return;
    }
    for (Eigen::Index j = 0; j < flags.cols(); ++j)
        if (flags(i, j) == flag && !std::isfinite(thresholds(i, j))) {
            std::ostringstream message;
            message << what << " at time period " << j << ": " << thresholds(i, j);
            throw std::invalid_argument(message.str());
        }
}

void DrelG::checkEnoughTimePeriods() const {
    // With T <= n the scatter matrix has rank at most T - 1 < n and no
    // covariance draw is defined.
    if (getNumTimePeriods() < getNumVars() + 1) {
        std::ostringstream message;
        message << "Too few time periods: " << getNumTimePeriods() << " for " << getNumVars()
                << " variables; at least " << getNumVars() + 1 << " are needed";
        throw std::invalid_argument(message.str());
    }
}

void DrelG::checkSlotsFor(int numSlots) const {
    if (numSlots > static_cast<int>(m_v.size()))
        throw std::length_error("The chain needs " + std::to_string(numSlots) + " kept samples, the model holds " +
                                std::to_string(m_v.size()));
}

void DrelG::replaceMissingWithMean() {
    m_currentZ = m_inputData;
    for (int i = 0; i < getNumVars(); ++i) {
        double sum = 0.0;
        int count = 0;
        for (int j = 0; j < getNumTimePeriods(); ++j)
            if (m_inputDataFlags(i, j) != MISSING) {
                sum += m_inputData(i, j);
                ++count;
            }
        if (count == 0) throw std::runtime_error("All values are missing for variable " + std::to_string(i));
        const double mean = sum / count;
        for (int j = 0; j < getNumTimePeriods(); ++j)
            if (m_inputDataFlags(i, j) == MISSING) m_currentZ(i, j) = mean;
    }
}

void DrelG::indexUnobservedEntries(bool blockMissing) {
    m_missingBlocks.index(m_inputDataFlags, MISSING, blockMissing);
    m_unobserved.assign(getNumVars(), {});
    for (int i = 0; i < getNumVars(); ++i)
        for (int j = 0; j < getNumTimePeriods(); ++j)
            if (m_inputDataFlags(i, j) != OBSERVED && !m_missingBlocks.covers(i, j)) m_unobserved[i].push_back(j);
}

void DrelG::setCensoredMoves(bool on) {
    m_movesAuto = false;
    m_moveRequest.resize(on ? getNumVars() : 0);
    std::iota(m_moveRequest.begin(), m_moveRequest.end(), 0);
}

void DrelG::setCensoredMoveVariables(std::vector<int> variables) {
    for (const int i : variables)
        if (i < 0 || i >= getNumVars())
            throw std::invalid_argument("censored_moves lists variable " + std::to_string(i) + ", outside 0 to " +
                                        std::to_string(getNumVars() - 1));
    std::sort(variables.begin(), variables.end());
    variables.erase(std::unique(variables.begin(), variables.end()), variables.end());
    m_movesAuto = false;
    m_moveRequest = std::move(variables);
}

void DrelG::setCensoredMovesAuto() {
    m_movesAuto = true;
    m_moveRequest.clear();
}

std::vector<int> DrelG::movedVariables() const {
    std::vector<int> variables;
    for (const CensoredMove& move : m_censoredMoves) variables.push_back(move.variable());
    return variables;
}

// The variables with at least one censored value, in increasing order.
std::vector<int> DrelG::censoredVariables() const {
    std::vector<int> variables;
    for (int i = 0; i < getNumVars(); ++i)
        for (const int t : m_unobserved[i])
            if (m_inputDataFlags(i, t) != MISSING) {
                variables.push_back(i);
                break;
            }
    return variables;
}

// The variables this fit moves: those asked for that have censored values,
// or the pilot's choice.
std::vector<int> DrelG::chooseMovedVariables() {
    const std::vector<int> candidates = censoredVariables();
    if (m_movesAuto) return pilotRuns(candidates) ? choosePiloted(candidates, {runPilot(candidates)}) : candidates;
    std::vector<int> chosen;
    std::set_intersection(candidates.begin(), candidates.end(), m_moveRequest.begin(), m_moveRequest.end(),
                          std::back_inserter(chosen));
    return chosen;
}

// Whether the automatic choice runs a pilot: not without censored values,
// nor with a burn-in shorter than the pilot (which then bounds its cost),
// where every candidate keeps its move.
bool DrelG::pilotRuns(const std::vector<int>& candidates) const {
    return !candidates.empty() && getNumSamplesToBurn() >= MoveTrial::kSweeps;
}

// The pilot chain starts where the fit will, on copies of the fit's
// generators, and leaves the starting values as it found them: the fit that
// follows is the chain of the chosen moves given explicitly, variate for
// variate. Returns its statistics (MoveTrial::statistics).
Eigen::MatrixXd DrelG::runPilot(const std::vector<int>& candidates) {
    DistributionFactory factory = m_distFactory;
    Mt19937 orderRng = m_orderRng;
    std::vector<int> order = m_order;
    const Eigen::MatrixXd start = m_currentZ;
    MoveTrial trial(getNumVars(), candidates);
    {
        const SourceExchange exchange(*this, factory, orderRng, order);
        prepareCensoredMoves(candidates);
        for (int sweep = 0; sweep < MoveTrial::kSweeps; ++sweep) {
            sampleV();
            sampleMu();
            sampleZ();
            if (MoveTrial::movesOn(sweep)) moveCensoredVariables();
            trial.record(sweep, m_currentMu, m_currentV);
        }
    }
    m_currentZ = start;
    return trial.statistics();
}

// The candidates whose moves pay, judged from `pilots` of this record.
std::vector<int> DrelG::choosePiloted(const std::vector<int>& candidates, std::vector<Eigen::MatrixXd> pilots) {
    prepareCensoredMoves(candidates);
    std::vector<double> moveCosts;
    for (const CensoredMove& move : m_censoredMoves) moveCosts.push_back(move.cost(getNumVars()));
    return MoveTrial(getNumVars(), candidates, std::move(pilots)).choose(sweepCost(), moveCosts);
}

Eigen::MatrixXd DrelG::pilotStatistics(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                                       const Eigen::MatrixXd& leftCensorThresholds,
                                       const Eigen::MatrixXd& rightCensorThresholds) {
    loadRecord(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds);
    const std::vector<int> candidates = censoredVariables();
    return pilotRuns(candidates) ? runPilot(candidates) : Eigen::MatrixXd(0, 2 * getNumVars());
}

std::vector<int> DrelG::chooseMoves(std::vector<Eigen::MatrixXd> pilots) {
    if (m_unobserved.size() != static_cast<size_t>(getNumVars()))
        throw std::logic_error("the moves are chosen for the record of a pilot: run move_pilot first");
    const std::vector<int> candidates = censoredVariables();
    return pilotRuns(candidates) ? choosePiloted(candidates, std::move(pilots)) : candidates;
}

// The cost of a sweep without moves, in the nanoseconds of CensoredMove::cost
// (fitted to the same timings): the scatter matrix (n^2 T / 2 multiply-adds),
// the Wishart draw's n (T - 1) normals with the default draw, and each
// unobserved value's conditional mean and draw.
double DrelG::sweepCost() const {
    const double n = getNumVars(), periods = getNumTimePeriods();
    double censored = 0.0, missing = 0.0;
    for (int i = 0; i < getNumVars(); ++i)
        for (const int t : m_unobserved[i]) (m_inputDataFlags(i, t) == MISSING ? missing : censored) += 1.0;
    const double draw = m_wishartDraw == WishartDraw::Bartlett ? 0.0 : 21.0 * n * periods;
    return 0.7 * n * n / 2.0 * periods + draw + 114.0 * censored + 30.0 * missing;
}

// One move per variable listed (each with censored values).
void DrelG::prepareCensoredMoves(const std::vector<int>& variables) {
    m_censoredMoves.clear();
    for (const int i : variables) {
        std::vector<int> observed, censored, missing;
        std::vector<double> sides, thresholds;
        for (int t = 0; t < getNumTimePeriods(); ++t) {
            switch (m_inputDataFlags(i, t)) {
                case OBSERVED:
                    observed.push_back(t);
                    break;
                case LEFTCENSORED:
                    censored.push_back(t);
                    sides.push_back(1.0);
                    thresholds.push_back(leftThreshold(i, t));
                    break;
                case RIGHTCENSORED:
                    censored.push_back(t);
                    sides.push_back(-1.0);
                    thresholds.push_back(rightThreshold(i, t));
                    break;
                default:
                    missing.push_back(t);
            }
        }
        m_censoredMoves.emplace_back(i, std::move(observed), std::move(censored), std::move(sides),
                                     std::move(thresholds), std::move(missing));
    }
}

// Each censored variable's move in turn, each from the parameters the one
// before left; the precision matrix is then brought back in step.
void DrelG::moveCensoredVariables() {
    for (CensoredMove& move : m_censoredMoves) {
        move.apply(kCensoredMoveSteps, m_currentMu, m_currentV, m_precision, m_currentZ, m_distFactory);
        invertPositiveDefinite(m_currentV, m_precision, m_lower, m_work);
    }
}

void DrelG::sample(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                   const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds) {
    const size_t numKept = static_cast<size_t>(std::max(getChainLength() - getNumSamplesToBurn(), 0));
    std::vector<double> keptMu(numKept * getNumVars());
    std::vector<double> keptCov(numKept * packedSize(getNumVars()));
    sample(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds, keptMu.data(), keptCov.data());
}

void DrelG::sample(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                   const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds,
                   double* keptMu, double* keptCov) {
    runChain(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds, keptMu, keptCov);
    keepSamples(keptMu, keptCov, getChainLength() - getNumSamplesToBurn());
}

// The record a chain starts from: checked, copied, its missing values at
// their variables' means and its unobserved entries indexed.
void DrelG::loadRecord(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                       const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds) {
    checkInputs(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds);
    copyInputs(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds);
    replaceMissingWithMean();
    checkEnoughTimePeriods();
    indexUnobservedEntries(m_blockMissingOn);
}

void DrelG::runChain(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                     const Eigen::MatrixXd& leftCensorThresholds, const Eigen::MatrixXd& rightCensorThresholds,
                     double* keptMu, double* keptCov, WorkMonitor* monitor) {
    loadRecord(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds);
    checkSlotsFor(getChainLength() - getNumSamplesToBurn());
    printLine(m_console, "\tSampling using " + std::to_string(getNumTimePeriods()) + " time periods");
    prepareCensoredMoves(chooseMovedVariables());

    WorkMonitor unwatched(ProgressReport(), 0);
    WorkMonitor& progress = monitor ? *monitor : unwatched;
    const int n = getNumVars();
    const long long numParams = packedSize(n);
    for (int i = 0; i < getChainLength(); ++i) {
        sampleV();
        sampleMu();
        sampleZ();
        for (CensoredMove& move : m_censoredMoves) {
            if (i == getNumSamplesToBurn() / 2) move.restartCurvatureMean();
            if (i == getNumSamplesToBurn()) move.freezeCurvature();
        }
        moveCensoredVariables();
        if (i >= getNumSamplesToBurn()) {
            const long long k = i - getNumSamplesToBurn();
            Eigen::Map<Eigen::VectorXd>(keptMu + k * n, n) = m_currentMu;
            packUpperTriangle(m_currentV, keptCov + k * numParams);
        }
        progress.step();
    }
}

void DrelG::keepSamples(const double* keptMu, const double* keptCov, int numSamples) {
    checkSlotsFor(numSamples);
    const int n = getNumVars();
    const long long numParams = packedSize(n);
    for (int k = 0; k < numSamples; ++k) {
        m_mu[k] = Eigen::Map<const Eigen::VectorXd>(keptMu + static_cast<long long>(k) * n, n);
        unpackSymmetric(keptCov + k * numParams, m_v[k]);
    }
}

Eigen::MatrixXd DrelG::predict(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                               const Eigen::MatrixXd& leftCensorThresholds,
                               const Eigen::MatrixXd& rightCensorThresholds, WorkMonitor* monitor) {
    const auto loadKept = [this](int i) {
        m_currentMu = m_mu[i];
        m_currentV = m_v[i];
    };
    return predictWith(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds, loadKept, monitor);
}

Eigen::MatrixXd DrelG::predictSeeded(std::uint32_t seed, const Eigen::MatrixXd& inputData,
                                     const Eigen::MatrixXi& inputDataFlags,
                                     const Eigen::MatrixXd& leftCensorThresholds,
                                     const Eigen::MatrixXd& rightCensorThresholds, WorkMonitor* monitor) {
    DistributionFactory factory(static_cast<int>(seed));
    factory.setConsole(m_console);
    Mt19937 orderRng(seed);
    std::vector<int> order(m_order.size());
    std::iota(order.begin(), order.end(), 0);
    // The forecast's generators and order take the model's place for the
    // call, however the call ends.
    const SourceExchange exchange(*this, factory, orderRng, order);
    return predict(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds, monitor);
}

Eigen::MatrixXd DrelG::predictFromStaged(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                                         const Eigen::MatrixXd& leftCensorThresholds,
                                         const Eigen::MatrixXd& rightCensorThresholds, const double* keptMu,
                                         const double* keptCov, WorkMonitor* monitor) {
    const int n = getNumVars();
    const auto loadStaged = [this, n, keptMu, keptCov](int i) {
        m_currentMu = Eigen::Map<const Eigen::VectorXd>(keptMu + static_cast<long long>(i) * n, n);
        m_currentV.resize(n, n);
        unpackSymmetric(keptCov + i * packedSize(n), m_currentV);
    };
    return predictWith(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds, loadStaged, monitor);
}

// The missing values of the case start at the mean of the first sample.
void DrelG::startMissingAtCurrentMean() {
    for (int i = 0; i < getNumVars(); ++i)
        if (m_inputDataFlags(i, 0) == MISSING) m_currentZ(i, 0) = m_currentMu(i);
}

// One sampleZ sweep of the case per sample, given that sample's mean and
// covariance, which loadSample(i) makes current; the sweeps of the first
// burn-in samples are discarded.
template <class LoadSample>
Eigen::MatrixXd DrelG::predictWith(const Eigen::MatrixXd& inputData, const Eigen::MatrixXi& inputDataFlags,
                                   const Eigen::MatrixXd& leftCensorThresholds,
                                   const Eigen::MatrixXd& rightCensorThresholds, LoadSample loadSample,
                                   WorkMonitor* monitor) {
    checkInputs(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds);
    copyInputs(inputData, inputDataFlags, leftCensorThresholds, rightCensorThresholds);
    checkSlotsFor(getChainLength());
    m_currentZ = m_inputData;
    indexUnobservedEntries(false);

    WorkMonitor unwatched(ProgressReport(), 0);
    WorkMonitor& progress = monitor ? *monitor : unwatched;
    Eigen::MatrixXd predictions = Eigen::MatrixXd::Zero(getNumVars(), getNumSamplesToKeep());
    for (int i = 0; i < getChainLength(); ++i) {
        loadSample(i);
        if (i == 0) startMissingAtCurrentMean();
        invertPositiveDefinite(m_currentV, m_precision, m_lower, m_work);
        sampleZ();
        if (i >= getNumSamplesToBurn()) predictions.col(i - getNumSamplesToBurn()) = m_currentZ.col(0);
        progress.step();
    }
    return predictions;
}

// Covariance given the completed data: V^{-1} ~ Wishart(S^{-1}, T - 1), with
// S the scatter matrix of the data about its own row means.
void DrelG::sampleV() {
    const int numPeriods = getNumTimePeriods();
    const bool bartlett = m_wishartDraw == WishartDraw::Bartlett;
    // S costs n^2 T / 2 multiply-adds. The Bartlett draw costs O(n^2)
    // variates against the n (T - 1) normals of the default one, so S and
    // the centring before it are its largest costs and get the faster
    // kernels; the default draw keeps the summation order its chains have
    // always had.
    if (bartlett) {
        centreRowsTransposed();
        gramOfColumnsBlocked(m_centredT, m_scatter);
    } else {
        m_zMean = m_currentZ.rowwise().sum() / static_cast<double>(numPeriods);
        // One column per variable, so each element of S is one contiguous dot product.
        m_centredT = (m_currentZ.colwise() - m_zMean).transpose();
        gramOfColumns(m_centredT, m_scatter);
    }
    // The Wishart's scale is S^{-1}, of which only the Cholesky factor is used.
    choleskyOfInverse(m_scatter, m_wishartWork.lower, m_work);
    // The Wishart draw is the precision matrix; its Cholesky factor (from the
    // positive-definiteness test, or L B itself for the Bartlett draw)
    // inverts it into the covariance.
    if (bartlett)
        m_distFactory.drawWishartBartlettFromFactor(numPeriods - 1, m_precision, m_wishartWork);
    else
        m_distFactory.drawWishartFromFactor(numPeriods - 1, m_precision, m_wishartWork);
    inverseFromCholesky(m_wishartWork.resultLower, m_currentV, m_work);
}

// m_zMean, the row means of the completed data, and m_centredT, the data
// about them, transposed. Row i of the data (stride n) is copied into column
// i of m_centredT while it is summed in four interleaved partial sums (four
// independent chains of additions instead of one), then centred in place.
void DrelG::centreRowsTransposed() {
    const Eigen::Index n = m_currentZ.rows(), numPeriods = m_currentZ.cols();
    m_zMean.resize(n);
    m_centredT.resize(numPeriods, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double* z = m_currentZ.data() + i;
        double* column = m_centredT.col(i).data();
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        Eigen::Index t = 0;
        for (; t + 4 <= numPeriods; t += 4) {
            s0 += column[t] = z[t * n];
            s1 += column[t + 1] = z[(t + 1) * n];
            s2 += column[t + 2] = z[(t + 2) * n];
            s3 += column[t + 3] = z[(t + 3) * n];
        }
        for (; t < numPeriods; ++t) s0 += column[t] = z[t * n];
        const double mean = ((s0 + s1) + (s2 + s3)) / static_cast<double>(numPeriods);
        m_zMean[i] = mean;
        for (t = 0; t < numPeriods; ++t) column[t] -= mean;
    }
}

// Mean given the completed data and the covariance: N(row means, V / T).
// The row means are those sampleV computed: the data has not changed since.
void DrelG::sampleMu() {
    // The lower Cholesky factor of V / T is L_V / sqrt(T). A precision matrix
    // so nearly singular that its inverse does not factorise ends the chain:
    // such a covariance could be neither kept nor forecast from.
    if (!choleskyLower(m_currentV, m_lower))
        throw std::runtime_error("The covariance draw is numerically singular");
    m_lower /= std::sqrt(static_cast<double>(getNumTimePeriods()));
    m_currentMu = m_zMean;
    m_distFactory.addCorrelatedNormals(m_lower, m_currentMu);
}

// One Gibbs scan over the variables, in a freshly shuffled order: every
// missing or censored value is redrawn from its normal distribution given the
// current values of the other variables in its time period; then the values
// missing together, if drawn as blocks, each block from its joint
// distribution given the rest. Each step draws from a full conditional of
// the posterior, so the sweep keeps it.
void DrelG::sampleZ() {
    std::shuffle(m_order.begin(), m_order.end(), m_orderRng);
    for (const int i : m_order) redrawVariable(i);
    m_missingBlocks.draw(m_precision, m_currentMu, m_currentZ, m_distFactory);
}

void DrelG::redrawVariable(int i) {
    const std::vector<int>& periods = m_unobserved[i];
    if (periods.empty()) return;
    m_conditional.compute(m_precision, m_currentMu, i);
    const double condStdev = m_conditional.stdev();
    for (const int k : periods) {
        const double condMean = m_conditional.mean(m_currentZ.col(k));
        m_currentZ(i, k) = drawUnobserved(m_inputDataFlags(i, k), condMean, condStdev, i, k);
    }
}

double DrelG::drawUnobserved(int flag, double condMean, double condStdev, int i, int t) {
    switch (flag) {
        case LEFTCENSORED:
            return imputeLeftCensored(condMean, condStdev, leftThreshold(i, t));
        case RIGHTCENSORED:
            return imputeRightCensored(condMean, condStdev, rightThreshold(i, t));
        default:  // MISSING
            return m_distFactory.randNormal(condMean, condStdev);
    }
}

// Inversion of the distribution function restricted to (-inf, censor]:
// u * Phi((censor - mean) / stdev) is uniform on the mass below the threshold.
double DrelG::imputeLeftCensored(double mean, double stdev, double censor) {
    const double uniformVal = m_distFactory.randUniform();
    const double cdfValue = m_distFactory.normalCdf((censor - mean) / stdev);
    const double augmentedValue = cdfValue * uniformVal;
    if (augmentedValue < kTailFloor) return censor;
    return m_distFactory.normalQuantile(augmentedValue) * stdev + mean;
}

// The same on [censor, inf): the mass above the threshold is 1 - Phi.
double DrelG::imputeRightCensored(double mean, double stdev, double censor) {
    const double uniformVal = m_distFactory.randUniform();
    const double cdfValue = m_distFactory.normalCdf((censor - mean) / stdev);
    const double augmentedValue = (1.0 - cdfValue) * uniformVal;
    if (augmentedValue < kTailFloor) return censor;
    return m_distFactory.normalQuantile(1.0 - augmentedValue) * stdev + mean;
}

// mu_i + Sigma_{i,-i} Sigma_{-i,-i}^{-1} (a_{-i} - mu_{-i}) by partitioning
// the covariance directly.
double DrelG::conditionalMean(int i, Eigen::MatrixXd& cov, Eigen::VectorXd& mu, const Eigen::VectorXd& a) {
    Eigen::MatrixXd cov12 = cov.row(i);
    removeColumn(cov12, i);
    Eigen::MatrixXd cov22 = cov;
    removeRow(cov22, i);
    removeColumn(cov22, i);
    const Eigen::MatrixXd cov22_inv = cov22.inverse();
    const Eigen::MatrixXd diff = removeVectorElement(a, i) - removeVectorElement(mu, i);
    const Eigen::MatrixXd deviation = (cov12 * cov22_inv) * diff;
    return mu(i) + (deviation.size() ? deviation(0, 0) : 0.0);
}

Eigen::VectorXd DrelG::removeVectorElement(const Eigen::VectorXd& vec, const int elementToRemove) const {
    const int numElements = static_cast<int>(vec.size());
    Eigen::VectorXd newVec(numElements - 1);
    for (int i = 0; i < numElements; ++i) {
        if (i < elementToRemove) newVec(i) = vec(i);
        if (i > elementToRemove) newVec(i - 1) = vec(i);
    }
    return newVec;
}

void removeRow(Eigen::MatrixXd& matrix, unsigned int rowToRemove) {
    const unsigned int numRows = static_cast<unsigned int>(matrix.rows()) - 1;
    const unsigned int numCols = static_cast<unsigned int>(matrix.cols());
    // Moving the rows below up by one: column by column in increasing row
    // order reads every element before it is overwritten.
    if (rowToRemove < numRows)
        for (unsigned int c = 0; c < numCols; ++c)
            for (unsigned int r = rowToRemove; r < numRows; ++r) matrix(r, c) = matrix(r + 1, c);
    matrix.conservativeResize(numRows, numCols);
}

void removeColumn(Eigen::MatrixXd& matrix, unsigned int colToRemove) {
    const unsigned int numRows = static_cast<unsigned int>(matrix.rows());
    const unsigned int numCols = static_cast<unsigned int>(matrix.cols()) - 1;
    if (colToRemove < numCols)
        for (unsigned int c = colToRemove; c < numCols; ++c) matrix.col(c) = matrix.col(c + 1);
    matrix.conservativeResize(numRows, numCols);
}

}  // namespace drel
