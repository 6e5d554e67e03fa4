#pragma once

#include <vector>

#include <Eigen/Dense>

#include "DistributionFactory.h"

namespace drel {

// A move of one censored variable's regression on the others that the
// Gibbs sweep cannot make: with most of a variable censored, its location
// and scale given the imputed values, and the imputed values given them,
// pin each other, and the sweep crawls. The move takes the variable's
// conditional intercept, slopes and scale by a Metropolis-Hastings step on
// the observed-data likelihood, its censored values integrated out, with its
// missing values held at their positions within their distribution; when
// the step is accepted, the censored values are drawn afresh given the new
// parameters. The posterior is left exactly invariant.
//
// The model and the target. Write variable i given the others J as
//   z_i = a + b'(x_J - xbar_J) + s eps,   eps ~ N(0, 1),
// with xbar_J a fixed centre: the others' means over the periods at the
// variable's first move, a constant of the chain from then on (any constant
// gives the same model; a central one keeps a and b nearly uncorrelated).
// The sampler's posterior is
//   p(mu, V | Z) prop. |V|^{-(n+1)/2} prod_t N(z_t; mu, V).
// (mu, V) <-> (mu_J, V_JJ, a, b, s^2) has mu_i = a + b'(mu_J - xbar_J),
// V_Ji = V_JJ b, V_ii = s^2 + b'V_JJ b, so dmu dV = |V_JJ| dmu_J dV_JJ da
// db ds^2, and |V| = |V_JJ| s^2: the prior becomes
//   |V_JJ|^{1-(n+1)/2} (s^2)^{-(n+1)/2} da db ds^2,
// that is s^{-(n-1)} in (a, b, log s), flat in a and b. The move works in
// the coordinates theta = (delta, gamma), gamma = 1/s, delta = gamma (a, b)
// (n components), where the censored regression's log-likelihood is
// concave; a = delta_0 / gamma, b = delta_J / gamma, s^2 = gamma^{-2} give
// |d(a, b, s^2)/d(delta, gamma)| = gamma^{-n} 2 gamma^{-3}, so the prior is
//   (gamma^2)^{(n+1)/2} gamma^{-n-3} = gamma^{-2}.
//
// The positions and the target. With xhat_t = (1, x_J,t - xbar_J) and
// f_t = delta'xhat_t:
//   observed:  z_t itself, density gamma phi(gamma z_t - f_t);
//   missing:   eps_t = gamma z_t - f_t, so z_t = (eps_t + f_t) / gamma;
//              density phi(eps_t) / s times the Jacobian dz/deps = s: no
//              theta left;
//   censored on side sigma (+1 at or below the threshold c_t, -1 at or
//   above): q_t = sigma (gamma z_t - f_t) <= e_t = sigma (gamma c_t - f_t),
//              density gamma phi(q_t), which is Phi(e_t) times the
//              truncated normal density gamma phi(q_t) / Phi(e_t) of z_t.
// Given the other variables and the missing values' positions, the
// variable's part of the posterior is therefore
//   p(theta, z_cens) = pi(theta) prod_cens TN(z_t | theta),
//   log pi(theta) = (T_obs - 2) log gamma - 1/2 sum_obs (gamma z_t - f_t)^2
//                   + sum_cens log Phi(e_t),
// the prior times the observed-data likelihood, concave for T_obs >= 2.
// The move proposes theta' from q(theta' | theta) and z_cens' from its
// truncated normals TN(. | theta'); the Metropolis-Hastings ratio of that
// joint proposal,
//   pi(theta') TN(z' | theta') q(theta | theta') TN(z | theta) /
//   (pi(theta) TN(z | theta) q(theta' | theta) TN(z' | theta')),
// is that of theta alone, pi(theta') q(theta | theta') / (pi(theta)
// q(theta' | theta)): the step needs no censored value, and the values are
// drawn only when it is accepted.
//
// The step. Theta' is proposed from the Laplace approximation at theta: a
// Newton step and its curvature, theta' ~ N(theta + H^{-1} g, H^{-1}), with g
// the gradient of log pi and H its negative Hessian (the prior's convex part
// left out, which keeps H positive definite), and accepted with the
// Metropolis-Hastings ratio of the two proposal densities. Where the
// posterior of theta is nearly normal, the proposal nearly is the posterior
// and most steps are accepted as nearly independent draws.
//
// The frozen curvature. The curvature's censored part costs a rank update
// of (n + 1)^2 / 2 multiply-adds per censored period and a factorisation at
// both points of every step. Once frozen (from the first kept sweep on),
// the proposal's precision is instead H0, the mean of the curvatures at the
// current points of the moves since the average was last restarted (the
// second half of the burn-in): theta' ~ N(theta + H0^{-1} g(theta), H0^{-1}),
// the reverse step from theta' likewise with g(theta'). H0 is one fixed
// positive definite matrix for the rest of the chain, so the proposal is a
// valid one and the ratio above, with both densities' log-determinants
// equal, keeps the target exactly. A mean over the posterior's bulk rather
// than the curvature at one point keeps the steps long where the
// posterior's curvature varies (a heavy tail of the location).
//
// The cost. With the centre fixed, log pi and g need the fitted values
// f_t = delta'xhat_t = delta_0 - delta_J'xbar_J + delta_J'x_J,t of every
// period, one product of the others' rows of z with delta_J, and
// g = sum_t w_t (-xhat_t, l_t) for the period weights w_t (-r_t observed,
// sigma lambda(e_t) censored, 0 missing; l_t = z_t or c_t), one product of
// those rows with w: 2 (n - 1) T multiply-adds a point in all, without the
// design's rows or their Gram matrix, which only the curvature (before it
// is frozen) needs. The missing values' positions and new values, and the
// censored values' draws, follow from f_t and e_t in O(1) a value, and are
// taken only when a step is accepted.
class CensoredMove {
public:
    // Variable `variable`'s time periods by their kind: observed; censored,
    // each with its side (+1 left, -1 right) and threshold; missing.
    CensoredMove(int variable, std::vector<int> observed, std::vector<int> censored, std::vector<double> sides,
                 std::vector<double> thresholds, std::vector<int> missing);

