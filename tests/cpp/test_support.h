#pragma once

// Helpers shared by the C++ tests: an independent model of the variate
// streams, stdout capture around calls that may throw, and small dense
// linear algebra written out by hand so that expected values do not come
// from the code under test.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

namespace drel_test {

// One MT19937 engine feeding one long-lived standard normal distribution and
// one uniform distribution on [1e-10, 0.999999999), drawn in call order.
struct ReferenceStream {
    explicit ReferenceStream(std::uint32_t seed) : rng(seed) {}
    double uniform() { return uniformDist(rng); }
    double normal() { return normalDist(rng); }
    double normal(double mean, double sd) { return mean + sd * normalDist(rng); }

    std::mt19937 rng;
    std::normal_distribution<double> normalDist{0.0, 1.0};
    std::uniform_real_distribution<double> uniformDist{1e-10, 0.999999999};
};

// Lower Cholesky factor, textbook column-by-column algorithm.
inline Eigen::MatrixXd choleskyLower(const Eigen::MatrixXd& a) {
    const Eigen::Index n = a.rows();
    Eigen::MatrixXd l = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        double s = a(j, j);
        for (Eigen::Index k = 0; k < j; ++k) s -= l(j, k) * l(j, k);
        l(j, j) = std::sqrt(s);
        for (Eigen::Index i = j + 1; i < n; ++i) {
            double t = a(i, j);
            for (Eigen::Index k = 0; k < j; ++k) t -= l(i, k) * l(j, k);
            l(i, j) = t / l(j, j);
        }
    }
    return l;
}

// A random symmetric positive definite matrix B B^T + n I.
inline Eigen::MatrixXd randomSpd(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd b(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) b(i, j) = u(rng);
    return b * b.transpose() + n * Eigen::MatrixXd::Identity(n, n);
}

// Moments of component i of N(mu, cov) given the other components a_j,
// through the partition of the covariance:
//   mean     = mu_i + S_{i,-i} S_{-i,-i}^{-1} (a_{-i} - mu_{-i})
//   variance = S_ii - S_{i,-i} S_{-i,-i}^{-1} S_{-i,i}
struct Moments {
    double mean;
    double variance;
};

inline Moments partitionedConditional(const Eigen::MatrixXd& cov, const Eigen::VectorXd& mu,
                                      const Eigen::VectorXd& a, int i) {
    const int n = static_cast<int>(mu.size());
    std::vector<int> others;
    for (int j = 0; j < n; ++j)
        if (j != i) others.push_back(j);
    const int m = n - 1;
    Eigen::MatrixXd s22(m, m);
    Eigen::RowVectorXd s12(m);
    Eigen::VectorXd diff(m);
    for (int r = 0; r < m; ++r) {
        s12(r) = cov(i, others[r]);
        diff(r) = a(others[r]) - mu(others[r]);
        for (int c = 0; c < m; ++c) s22(r, c) = cov(others[r], others[c]);
    }
    if (m == 0) return {mu(i), cov(i, i)};
    const Eigen::RowVectorXd w = s22.partialPivLu().solve(s12.transpose()).transpose();
    return {mu(i) + w.dot(diff), cov(i, i) - w.dot(s12)};
}

// Standard normal distribution function through erfc, independent of the
// library's own formula.
inline double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double phiDensity(double x) { return std::exp(-0.5 * x * x) / 2.5066282746310002; }

// What a call did: which standard exception (if any) left it, its message,
// and everything it wrote to standard output.
enum class Thrown { Nothing, InvalidArgument, OutOfRange, LengthError, RuntimeError, Other };

inline const char* name(Thrown t) {
    switch (t) {
        case Thrown::Nothing: return "nothing";
        case Thrown::InvalidArgument: return "std::invalid_argument";
        case Thrown::OutOfRange: return "std::out_of_range";
        case Thrown::LengthError: return "std::length_error";
        case Thrown::RuntimeError: return "std::runtime_error";
        default: return "another exception";
    }
}

struct Outcome {
    Thrown thrown = Thrown::Nothing;
    std::string what;
    std::string out;
};

template <class F>
Outcome run(F&& f) {
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (const std::invalid_argument& e) {
        o = {Thrown::InvalidArgument, e.what(), ""};
    } catch (const std::out_of_range& e) {
        o = {Thrown::OutOfRange, e.what(), ""};
    } catch (const std::length_error& e) {
        o = {Thrown::LengthError, e.what(), ""};
    } catch (const std::runtime_error& e) {
        o = {Thrown::RuntimeError, e.what(), ""};
    } catch (...) {
        o.thrown = Thrown::Other;
    }
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

// What a covariance draw that is never positive definite prints: nine retry
// lines and the final line.
inline std::string wishartRefusalLines() {
    std::string lines;
    for (int attempt = 1; attempt <= 9; ++attempt)
        lines += "V not positive definite - retrying attempt #" + std::to_string(attempt) + "\n";
    return lines + "could not find a positive definite V. Exiting\n";
}

inline double maxAbsDiff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return (a - b).cwiseAbs().maxCoeff();
}

// Builds a T (a DrelG or a DrelWrapper) with its construction lines
// captured, expecting no exception.
template <class T>
std::unique_ptr<T> makeQuietly(int numVars, int burnIn, int chainLength, int seed) {
    std::unique_ptr<T> made;
    const Outcome o = run([&] { made = std::make_unique<T>(numVars, burnIn, chainLength, seed); });
    EXPECT_EQ(o.thrown, Thrown::Nothing) << name(o.thrown) << ": " << o.what;
    return made;
}

// Normal data, variable i about 2 i with spread 1 + i / 2.
inline Eigen::MatrixXd randomData(int rows, int cols, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    Eigen::MatrixXd d(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) d(i, j) = 2.0 * i + (1.0 + 0.5 * i) * n(rng);
    return d;
}

}  // namespace drel_test
