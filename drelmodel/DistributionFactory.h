#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <Eigen/Dense>

namespace drel {

// Writes `text` and a line end to standard output in one write and flushes
// it, so that lines of models running on other threads never interleave.
void printLine(const std::string& text);

// Storage reused by repeated Wishart draws of one size, so that a chain
// allocates nothing per sweep.
struct WishartWork {
    Eigen::MatrixXd normalsT;   // degFreedom x n: row j is the j-th normal vector
    Eigen::MatrixXd gram;       // n x n: sum of the outer products of the normal vectors
    Eigen::MatrixXd lower;      // n x n: L, the lower Cholesky factor of the scale matrix
    Eigen::MatrixXd factorGram; // n x n: L * gram
    Eigen::MatrixXd resultLower; // n x n: the lower Cholesky factor of the draw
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

    // mu + L z, with L the lower Cholesky factor of cov (NaN when cov is not
    // positive definite) and z standard normal
    // variates drawn in index order.
    Eigen::VectorXd randMultivariateNormal(const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov);
    // Adds L z to `out` (which holds the mean on entry); reads only the lower
    // triangle of `lowerFactor`.
    void addCorrelatedNormals(const Eigen::MatrixXd& lowerFactor, Eigen::VectorXd& out);

    Eigen::MatrixXd randWishart(const Eigen::MatrixXd& scale, int degFreedom);
    // The same draw into `result`; afterwards work.resultLower holds the
    // lower Cholesky factor of the result.
    void drawWishart(const Eigen::MatrixXd& scale, int degFreedom, Eigen::MatrixXd& result,
                     WishartWork& work);
    // The same draw given the scale's lower Cholesky factor in work.lower.
    void drawWishartFromFactor(int degFreedom, Eigen::MatrixXd& result, WishartWork& work);

private:
    double erfinv(double y) const;
    void fillWishartNormals(Eigen::MatrixXd& normalsT);

    std::mt19937 rng;
    std::normal_distribution<double> m_distNormal;
    std::uniform_real_distribution<double> m_distUniform;
};

// Small dense symmetric matrices. The models have a few dozen variables at
// most, where unblocked loops beat Eigen's blocked kernels and allocate
// nothing once the outputs have their size.

// x^T x, the n x n matrix of inner products of the columns of x; exactly
// symmetric.
void gramOfColumns(const Eigen::MatrixXd& x, Eigen::MatrixXd& gram);

// The lower Cholesky factor L of a = L L^T, read from the lower triangle of a;
// the strictly upper part of `lower` is zero. Returns false, with every
// element of `lower` NaN, when the lower triangle of a has a non-finite
// element or a pivot is not positive: the test that a covariance or precision
// matrix is positive definite.
bool choleskyLower(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower);

// The lower Cholesky factor of a^{-1}, computed from a without forming the
// inverse; false, with NaN throughout as for choleskyLower, when a is not
// positive definite.
bool choleskyOfInverse(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower, Eigen::MatrixXd& work);

// L^{-1} of a lower triangular L with a nonzero diagonal.
void invertLowerTriangular(const Eigen::MatrixXd& lower, Eigen::MatrixXd& inverse);

// a^{-1} = L^{-T} L^{-1} from the Cholesky factor L of a; exactly symmetric.
void inverseFromCholesky(const Eigen::MatrixXd& lower, Eigen::MatrixXd& inverse, Eigen::MatrixXd& work);

}  // namespace drel
