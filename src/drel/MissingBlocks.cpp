/*
 * Groups the periods in which two or more variables are missing by the set of variables missing,
 * then redraws each group's missing values jointly from their normal conditional distribution
 * given that period's other values. index must run before draw, and it rebuilds all patterns from
 * the flag matrix. draw visits every pattern and reuses each pattern's scratch matrices across
 * calls.
 */
#include "MissingBlocks.h"

#include <map>
#include <stdexcept>

#include "DenseKernels.h"

namespace drel {

void MissingBlocks::index(const Eigen::MatrixXi& flags, int missingFlag, bool on) {
    m_patterns.clear();
    m_inBlock.clear();
    m_isMissing.resize(0, 0);
    // The earlier patterns are already cleared, so with on false draw finds no pattern and changes
    // nothing.
    if (!on) return;
    m_isMissing = flags.array() == missingFlag;
    m_inBlock.assign(flags.cols(), 0);
    std::map<std::vector<int>, size_t> byVariables;
    for (Eigen::Index t = 0; t < flags.cols(); ++t) {
        std::vector<int> variables;
        for (Eigen::Index i = 0; i < flags.rows(); ++i)
            if (m_isMissing(i, t)) variables.push_back(static_cast<int>(i));
        if (variables.size() < 2) continue;
        m_inBlock[t] = 1;
        // A repeated variable set finds its existing index, so periods 3 and 7 both missing
        // variables {0, 2} share one pattern whose periods are {3, 7}.
        const auto found = byVariables.emplace(variables, m_patterns.size());
        if (found.second) m_patterns.push_back(Pattern{variables, {}, {}, {}, {}});
        m_patterns[found.first->second].periods.push_back(static_cast<int>(t));
    }
}

void MissingBlocks::draw(const Eigen::MatrixXd& precision, const Eigen::VectorXd& mu, Eigen::MatrixXd& z,
                         DistributionFactory& factory) {
    for (Pattern& pattern : m_patterns) drawPattern(pattern, precision, mu, z, factory);
}

void MissingBlocks::drawPattern(Pattern& pattern, const Eigen::MatrixXd& precision, const Eigen::VectorXd& mu,
                                Eigen::MatrixXd& z, DistributionFactory& factory) {
    const std::vector<int>& m = pattern.variables;
    const Eigen::Index k = static_cast<Eigen::Index>(m.size()), n = precision.rows();
    pattern.cross.resize(k, n);
    pattern.precisionBlock.resize(k, k);
    for (Eigen::Index a = 0; a < k; ++a) pattern.cross.row(a) = precision.row(m[a]);
    // After this loop, precisionBlock holds the M-by-M block of the precision. cross holds the
    // M-by-observed block, with zeros in the M columns.
    for (Eigen::Index b = 0; b < k; ++b) {
        pattern.precisionBlock.col(b) = pattern.cross.col(m[b]);
        pattern.cross.col(m[b]).setZero();
    }
    // A principal block of a positive definite matrix is positive definite.
    if (!choleskyLower(pattern.precisionBlock, pattern.lower))
        throw std::runtime_error("The precision block of values missing together is not positive definite");
    const Eigen::MatrixXd& lower = pattern.lower;
    pattern.work.resize(k);
    Eigen::VectorXd& y = pattern.work;
    for (const int t : pattern.periods) {
        m_deviation = z.col(t) - mu;  // entries of M meet zero weights in `cross`
        y.noalias() = pattern.cross * m_deviation;
        // y <- e - L^{-1} r, forward substitution with e drawn in order.
        for (Eigen::Index a = 0; a < k; ++a) {
            double sum = y(a);
            for (Eigen::Index b = 0; b < a; ++b) sum -= lower(a, b) * y(b);
            y(a) = sum / lower(a, a);
        }
        // With the back substitution that follows, y becomes L^{-T}e - Q_MM^{-1} r. This is the
        // conditional mean offset plus noise whose covariance is Q_MM^{-1}.
        for (Eigen::Index a = 0; a < k; ++a) y(a) = factory.randNormal() - y(a);
        // z_M - mu_M = L^{-T} y, back substitution.
        for (Eigen::Index a = k - 1; a >= 0; --a) {
            double sum = y(a);
            for (Eigen::Index b = a + 1; b < k; ++b) sum -= lower(b, a) * y(b);
            y(a) = sum / lower(a, a);
        }
        for (Eigen::Index a = 0; a < k; ++a) z(m[a], t) = mu(m[a]) + y(a);
    }
}

}  // namespace drel
