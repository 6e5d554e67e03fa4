#include "CensoredMoves.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
    evaluate(m_current, z);
    if (!m_current.valid) return;
    if (m_freeze && !m_frozen) takeFrozenCurvature(m_current);
    if (!m_frozen) {
        // H = L L' at the current point.
        if (m_curvatureCount == 0) m_curvatureSum.setZero(m_current.lower.rows(), m_current.lower.cols());
        m_curvatureSum.noalias() += m_current.lower * m_current.lower.transpose();
        ++m_curvatureCount;
    }
    const Eigen::Index d = m_current.theta.size();
    m_normals.resize(d);
    bool moved = false;
    for (int step = 0; step < steps; ++step) {
        for (Eigen::Index k = 0; k < d; ++k) m_normals[k] = random.randNormal();
        // theta' = Newton mean + L^{-T} xi has covariance (L L^T)^{-1} = H^{-1}.
        m_current.lower.triangularView<Eigen::Lower>().transpose().solveInPlace(m_normals);
        m_proposal.theta = m_current.newtonMean + m_normals;
        evaluate(m_proposal, z);
        const double logUniform = std::log(random.randUniform());
        ++m_proposed;
        if (!m_proposal.valid) continue;
        const double logRatio = m_proposal.logTarget - m_current.logTarget +
                                logProposal(m_proposal, m_current.theta) -
                                logProposal(m_current, m_proposal.theta);
        if (logUniform < logRatio) {
            if (!moved) holdPositions(m_current, z);  // at the move's starting point
            std::swap(m_current, m_proposal);
            ++m_accepted;
            moved = true;
        }
    }
    if (!moved) return;
    placeValues(m_current, z, random);
    writeParameters(m_current.theta, mu, cov);
}

