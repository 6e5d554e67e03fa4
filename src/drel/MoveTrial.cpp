/*
 * Judges, from pilot chains, which censored variables' moves to keep. `record` fills the last
 * pilot's rows after the warm-up with each variable's mean and log variance; `essPerSweep` turns
 * each statistic's squared jumps within the pilot's blocks into a lag autocorrelation and
 * effective samples per sweep; `choose` ranks the candidates by their ESS without moves and keeps
 * the prefix that scores best per unit of cost.
 */
#include "MoveTrial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace drel {

// A single pilot is allocated here but left uninitialised; `record` must fill every row (sweeps
// kWarmUp to kSweeps - 1) before `choose` reads it.
MoveTrial::MoveTrial(int numVars, std::vector<int> candidates)
    : m_numVars(numVars), m_candidates(std::move(candidates)), m_pilots{Eigen::MatrixXd(kRows, 2 * numVars)} {}

MoveTrial::MoveTrial(int numVars, std::vector<int> candidates, std::vector<Eigen::MatrixXd> pilots)
    : m_numVars(numVars), m_candidates(std::move(candidates)), m_pilots(std::move(pilots)) {
    if (m_pilots.empty()) throw std::invalid_argument("the moves are judged from at least one pilot, got none");
    for (const Eigen::MatrixXd& pilot : m_pilots)
        if (pilot.rows() != kRows || pilot.cols() != 2 * numVars)
            throw std::invalid_argument("a pilot's statistics are " + std::to_string(kRows) + " by " +
                                        std::to_string(2 * numVars) + ", got " + std::to_string(pilot.rows()) +
                                        " by " + std::to_string(pilot.cols()));
}

void MoveTrial::record(int sweep, const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov) {
    if (sweep < kWarmUp) return;
    // Row sweep - kWarmUp, so only sweeps below kSweeps have a row; rows go to the last pilot
    // only.
    auto row = m_pilots.back().row(sweep - kWarmUp);
    for (int i = 0; i < m_numVars; ++i) {
        row[i] = mu[i];
        row[m_numVars + i] = std::log(cov(i, i));
    }
}

double MoveTrial::essPerSweep(int i, Sweeps which) const {
    // Without moves the rho comes from lag kSlowLag; both With and Pooled use lag 1.
    const int lag = which == Sweeps::Without ? kSlowLag : 1;
    // (130 - 50) / 10 = 8 blocks.
    const int numBlocks = (kSweeps - kWarmUp) / kBlock;
    double slowest = std::numeric_limits<double>::infinity();
    for (const int column : {i, m_numVars + i}) {
        double variances = 0.0, squares = 0.0;
        int count = 0;
        for (const Eigen::MatrixXd& pilot : m_pilots) {
            const Eigen::VectorXd x = pilot.col(column);
            variances += (x.array() - x.mean()).square().mean();
            // The jumps over `lag` sweeps within each block of the kernel
            // asked for, about the block's mean jump: a chain still drifting
            // towards the posterior (from the fit's starting point) makes
            // jumps of one sign whose square grows as the lag's, not as its
            // mixing.
            for (int block = 0; block < numBlocks; ++block) {
                const bool on = movesOn(kWarmUp + block * kBlock);
                // Block 0 (sweep 50) runs without moves and block 1 with them, alternating; Pooled
                // keeps all eight.
                if (which != Sweeps::Pooled && on != (which == Sweeps::With)) continue;
                const auto jumps =
                    x.segment(block * kBlock + lag, kBlock - lag) - x.segment(block * kBlock, kBlock - lag);
                squares += (jumps.array() - jumps.mean()).square().sum();
                // A lag-3 block gives 7 jumps but 6 degrees of freedom, since their mean was taken
                // out.
                count += kBlock - lag - 1;
            }
        }
        const double variance = variances / static_cast<double>(m_pilots.size());
        // If neither statistic moved, the result stays infinite.
        if (!(variance > 0.0)) continue;  // a statistic that never moved tells nothing
        const double rhoLag = std::clamp(1.0 - squares / count / (2.0 * variance), 0.0, 1.0);
        // For example, a mean squared jump of 0.6 with variance 1 at lag 3 gives rhoLag 0.7, rho
        // 0.888 and ESS 0.112 / 1.888, about 0.059 per sweep.
        const double rho = std::pow(rhoLag, 1.0 / lag);
        slowest = std::min(slowest, (1.0 - rho) / (1.0 + rho));
    }
    return slowest;
}

std::vector<int> MoveTrial::choose(double sweepCost, const std::vector<double>& moveCosts) const {
    const size_t m = m_candidates.size();
    std::vector<double> with(m), without(m);
    for (size_t k = 0; k < m; ++k) {
        with[k] = essPerSweep(m_candidates[k], Sweeps::With);
        without[k] = essPerSweep(m_candidates[k], Sweeps::Without);
    }
    double floor = std::numeric_limits<double>::infinity();
    // binary_search needs the candidates sorted; with every variable a candidate the floor stays
    // infinite.
    for (int i = 0; i < m_numVars; ++i)
        if (!std::binary_search(m_candidates.begin(), m_candidates.end(), i))
            floor = std::min(floor, essPerSweep(i, Sweeps::Pooled));
    std::vector<size_t> slowestFirst(m);
    std::iota(slowestFirst.begin(), slowestFirst.end(), size_t{0});
    // Ties keep the candidates' order.
    std::stable_sort(slowestFirst.begin(), slowestFirst.end(),
                     [&](size_t a, size_t b) { return without[a] < without[b]; });
    // Score of turning on the moves of the `count` slowest: the slowest
    // statistic's ESS per unit of cost.
    const auto score = [&](size_t count) {
        double slowest = floor, cost = sweepCost;
        for (size_t r = 0; r < m; ++r) {
            const size_t k = slowestFirst[r];
            // Variables past the first `count` count at their ESS without moves and add no cost.
            slowest = std::min(slowest, r < count ? with[k] : without[k]);
            if (r < count) cost += moveCosts[k];
        }
        return slowest / cost;
    };
    // The variables the sweep alone leaves crawling keep their moves.
    size_t crawling = 0;
    while (crawling < m && without[slowestFirst[crawling]] < kCrawling) ++crawling;
    size_t best = crawling;
    for (size_t count = crawling + 1; count <= m; ++count)
        if (score(count) > score(best)) best = count;
    std::vector<int> kept;
    for (size_t r = 0; r < best; ++r) kept.push_back(m_candidates[slowestFirst[r]]);
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace drel
