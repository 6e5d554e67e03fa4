#pragma once

#include <vector>

#include <Eigen/Dense>

namespace drel {

// Which censored variables' moves pay for their cost, judged from a short
// pilot chain in which the moves are on and off in alternate blocks of
// sweeps.
//
// The payoff. For a statistic x of the chain (each variable's mean mu_i and
// log variance log V_ii), the mean squared jump between consecutive sweeps
// is E(x_t - x_{t-1})^2 = 2 sigma^2 (1 - rho), with sigma^2 the statistic's
// variance and rho its lag-1 autocorrelation under the kernel that made the
// jump. The pilot measures the mean squared jump of the sweeps with the
// moves and of those without separately and sigma^2 over both, so
//   rho = 1 - jump / (2 sigma^2),   ESS per sweep = (1 - rho) / (1 + rho),
// the effective samples per sweep of a chain whose autocorrelations fall as
// rho^k (the form the tie between a censored variable's parameters and its
// imputed values gives the sweep). Where the sweep alone crawls (rho near
// 1), the estimate is the ratio of the jumps, whatever sigma^2 the short
// pilot sees; where both mix well, both estimates are near 1 and the cost
// decides.
//
// The choice. Each variable's effective samples per sweep with its move and
// without are the smaller of its statistics'; the variables without
// censored values set a floor (their statistics over all the pilot's
// sweeps). Of the masks that turn on the moves of the k variables slowest
// without them (k = 0 .. m), the one with the most effective samples of the
// slowest statistic per unit of cost is kept: the sweep's cost plus each
// kept move's, from deterministic cost models (CPU time would make the
// chain depend on the machine's load instead of its seed alone).
class MoveTrial {
public:
    // Sweeps of the pilot: a warm-up with every move on, then blocks of
    // kBlock sweeps alternately without and with the moves.
    static constexpr int kWarmUp = 20;
    static constexpr int kBlock = 10;
    static constexpr int kSweeps = kWarmUp + 8 * kBlock;

    // `candidates`: the variables with censored values, in increasing order.
    MoveTrial(int numVars, std::vector<int> candidates);

    // Whether pilot sweep `sweep` (from 0) runs the moves.
    static bool movesOn(int sweep) { return sweep < kWarmUp || ((sweep - kWarmUp) / kBlock) % 2 == 1; }

    // The parameters after pilot sweep `sweep`.
    void record(int sweep, const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov);

    // The candidates whose moves the chain keeps, given the cost of a sweep
    // without moves and that of each candidate's move (in its order).
    std::vector<int> choose(double sweepCost, const std::vector<double>& moveCosts) const;

    // ESS per sweep of variable i's slowest statistic in the pilot's sweeps
    // with the moves (on) or without; `pooled` takes every sweep after the
    // warm-up.
    enum class Sweeps { Without, With, Pooled };
    double essPerSweep(int i, Sweeps which) const;

private:
    int m_numVars;
    std::vector<int> m_candidates;
    // One row per recorded sweep after the warm-up: mu_i, then log V_ii.
    Eigen::MatrixXd m_statistics;
};

}  // namespace drel