// A move with its curvature frozen (that of the kept sweeps), fitted to
// timings at n = 2 to 17, T = 1,000 and 3,000 and 30 to 90 % censored
// (within 15 %, rms 5 %), scaled to DrelG::sweepCost's machine by the ratio of
// the sweeps' own timings to it: per censored value the normal functions of
// two evaluations of the target and the fresh draw; per value of the data
// the four products of the evaluations with z.
double CensoredMove::cost(int numVars) const {
    const double censored = static_cast<double>(m_censored.size());
    const double periods = static_cast<double>(m_observed.size() + m_censored.size() + m_missing.size());
    return 81.0 * censored + 1.24 * numVars * periods;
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

// The others' indices, their centre xbar_J and the arrays of the variable's
// periods, once: from the first move on they are constants of the chain.
void CensoredMove::fixCentre(int numVars, const Eigen::MatrixXd& z) {
    for (int j = 0; j < numVars; ++j)
        if (j != m_variable) m_others.push_back(j);
    m_centre.resize(numVars - 1);
    for (int k = 0; k < numVars - 1; ++k) m_centre[k] = z.row(m_others[k]).mean();
    m_observedValues.resize(static_cast<Eigen::Index>(m_observed.size()));
    for (size_t k = 0; k < m_observed.size(); ++k) m_observedValues[k] = z(m_variable, m_observed[k]);
    m_sideArray = Eigen::Map<const Eigen::ArrayXd>(m_sides.data(), static_cast<Eigen::Index>(m_sides.size()));
    m_thresholdArray =
        Eigen::Map<const Eigen::ArrayXd>(m_thresholds.data(), static_cast<Eigen::Index>(m_thresholds.size()));
    m_centred = true;
}

// theta of the current parameters: from the precision matrix P, the
// regression of z_i on the others has slopes b_j = -P_ij / P_ii and residual
// variance s^2 = 1 / P_ii; its intercept about xbar_J is
// a = mu_i + b'(xbar_J - mu_J).
void CensoredMove::setUpDesign(const Eigen::VectorXd& mu, const Eigen::MatrixXd& precision,
                               const Eigen::MatrixXd& z) {
    const int n = static_cast<int>(mu.size()), i = m_variable;
    if (!m_centred) fixCentre(n, z);
    const double gamma = std::sqrt(precision(i, i));
    Eigen::VectorXd& theta = m_current.theta;
    theta.resize(n + 1);
    double intercept = mu(i);
    for (int k = 0; k < n - 1; ++k) {
        const int j = m_others[k];
        const double slope = -precision(i, j) / precision(i, i);
        intercept += slope * (m_centre[k] - mu(j));
        theta[k + 1] = gamma * slope;
    }
    theta[0] = gamma * intercept;
    theta[n] = gamma;
    if (!m_frozen) fillDesign(z);
}

// The design the curvature needs. o_t = (-xhat_t, z_t): theta'o_t = gamma
// z_t - delta'xhat_t; the observed periods' o_t as rows give G = O'O.
void CensoredMove::fillDesign(const Eigen::MatrixXd& z) {
    const int n = static_cast<int>(m_centre.size()) + 1, i = m_variable;
    const auto fill = [&](auto&& column, int t, double last, double sign) {
        column(0) = -sign;
        for (int j = 0; j < n - 1; ++j) column(j + 1) = -sign * (z(m_others[j], t) - m_centre[j]);
        column(n) = sign * last;
    };
    m_observedRows.resize(static_cast<Eigen::Index>(m_observed.size()), n + 1);
    for (size_t k = 0; k < m_observed.size(); ++k) fill(m_observedRows.row(k), m_observed[k], z(i, m_observed[k]), 1.0);
    gramOfColumns(m_observedRows, m_observedGram);
    m_censoredDesign.resize(n + 1, static_cast<Eigen::Index>(m_censored.size()));
    for (size_t k = 0; k < m_censored.size(); ++k)
        fill(m_censoredDesign.col(k), m_censored[k], m_thresholds[k], m_sides[k]);
}

// log pi(theta) = (T_obs - 2) log gamma - 1/2 sum_obs r_t^2 + sum_cens log Phi(e_t),
// r_t = gamma z_t - f_t, e_t = sigma (gamma c_t - f_t), f_t = delta'xhat_t;
//   g = (T_obs - 2) / gamma e_gamma + sum_t w_t (-xhat_t, l_t),
// w_t = -r_t (observed), sigma lambda(e_t) (censored), lambda = phi / Phi.
// Its components: -sum w_t; -x_J w + xbar_J sum w_t, with x_J the others'
// rows of z; sum w_t l_t.
void CensoredMove::evaluate(Point& point, const Eigen::MatrixXd& z) {
    const Eigen::VectorXd& theta = point.theta;
    const Eigen::Index d = theta.size(), g = d - 1, numOthers = d - 2, i = m_variable;
    const double gamma = theta[g];
    point.valid = false;
    if (!(gamma > 0.0) || !std::isfinite(gamma)) return;
    // delta_J with a 0 for the variable itself: one product with all of z
    // (every value finite throughout the chain) reads each period's column
    // once, where the others' two blocks of rows would read it twice.
    const auto slopes = theta.segment(1, numOthers);
    m_slopes.resize(numOthers + 1);
    m_slopes << slopes.head(i), 0.0, slopes.tail(numOthers - i);
    point.fitted.noalias() = z.transpose() * m_slopes;
    point.fitted.array() += theta[0] - slopes.dot(m_centre);

    const Eigen::Index numObserved = m_observedValues.size(), numCensored = m_thresholdArray.size();
    if (m_weights.size() != z.cols()) m_weights.setZero(z.cols());  // 0 where missing, never written
    m_residuals.resize(numObserved);
    for (Eigen::Index k = 0; k < numObserved; ++k) {
        m_residuals[k] = gamma * m_observedValues[k] - point.fitted[m_observed[k]];
        m_weights[m_observed[k]] = -m_residuals[k];
    }
    const double power = static_cast<double>(numObserved) - 2.0;
    point.logTarget = power * std::log(gamma) - 0.5 * m_residuals.square().sum();
    point.bounds.resize(numCensored);
    for (Eigen::Index k = 0; k < numCensored; ++k)
        point.bounds[k] = m_sideArray[k] * (gamma * m_thresholdArray[k] - point.fitted[m_censored[k]]);
    logNormalCdfAndMills(point.bounds, point.logCdf, m_ratios, point.cdf);
    point.logTarget += point.logCdf.sum();
    for (Eigen::Index k = 0; k < numCensored; ++k) m_weights[m_censored[k]] = m_sideArray[k] * m_ratios[k];
    if (!std::isfinite(point.logTarget)) return;
    const double weightSum = m_weights.sum();
    point.gradient.resize(d);
    point.gradient[0] = -weightSum;
    m_weighted.noalias() = z * m_weights;
    point.gradient.segment(1, i) = weightSum * m_centre.head(i) - m_weighted.head(i);
    point.gradient.segment(1 + i, numOthers - i) =
        weightSum * m_centre.tail(numOthers - i) - m_weighted.tail(numOthers - i);
    point.gradient[g] = power / gamma - (m_residuals * m_observedValues).sum() +
                        (m_sideArray * m_ratios * m_thresholdArray).sum();
    if (!m_frozen) {
        addCurvature(point);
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

// H = G + sum lambda(e_t) (e_t + lambda(e_t)) v_t v_t' + max(T_obs - 2, 0) / gamma^2 e_gamma e_gamma',
// as lambda's derivative is -lambda (e + lambda); the censored terms as
// products of the design V (columns v_t): H += (V W^{1/2})(V W^{1/2})'.
// Every term is positive semi-definite, so H is positive definite wherever
// the observed and censored designs together have full rank. Leaves the
// Newton mean NaN where it is not.
void CensoredMove::addCurvature(Point& point) {
    const Eigen::Index g = point.theta.size() - 1;
    const double gamma = point.theta[g], power = static_cast<double>(m_observed.size()) - 2.0;
    Eigen::MatrixXd& curvature = point.lower;
    curvature = m_observedGram;
    if (power > 0.0) curvature(g, g) += power / (gamma * gamma);
    m_rootWeights = (m_ratios * (point.bounds + m_ratios)).sqrt().matrix();
    m_scaled.noalias() = m_censoredDesign * m_rootWeights.asDiagonal();
    curvature.selfadjointView<Eigen::Lower>().rankUpdate(m_scaled);
    Eigen::LLT<Eigen::MatrixXd> factor(curvature);  // reads the lower triangle
    if (factor.info() != Eigen::Success) {
        point.newtonMean.setConstant(point.theta.size(), std::numeric_limits<double>::quiet_NaN());
        return;
    }
    point.lower = factor.matrixL();
    point.newtonMean = point.theta + factor.solve(point.gradient);
    point.logDetLower = point.lower.diagonal().array().log().sum();
}

// log N(to; newton mean, H^{-1}) up to the constant: log |L| - |L'(to - mean)|^2 / 2.
double CensoredMove::logProposal(const Point& from, const Eigen::VectorXd& to) const {
    const Eigen::VectorXd y = from.lower.transpose() * (to - from.newtonMean);
    return from.logDetLower - 0.5 * y.squaredNorm();
}

// The positions of the missing values at `point`, the move's starting one.
void CensoredMove::holdPositions(const Point& point, const Eigen::MatrixXd& z) {
    const double gamma = point.theta[point.theta.size() - 1];
    m_missingNoise.resize(static_cast<Eigen::Index>(m_missing.size()));
    for (size_t k = 0; k < m_missing.size(); ++k)
        m_missingNoise[k] = gamma * z(m_variable, m_missing[k]) - point.fitted[m_missing[k]];
}

// The unobserved values under theta: each censored one drawn afresh from
// its normal distribution truncated to its side, q_t = Phi^{-1}(u Phi(e_t))
// with u uniform on (0, 1] (one uniform a value, in the periods' order; in
// log space where Phi(e_t) nears underflow), z_t = (sigma q_t + f_t) /
// gamma, kept on its side of the threshold against rounding; a missing one
// at its position, z_t = (eps_t + f_t) / gamma.
void CensoredMove::placeValues(const Point& point, Eigen::MatrixXd& z, DistributionFactory& random) {
    const double gamma = point.theta[point.theta.size() - 1];
    const Eigen::Index numCensored = point.cdf.size();
    m_quantiles.resize(numCensored);
    for (Eigen::Index k = 0; k < numCensored; ++k) m_quantiles[k] = 1.0 - random.randUniform();
    for (Eigen::Index k = 0; k < numCensored; ++k) {
        const double u = m_quantiles[k];
        m_quantiles[k] = point.cdf[k] > 0.0 ? normalQuantileOfProbability(u * point.cdf[k])
                                            : normalQuantileOfLog(std::log(u) + point.logCdf[k]);
    }
    for (size_t k = 0; k < m_censored.size(); ++k) {
        const int t = m_censored[k];
        const double q = std::min(m_quantiles[k], point.bounds[k]);
        const double value = (m_sides[k] * q + point.fitted[t]) / gamma;
        z(m_variable, t) = m_sides[k] > 0 ? std::min(value, m_thresholds[k]) : std::max(value, m_thresholds[k]);
    }
    for (size_t k = 0; k < m_missing.size(); ++k) {
        const int t = m_missing[k];
        z(m_variable, t) = (m_missingNoise[k] + point.fitted[t]) / gamma;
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
        mean += b[k] * (mu(j) - m_centre[k]);
    }
    cov(i, i) = variance;
    mu(i) = mean;
}

}  // namespace drel
