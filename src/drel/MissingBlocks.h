#pragma once

#include <vector>

#include <Eigen/Dense>

#include "DistributionFactory.h"

namespace drel {

// The joint draw of the values that are missing together. Periods with two
// or more missing values are grouped by their set M of missing variables (a
// pattern); in each sweep the values of M in every such period are drawn as
// one block from their normal distribution given the period's other values.
// With precision P = V^{-1} and d = z - mu, partitioning into M and the rest
// O,
//   z_M | z_O ~ N(mu_M - P_MM^{-1} P_MO d_O, P_MM^{-1}),
// so with P_MM = L L^T (Cholesky) and e ~ N(0, I_k), k = |M|,
//   z_M = mu_M + L^{-T} (e - L^{-1} r),   r = P_MO d_O:
// L^{-T} e has covariance L^{-T} L^{-1} = P_MM^{-1}, and
// L^{-T} L^{-1} r = P_MM^{-1} r. One factorisation per pattern and sweep
// (O(k^3)); each period then costs r (n k), two triangular solves (k^2) and
// k normal variates, drawn in the order of M's variables, period by period
// in increasing time order, pattern by pattern in the order their first
// periods appear.
//
// Drawing two strongly correlated missing values one at a time moves their
// common part by steps of the size of their partial residual; the block draw
// moves it by its whole conditional spread in one step.
class MissingBlocks {
public:
    // Groups the periods of `flags` (one row per variable, one column per
    // period) that hold `missingFlag` in two or more rows; with `on` false,
    // none: draw then does nothing.
    void index(const Eigen::MatrixXi& flags, int missingFlag, bool on);
    // Whether entry (i, t) belongs to a block (and is drawn by draw alone).
    bool covers(int i, int t) const { return m_inBlock.size() && m_inBlock[t] && m_isMissing(i, t); }
    bool empty() const { return m_patterns.empty(); }
    // Redraws every block of z given mu and the precision matrix P (positive
    // definite), from `factory`'s normal variates.
    void draw(const Eigen::MatrixXd& precision, const Eigen::VectorXd& mu, Eigen::MatrixXd& z,
              DistributionFactory& factory);

private:
    struct Pattern {
        std::vector<int> variables;  // M, increasing
        std::vector<int> periods;    // increasing
        Eigen::MatrixXd precisionBlock;  // k x k: P_MM
        Eigen::MatrixXd lower;       // k x k: L, P_MM = L L^T
        Eigen::MatrixXd cross;       // k x n: rows M of P, columns M set to 0 (P_MO in place)
        Eigen::VectorXd work;        // k
    };
    void drawPattern(Pattern& pattern, const Eigen::MatrixXd& precision, const Eigen::VectorXd& mu,
                     Eigen::MatrixXd& z, DistributionFactory& factory);

    std::vector<Pattern> m_patterns;
    std::vector<char> m_inBlock;  // per period: two or more values missing
    Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic> m_isMissing;
    Eigen::VectorXd m_deviation;  // n: z - mu of one period
};

}  // namespace drel
