#include "DistributionFactory.h"

#include <algorithm>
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

// Repeats `attempt`, which draws a Wishart variate and returns whether it is
// positive definite, until one is or the attempts run out; every retry is
// announced on the console.
template <class Attempt>
void retryUntilPositiveDefinite(const ConsoleSink& console, Attempt attempt) {
    for (int count = 1;; ++count) {
        if (attempt()) return;
        if (count == DistributionFactory::kMaxWishartAttempts) {
            const char* message = "could not find a positive definite V. Exiting";
            printLine(console, message);
            throw std::runtime_error(message);
        }
        printLine(console, "V not positive definite - retrying attempt #" + std::to_string(count));
    }
}

// A lower triangular l is the Cholesky factor of l l^T, and l l^T positive
// definite, exactly when its diagonal is positive (and finite).
bool isCholeskyFactor(const Eigen::MatrixXd& lower) {
    return lower.allFinite() && (lower.diagonal().array() > 0.0).all();
}

}  // namespace

DistributionFactory::DistributionFactory() : DistributionFactory(kDefaultSeed) {}

DistributionFactory::DistributionFactory(int seed)
    : rng(static_cast<std::uint32_t>(seed)), m_distNormal(0.0, 1.0), m_distUniform(1e-10, 0.999999999),
      m_distGamma(1.0, 2.0) {}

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
    retryUntilPositiveDefinite(m_console, [&] {
        fillWishartNormals(work.normalsT);
        gramOfColumns(work.normalsT, work.gram);
        work.factorGram.noalias() = work.lower.lazyProduct(work.gram);
        result.noalias() = work.factorGram.lazyProduct(work.lower.transpose());
        result.triangularView<Eigen::StrictlyUpper>() = result.transpose();
        return choleskyLower(result, work.resultLower);
    });
}

void DistributionFactory::prepareChiSquares(int degFreedom, Eigen::Index n) {
    if (degFreedom == m_chiSquareDegFreedom && static_cast<Eigen::Index>(m_chiSquareParams.size()) == n) return;
    // Chi-square(k) is gamma(k / 2, 2); the parameters of k <= 0 are never used.
    m_chiSquareParams.clear();
    for (Eigen::Index j = 0; j < n; ++j)
        m_chiSquareParams.emplace_back(std::max(degFreedom - static_cast<double>(j), 1.0) / 2.0, 2.0);
    m_chiSquareDegFreedom = degFreedom;
}

void DistributionFactory::fillBartlettFactor(int degFreedom, Eigen::MatrixXd& bartlett) {
    // Column by column: B_jj = sqrt(chi-square(degFreedom - j)), then the
    // standard normals B_{j+1,j}, ..., B_{n-1,j}. With degFreedom - j <= 0
    // the chi-square is the point mass at 0: a Wishart draw with fewer
    // degrees of freedom than variables is then singular, as it is when
    // built from normal vectors.
    const Eigen::Index n = bartlett.rows();
    prepareChiSquares(degFreedom, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        bartlett(j, j) = degFreedom - j > 0 ? std::sqrt(m_distGamma(rng, m_chiSquareParams[j])) : 0.0;
        for (Eigen::Index i = j + 1; i < n; ++i) bartlett(i, j) = randNormal();
    }
}

void DistributionFactory::drawWishartBartlettFromFactor(int degFreedom, Eigen::MatrixXd& result,
                                                        WishartWork& work) {
    // Bartlett decomposition: with B lower triangular, B_jj^2 ~ chi-square(
    // degFreedom - j) and B_ij ~ N(0, 1) below the diagonal, all independent,
    // B B^T ~ Wishart(I, degFreedom), so (L B)(L B)^T ~ Wishart(L L^T,
    // degFreedom). L B is lower triangular with a positive diagonal: the
    // Cholesky factor of the draw, with no factorisation of the draw itself.
    const Eigen::Index n = work.lower.rows();
    work.bartlett.setZero(n, n);
    retryUntilPositiveDefinite(m_console, [&] {
        fillBartlettFactor(degFreedom, work.bartlett);
        multiplyLowerTriangular(work.lower, work.bartlett, work.resultLower);
        lowerTimesTranspose(work.resultLower, result);
        return isCholeskyFactor(work.resultLower);
    });
}

}  // namespace drel
