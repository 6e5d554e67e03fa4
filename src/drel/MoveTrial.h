#pragma once

#include <vector>

#include <Eigen/Dense>

namespace drel {

// Which censored variables' moves pay for their cost, judged from a short
// pilot chain in which the moves are on and off in alternate blocks of
// sweeps.
//
// The payoff. For a statistic x of the chain (each variable's mean mu_i and
// log variance log V_ii), the mean squared jump over k sweeps is
// E(x_t - x_{t-k})^2 = 2 sigma^2 (1 - rho_k), with sigma^2 the statistic's
// variance and rho_k its lag-k autocorrelation under the kernel that made
// the k sweeps. The pilot measures the mean squared jumps within its blocks
// with the moves and within those without separately (about each block's
// mean jump, which takes out a drift towards the posterior), and sigma^2
// over all its sweeps, so
//   rho = (1 - jump / (2 sigma^2))^{1/k},   ESS per sweep = (1 - rho) / (1 + rho),
// the effective samples per sweep of a chain whose autocorrelations fall as
// rho^k. The sweep alone's do not: they drop fast at first and slowly after
// (two variables, 50 % censored: lag-1 autocorrelation 0.55 of the log
// variance, as if 0.29 ESS per sweep, where the chain gives 0.16; at 80 %,
// 0.09 against 0.03), so its rho comes from lag kSlowLag, which follows the
// slow part (0.19 and 0.05 there, 0.39 against 0.44 at 27 %). The sweeps
// with the moves are nearly independent, and their rho comes from lag 1,
// where the estimate has the least noise. Where both mix well, both are near
// 1 and the cost decides. Where the sweep alone crawls (below kCrawling ESS
// per sweep: lag-1 autocorrelation above 0.9), the move is kept whatever
// its own estimate: the pilot, from the fit's starting point, may still be
// drifting towards the posterior there, which inflates sigma^2 and makes
// the moves' estimate far too low (0.01 to 0.05 where the chain gives 0.47,
// 98 % censored), while a move costs a few sweeps at most and its chains
// give 0.3 to 1 ESS per sweep at any share censored.
//
// Several pilots. The chains of one model start from the same values with
// seeds of their own; their pilots estimate the same autocorrelations, and
// judged together they decide with less noise than one (a pilot's estimate
// of a variable's effective samples per sweep is good to about a quarter;
// k pilots to about a quarter over sqrt(k)). The squared jumps are pooled
// over the pilots, and sigma^2 is the mean of the pilots' variances, each
// about its own mean, as the variance within chains is in the potential
// scale reduction. With one pilot this is the estimate above.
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
    static constexpr int kWarmUp = 50;
    static constexpr int kBlock = 10;
    static constexpr int kSweeps = kWarmUp + 8 * kBlock;
    static constexpr int kSlowLag = 3;
    static constexpr double kCrawling = 0.05;

    // Rows of a pilot's statistics: its sweeps after the warm-up.
    static constexpr int kRows = kSweeps - kWarmUp;

    // `candidates`: the variables with censored values, in increasing order.
    // One pilot, recorded sweep by sweep (`record`).
    MoveTrial(int numVars, std::vector<int> candidates);
    // The pilots of several chains of one record, each as `statistics`
    // gives it (kRows by 2 numVars), judged together; throws
    // std::invalid_argument for none or for one of another shape.
    MoveTrial(int numVars, std::vector<int> candidates, std::vector<Eigen::MatrixXd> pilots);

    // Whether pilot sweep `sweep` (from 0) runs the moves.
    static bool movesOn(int sweep) { return sweep < kWarmUp || ((sweep - kWarmUp) / kBlock) % 2 == 1; }

    // The parameters after pilot sweep `sweep`.
    void record(int sweep, const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov);

    // The recorded pilot's statistics: a row per sweep after the warm-up,
    // each variable's mu_i, then each log V_ii.
    const Eigen::MatrixXd& statistics() const { return m_pilots.back(); }

    // The candidates whose moves the chain keeps, given the cost of a sweep
    // without moves and that of each candidate's move (in its order).
    std::vector<int> choose(double sweepCost, const std::vector<double>& moveCosts) const;

    // ESS per sweep of variable i's slowest statistic in the pilots' sweeps
    // with the moves (on) or without; `pooled` takes every sweep after the
    // warm-up.
    enum class Sweeps { Without, With, Pooled };
    double essPerSweep(int i, Sweeps which) const;

private:
    int m_numVars;
    std::vector<int> m_candidates;
    // Each pilot's statistics (see `statistics`).
    std::vector<Eigen::MatrixXd> m_pilots;
};

}  // namespace drel