    int variable() const { return m_variable; }

    // `steps` Metropolis-Hastings steps of the variable's regression, with
    // its unobserved values in `z` carried along (missing) or drawn afresh
    // (censored) if one is accepted. Reads the precision matrix (kept in
    // step with `cov`); writes mu_i and row and column i of `cov`, and leaves
    // `precision` for the caller to renew. Draws d standard normals and one
    // uniform per step (d = n + 1), then one uniform per censored value if a
    // step was accepted, and nothing where the curvature at the current
    // point is not positive definite.
    void apply(int steps, Eigen::VectorXd& mu, Eigen::MatrixXd& cov, const Eigen::MatrixXd& precision,
               Eigen::MatrixXd& z, DistributionFactory& random);

    // The cost of one move of a model of numVars variables, in nanoseconds
    // of a reference machine: a model fitted to timings of moves (only its
    // ratio to the sweep's cost, DrelG::sweepCost, is used).
    double cost(int numVars) const;

    // Restarts the mean of the curvatures at the moves' current points.
    void restartCurvatureMean();
    // From the next move on, every proposal uses that mean (or, before any
    // move, the curvature at the next move's current point).
    void freezeCurvature();

    // Accepted and proposed steps since construction.
    long long accepted() const { return m_accepted; }
    long long proposed() const { return m_proposed; }

private:
    // log pi, its gradient and the proposal's precision at theta.
    struct Point {
        Eigen::VectorXd theta;
        double logTarget = 0.0;
        Eigen::VectorXd fitted;  // f_t = delta'xhat_t of every period
        Eigen::ArrayXd bounds;  // e_t of each censored period
        Eigen::ArrayXd logCdf;  // log Phi(e_t) of each censored period
        Eigen::ArrayXd cdf;     // Phi(e_t), 0 where it nears underflow
        Eigen::VectorXd gradient;
        Eigen::MatrixXd lower;  // Cholesky factor of H
        Eigen::VectorXd newtonMean;
        double logDetLower = 0.0;
        bool valid = false;
    };

    void setUpDesign(const Eigen::VectorXd& mu, const Eigen::MatrixXd& precision, const Eigen::MatrixXd& z);
    void fixCentre(int numVars, const Eigen::MatrixXd& z);
    void fillDesign(const Eigen::MatrixXd& z);
    void evaluate(Point& point, const Eigen::MatrixXd& z);
    void addCurvature(Point& point);
    void takeFrozenCurvature(const Point& point);
    void takeCurvatureMean();
    double logProposal(const Point& from, const Eigen::VectorXd& to) const;
    void holdPositions(const Point& point, const Eigen::MatrixXd& z);
    void placeValues(const Point& point, Eigen::MatrixXd& z, DistributionFactory& random);
    void writeParameters(const Eigen::VectorXd& theta, Eigen::VectorXd& mu, Eigen::MatrixXd& cov) const;

    int m_variable;
    std::vector<int> m_observed;
    std::vector<int> m_censored;
    std::vector<double> m_sides;
    std::vector<double> m_thresholds;
    std::vector<int> m_missing;

    // Fixed at the first move: the others' indices and xbar_J; the
    // variable's observed values, the censored periods' sides and thresholds
    // as arrays.
    bool m_centred = false;
    std::vector<int> m_others;
    Eigen::VectorXd m_centre;
    Eigen::ArrayXd m_observedValues;
    Eigen::ArrayXd m_sideArray;
    Eigen::ArrayXd m_thresholdArray;
    // Work of one move: the positions held, eps_t of the missing periods;
    // the uniforms, then the quantiles q_t, of the censored values' draws.
    Eigen::VectorXd m_missingNoise;
    Eigen::ArrayXd m_quantiles;
    Point m_current, m_proposal;
    Eigen::VectorXd m_normals;
    // Work of evaluate: delta_J with 0 in the variable's place, the period
    // weights w_t, their product with z, the observed residuals r_t,
    // lambda(e_t).
    Eigen::VectorXd m_slopes;
    Eigen::VectorXd m_weights;
    Eigen::VectorXd m_weighted;
    Eigen::ArrayXd m_residuals;
    Eigen::ArrayXd m_ratios;
    // For the curvature before it is frozen: the observed periods' Gram
    // matrix of o_t = (-xhat_t, z_t) (o_t as the rows of m_observedRows),
    // the censored periods' v_t = sigma (-xhat_t, c_t) as columns, the
    // square roots of the curvature weights and the weighted design.
    Eigen::MatrixXd m_observedRows;
    Eigen::MatrixXd m_observedGram;
    Eigen::MatrixXd m_censoredDesign;
    Eigen::VectorXd m_rootWeights;
    Eigen::MatrixXd m_scaled;

    // The sum of the current points' curvatures and their
    // count; the frozen curvature: asked for, and its factor once taken.
    Eigen::MatrixXd m_curvatureSum;
    int m_curvatureCount = 0;
    bool m_freeze = false;
    bool m_frozen = false;
    Eigen::MatrixXd m_frozenLower;
    double m_frozenLogDet = 0.0;

    long long m_accepted = 0;
    long long m_proposed = 0;
};

}  // namespace drel
