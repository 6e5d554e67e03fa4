#include "CensoredMoves.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "DenseKernels.h"
#include "LogProbability.h"

namespace drel {

CensoredMove::CensoredMove(int variable, std::vector<int> observed, std::vector<int> censored,
                           std::vector<double> sides, std::vector<double> thresholds, std::vector<int> missing)
    : m_variable(variable),
      m_observed(std::move(observed)),
      m_censored(std::move(censored)),
      m_sides(std::move(sides)),
      m_thresholds(std::move(thresholds)),
      m_missing(std::move(missing)) {}

void CensoredMove::apply(int steps, Eigen::VectorXd& mu, Eigen::MatrixXd& cov, const Eigen::MatrixXd& precision,
                         Eigen::MatrixXd& z, DistributionFactory& random) {
    setUpDesign(mu, precision, z);
    evaluate(m_current);
    if (!m_current.valid) return;
    if (m_freeze && !m_frozen) takeFrozenCurvature(m_current);
    if (!m_frozen) {
        // H = L L' at the current point.
        if (m_curvatureCount == 0) m_curvatureSum.setZero(m_current.lower.rows(), m_current.lower.cols());
        m_curvatureSum.noalias() += m_current.lower * m_current.lower.transpose();
        ++m_curvatureCount;
    }
    holdPositions(z);
    const Eigen::Index d = m_current.theta.size();
    m_normals.resize(d);
    bool moved = false;
    for (int step = 0; step < steps; ++step) {
        for (Eigen::Index k = 0; k < d; ++k) m_normals[k] = random.randNormal();
        // theta' = Newton mean + L^{-T} xi has covariance (L L^T)^{-1} = H^{-1}.
        m_current.lower.triangularView<Eigen::Lower>().transpose().solveInPlace(m_normals);
        m_proposal.theta = m_current.newtonMean + m_normals;
        evaluate(m_proposal);
        const double logUniform = std::log(random.randUniform());
        ++m_proposed;
        if (!m_proposal.valid) continue;
        const double logRatio = m_proposal.logTarget - m_current.logTarget +
                                logProposal(m_proposal, m_current.theta) -
                                logProposal(m_current, m_proposal.theta);
        if (logUniform < logRatio) {
            std::swap(m_current, m_proposal);
            ++m_accepted;
            moved = true;
        }
    }
    if (!moved) return;
    carryValues(m_current, z);
    writeParameters(m_current.theta, mu, cov);
}

// A move with its curvature frozen (that of the kept sweeps), fitted to
// timings at n = 2 to 12, T = 1,000 and 3,000 and 30 to 95 % censored
// (within 10 % but a few): per censored value the normal functions of two
// evaluations of the target, of the positions and of the carried values;
// per observed period the Gram matrix's (n + 1)^2 / 2 multiply-adds; per
// value of the data the design's and the means' reads.
double CensoredMove::cost(int numVars) const {
    const double d = numVars + 1.0;
    const double observed = static_cast<double>(m_observed.size()), censored = static_cast<double>(m_censored.size());
    const double periods = observed + censored + static_cast<double>(m_missing.size());
    return 141.0 * censored + 0.31 * d * d / 2.0 * observed + 4.9 * numVars * periods;
}

void CensoredMove::restartCurvatureMean() { m_curvatureCount = 0; }

void CensoredMove::freezeCurvature() {
    m_freeze = true;
    if (m_curvatureCount > 0 && !m_frozen) takeCurvatureMean();
}

void CensoredMove::takeCurvatureMean() {
    const Eigen::LLT<Eigen::MatrixXd> factor(m_curvatureSum / m_curvatureCount);  // reads the lower triangle
    if (factor.info() != Eigen::Success) return;  // left to the next move's current point
    m_frozenLower = factor.matrixL();
    m_frozenLogDet = m_frozenLower.diagonal().array().log().sum();
    m_frozen = true;
}

void CensoredMove::takeFrozenCurvature(const Point& point) {
    m_frozenLower = point.lower;
    m_frozenLogDet = point.logDetLower;
    m_frozen = true;
}

// theta of the current parameters: from the precision matrix P, the
// regression of z_i on the others has slopes b_j = -P_ij / P_ii and residual
// variance s^2 = 1 / P_ii; its intercept about xbar_J is
// a = mu_i + b'(xbar_J - mu_J).
void CensoredMove::setUpDesign(const Eigen::VectorXd& mu, const Eigen::MatrixXd& precision,
                               const Eigen::MatrixXd& z) {
    const int n = static_cast<int>(mu.size()), i = m_variable;
    m_others.clear();
    for (int j = 0; j < n; ++j)
        if (j != i) m_others.push_back(j);
    const double gamma = std::sqrt(precision(i, i));
    Eigen::VectorXd& theta = m_current.theta;
    theta.resize(n + 1);
    m_otherMean.resize(n - 1);
    double intercept = mu(i);
    for (int k = 0; k < n - 1; ++k) {
        const int j = m_others[k];
        m_otherMean[k] = z.row(j).mean();
        const double slope = -precision(i, j) / precision(i, i);
        intercept += slope * (m_otherMean[k] - mu(j));
        theta[k + 1] = gamma * slope;
    }
    theta[0] = gamma * intercept;
    theta[n] = gamma;

    // o_t = (-xhat_t, z_t): theta'o_t = gamma z_t - delta'xhat_t; the
    // observed periods' o_t as columns give G = O O'.
    const int d = n + 1;
    const auto fillDesign = [&](auto&& column, int t, double last, double sign) {
        column(0) = -sign;
        for (int j = 0; j < n - 1; ++j) column(j + 1) = -sign * (z(m_others[j], t) - m_otherMean[j]);
        column(n) = sign * last;
    };
    m_observedRows.resize(static_cast<Eigen::Index>(m_observed.size()), d);
    for (size_t k = 0; k < m_observed.size(); ++k)
        fillDesign(m_observedRows.row(k), m_observed[k], z(i, m_observed[k]), 1.0);
    gramOfColumns(m_observedRows, m_observedGram);
    m_censoredDesign.resize(d, static_cast<Eigen::Index>(m_censored.size()));
    for (size_t k = 0; k < m_censored.size(); ++k)
        fillDesign(m_censoredDesign.col(k), m_censored[k], m_thresholds[k], m_sides[k]);
}

// log pi(theta) = (T_obs - 2) log gamma - theta'G theta / 2 + sum log Phi(theta'v_t),
//   g = (T_obs - 2) / gamma e_gamma - G theta + sum lambda(e_t) v_t,
//   H = G + sum lambda(e_t) (e_t + lambda(e_t)) v_t v_t' + max(T_obs - 2, 0) / gamma^2 e_gamma e_gamma',
// lambda = phi / Phi, whose derivative is -lambda (e + lambda). Every term of
// H is positive semi-definite, so H is positive definite wherever the
// observed and censored designs together have full rank.
void CensoredMove::evaluate(Point& point) {
    const Eigen::VectorXd& theta = point.theta;
    const Eigen::Index d = theta.size(), g = d - 1;
    const double gamma = theta[g];
    point.valid = false;
    if (!(gamma > 0.0) || !std::isfinite(gamma)) return;
    const double power = static_cast<double>(m_observed.size()) - 2.0;
    point.gradient.noalias() = -m_observedGram * theta;
    point.logTarget = power * std::log(gamma) + 0.5 * theta.dot(point.gradient);
    point.gradient[g] += power / gamma;
    const bool fullCurvature = !m_frozen;
    Eigen::MatrixXd& curvature = point.lower;
    if (fullCurvature) {
        curvature = m_observedGram;
        if (power > 0.0) curvature(g, g) += power / (gamma * gamma);
    }
    // The censored periods' terms as products of the design V (columns v_t):
    // e = V' theta, g += V lambda, H += (V W^{1/2})(V W^{1/2})'.
    const Eigen::Index numCensored = m_censoredDesign.cols();
    point.logCdf.resize(numCensored);
    m_ratios.noalias() = m_censoredDesign.transpose() * theta;
    m_rootWeights.resize(numCensored);
    for (Eigen::Index k = 0; k < numCensored; ++k) {
        const double e = m_ratios[k];
        const double logCdf = logNormalCdf(e);
        const double lambda = std::exp(logNormalPdf(e) - logCdf);
        point.logCdf[k] = logCdf;
        point.logTarget += logCdf;
        m_ratios[k] = lambda;
        if (fullCurvature) m_rootWeights[k] = std::sqrt(lambda * (e + lambda));
    }
    point.gradient.noalias() += m_censoredDesign * m_ratios;
    if (!std::isfinite(point.logTarget)) return;
    if (fullCurvature) {
        m_scaled.noalias() = m_censoredDesign * m_rootWeights.asDiagonal();
        curvature.selfadjointView<Eigen::Lower>().rankUpdate(m_scaled);
        Eigen::LLT<Eigen::MatrixXd> factor(curvature);  // reads the lower triangle
        if (factor.info() != Eigen::Success) return;
        point.lower = factor.matrixL();
        point.newtonMean = theta + factor.solve(point.gradient);
        point.logDetLower = point.lower.diagonal().array().log().sum();
    } else {
        // H0^{-1} g = L^{-T} L^{-1} g.
        point.lower = m_frozenLower;
        point.newtonMean = m_frozenLower.triangularView<Eigen::Lower>().solve(point.gradient);
        m_frozenLower.triangularView<Eigen::Lower>().transpose().solveInPlace(point.newtonMean);
        point.newtonMean += theta;
        point.logDetLower = m_frozenLogDet;
    }
    point.valid = point.newtonMean.allFinite();
}

// log N(to; newton mean, H^{-1}) up to the constant: log |L| - |L'(to - mean)|^2 / 2.
double CensoredMove::logProposal(const Point& from, const Eigen::VectorXd& to) const {
    const Eigen::VectorXd y = from.lower.transpose() * (to - from.newtonMean);
    return from.logDetLower - 0.5 * y.squaredNorm();
}

// The positions of the current values under the current theta: log u_t of
// each censored value (at most 0: a value at its threshold sits at u = 1)
// and eps_t of each missing one.
void CensoredMove::holdPositions(const Eigen::MatrixXd& z) {
    const Eigen::VectorXd& theta = m_current.theta;
    const Eigen::Index g = theta.size() - 1;
    const auto residual = [&](int t) {
        double r = theta[g] * z(m_variable, t) - theta[0];
        for (size_t k = 0; k < m_others.size(); ++k) r -= theta[k + 1] * (z(m_others[k], t) - m_otherMean[k]);
        return r;
    };
    m_logPositions.resize(static_cast<Eigen::Index>(m_censored.size()));
    for (size_t k = 0; k < m_censored.size(); ++k) {
        const double q = m_sides[k] * residual(m_censored[k]);
        m_logPositions[k] = std::min(logNormalCdf(q) - m_current.logCdf[k], 0.0);
    }
    m_missingNoise.resize(static_cast<Eigen::Index>(m_missing.size()));
    for (size_t k = 0; k < m_missing.size(); ++k) m_missingNoise[k] = residual(m_missing[k]);
}

// The values at the held positions under theta: q_t = Phi^{-1}(u_t Phi(e_t)),
// z_t = (sigma q_t + delta'xhat_t) / gamma, kept on its side of the threshold
// against rounding; z_t = (eps_t + delta'xhat_t) / gamma for a missing one.
void CensoredMove::carryValues(const Point& point, Eigen::MatrixXd& z) const {
    const Eigen::VectorXd& theta = point.theta;
    const Eigen::Index g = theta.size() - 1;
    const double gamma = theta[g];
    const auto fitted = [&](int t) {
        double f = theta[0];
        for (size_t k = 0; k < m_others.size(); ++k) f += theta[k + 1] * (z(m_others[k], t) - m_otherMean[k]);
        return f;
    };
    for (size_t k = 0; k < m_censored.size(); ++k) {
        const int t = m_censored[k];
        const double e = theta.dot(m_censoredDesign.col(k));
        const double q = std::min(normalQuantileOfLog(m_logPositions[k] + point.logCdf[k]), e);
        const double value = (m_sides[k] * q + fitted(t)) / gamma;
        z(m_variable, t) = m_sides[k] > 0 ? std::min(value, m_thresholds[k]) : std::max(value, m_thresholds[k]);
    }
    for (size_t k = 0; k < m_missing.size(); ++k) {
        const int t = m_missing[k];
        z(m_variable, t) = (m_missingNoise[k] + fitted(t)) / gamma;
    }
}

// Back to (mu, V), the others' block unchanged: V_Ji = V_JJ b,
// V_ii = s^2 + b'V_JJ b, mu_i = a + b'(mu_J - xbar_J).
void CensoredMove::writeParameters(const Eigen::VectorXd& theta, Eigen::VectorXd& mu, Eigen::MatrixXd& cov) const {
    const Eigen::Index g = theta.size() - 1;
    const int i = m_variable;
    const double s = 1.0 / theta[g];
    const Eigen::Index m = static_cast<Eigen::Index>(m_others.size());
    Eigen::VectorXd b(m);
    for (Eigen::Index k = 0; k < m; ++k) b[k] = theta[k + 1] * s;
    double mean = theta[0] * s, variance = s * s;
    for (Eigen::Index k = 0; k < m; ++k) {
        const int j = m_others[k];
        double covariance = 0.0;
        for (Eigen::Index l = 0; l < m; ++l) covariance += cov(j, m_others[l]) * b[l];
        cov(j, i) = cov(i, j) = covariance;
        variance += b[k] * covariance;
        mean += b[k] * (mu(j) - m_otherMean[k]);
    }
    cov(i, i) = variance;
    mu(i) = mean;
}

}  // namespace drel
