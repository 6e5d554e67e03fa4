#pragma once

#include <cstdint>
#include <random>

#include <Eigen/Dense>

namespace drel {

// Storage reused by repeated Wishart draws of one size, so that a chain
// allocates nothing per sweep.
struct WishartWork {
    Eigen::MatrixXd normalsT;   // degFreedom x n: row j is the j-th normal vector
    Eigen::MatrixXd gram;       // n x n: sum of the outer products of the normal vectors
    Eigen::MatrixXd factorGram; // n x n: L * gram
    Eigen::LLT<Eigen::MatrixXd> scaleChol;
    Eigen::LLT<Eigen::MatrixXd> resultChol;
};

// The seeded source of every random variate of a model, and the standard
// normal density, distribution and quantile functions.
//
// All normal variates come from one std::normal_distribution member, so the
// pairs it produces are shared by every operation that draws normals.
class DistributionFactory {
public:
    static constexpr int kMaxWishartAttempts = 10;

    DistributionFactory();
    explicit DistributionFactory(int seed);

    double randUniform();
    double randNormal();
    double randNormal(double mean, double stdev);

    double normalPdf(double value) const;
    double normalCdf(double value) const;
    double normalQuantile(double value) const;

    // mu + L z, with L the lower Cholesky factor of cov and z standard normal
    // variates drawn in index order.
    Eigen::VectorXd randMultivariateNormal(const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov);
    // Adds L z to `out` (which holds the mean on entry); reads only the lower
    // triangle of `lowerFactor`.
    void addCorrelatedNormals(const Eigen::MatrixXd& lowerFactor, Eigen::VectorXd& out);

    Eigen::MatrixXd randWishart(const Eigen::MatrixXd& scale, int degFreedom);
    // The same draw into `result`; afterwards work.resultChol holds the
    // Cholesky factorisation of the result.
    void drawWishart(const Eigen::MatrixXd& scale, int degFreedom, Eigen::MatrixXd& result,
                     WishartWork& work);

private:
    double erfinv(double y) const;
    void fillWishartNormals(Eigen::MatrixXd& normalsT);

    std::mt19937 rng;
    std::normal_distribution<double> m_distNormal;
    std::uniform_real_distribution<double> m_distUniform;
};

// True when every element is finite and the Cholesky factorisation succeeded:
// the test that a drawn covariance or precision matrix is positive definite.
bool isFinitePositiveDefinite(const Eigen::MatrixXd& m, Eigen::LLT<Eigen::MatrixXd>& chol);

}  // namespace drel
