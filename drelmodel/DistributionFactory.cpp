#include "DistributionFactory.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ConsoleOutput.h"
#include "DenseKernels.h"

namespace drel {

namespace {

constexpr int kDefaultSeed = 5;
constexpr double kInvSqrt2Pi = 0.3989422804014327;  // 1 / sqrt(2 pi)
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;

// Rational first approximation of erfinv: central range |y| < 0.7 and the
// two tails, each refined afterwards by Newton steps.
constexpr double kErfinvA[4] = {0.886226899, -1.645349621, 0.914624893, -0.140543331};
constexpr double kErfinvB[4] = {-2.118377725, 1.442710462, -0.329097515, 0.012229801};
constexpr double kErfinvC[4] = {-1.970840454, -1.624906493, 3.429567803, 1.641345311};
constexpr double kErfinvD[2] = {3.5438892, 1.6370678};
constexpr double kErfinvSplit = 0.7;

double erfinvTail(double z) {
    const double* c = kErfinvC;
    const double* d = kErfinvD;
    return (((c[3] * z + c[2]) * z + c[1]) * z + c[0]) / ((d[1] * z + d[0]) * z + 1.0);
}

}  // namespace

DistributionFactory::DistributionFactory() : DistributionFactory(kDefaultSeed) {}

DistributionFactory::DistributionFactory(int seed)
    : rng(static_cast<std::uint32_t>(seed)), m_distNormal(0.0, 1.0), m_distUniform(1e-10, 0.999999999) {}

double DistributionFactory::randUniform() { return m_distUniform(rng); }

double DistributionFactory::randNormal() { return m_distNormal(rng); }

double DistributionFactory::randNormal(double mean, double stdev) { return mean + stdev * m_distNormal(rng); }

double DistributionFactory::normalPdf(double value) const { return std::exp(-value * value / 2.0) * kInvSqrt2Pi; }

double DistributionFactory::normalCdf(double value) const { return (std::erf(value / kSqrt2) + 1.0) * 0.5; }

double DistributionFactory::normalQuantile(double value) const { return kSqrt2 * erfinv(2.0 * value - 1.0); }

double DistributionFactory::erfinv(double y) const {
    if (y < -1.0 || y > 1.0) throw std::invalid_argument("erfinv(y) argument out of range");
    if (std::fabs(y) == 1.0) return y * std::numeric_limits<double>::infinity();

    double x;
    if (y < -kErfinvSplit) {
        x = -erfinvTail(std::sqrt(-std::log((1.0 + y) / 2.0)));
    } else if (y < kErfinvSplit) {
        const double* a = kErfinvA;
        const double* b = kErfinvB;
        const double z = y * y;
        x = y * (((a[3] * z + a[2]) * z + a[1]) * z + a[0]) /
            ((((b[3] * z + b[2]) * z + b[1]) * z + b[0]) * z + 1.0);
    } else {
        x = erfinvTail(std::sqrt(-std::log((1.0 - y) / 2.0)));
    }
    // Two Newton-Raphson steps on erf(x) = y; d/dx erf(x) = 2/sqrt(pi) exp(-x^2).
    for (int step = 0; step < 2; ++step) x -= (std::erf(x) - y) / (kTwoOverSqrtPi * std::exp(-x * x));
    return x;
}

Eigen::VectorXd DistributionFactory::randMultivariateNormal(const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov) {
    Eigen::MatrixXd lower;
    choleskyLower(cov, lower);
    Eigen::VectorXd out = mu;
    addCorrelatedNormals(lower, out);
    return out;
}

void DistributionFactory::addCorrelatedNormals(const Eigen::MatrixXd& lowerFactor, Eigen::VectorXd& out) {
    // (L z)_k = sum_{i <= k} L(k, i) z_i: accumulating column i as soon as z_i
    // is drawn keeps the draws in index order without a buffer for z.
    const Eigen::Index n = out.size();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double z = randNormal();
        out.tail(n - i) += lowerFactor.col(i).tail(n - i) * z;
    }
}

Eigen::MatrixXd DistributionFactory::randWishart(const Eigen::MatrixXd& scale, int degFreedom) {
    // A scale matrix that is not positive definite has a NaN factor, so every
    // attempt fails.
    WishartWork work;
    choleskyLower(scale, work.lower);
    Eigen::MatrixXd result;
    drawWishartFromFactor(degFreedom, result, work);
    return result;
}

void DistributionFactory::fillWishartNormals(Eigen::MatrixXd& normalsT) {
    // normalsT(j, i) is element (i, j) of the n x degFreedom matrix A, drawn
    // row by row of A: A(0, 0), A(0, 1), ..., A(1, 0), ...
    for (Eigen::Index i = 0; i < normalsT.cols(); ++i)
        for (Eigen::Index j = 0; j < normalsT.rows(); ++j) normalsT(j, i) = randNormal();
}

void DistributionFactory::drawWishartFromFactor(int degFreedom, Eigen::MatrixXd& result, WishartWork& work) {
    // W = L A A^T L^T with scale = L L^T and A an n x degFreedom matrix of
    // standard normals: the sum of degFreedom outer products of normal
    // vectors with covariance `scale`.
    // The products are small (n x n, or n x n x degFreedom for the Gram
    // matrix), where coefficient-wise evaluation beats blocked kernels.
    const Eigen::Index n = work.lower.rows();
    work.normalsT.resize(degFreedom, n);
    for (int attempt = 1;; ++attempt) {
        fillWishartNormals(work.normalsT);
        gramOfColumns(work.normalsT, work.gram);
        work.factorGram.noalias() = work.lower.lazyProduct(work.gram);
        result.noalias() = work.factorGram.lazyProduct(work.lower.transpose());
        result.triangularView<Eigen::StrictlyUpper>() = result.transpose();
        if (choleskyLower(result, work.resultLower)) return;
        if (attempt == kMaxWishartAttempts) {
            const char* message = "could not find a positive definite V. Exiting";
            printLine(message);
            throw std::runtime_error(message);
        }
        printLine("V not positive definite - retrying attempt #" + std::to_string(attempt));
    }
}

}  // namespace drel
