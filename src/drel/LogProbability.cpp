#include "LogProbability.h"

namespace drel {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
// Below this z, Phi(z) = erfc(-z / sqrt 2) / 2 approaches the smallest normal
// double (Phi(-37.5) is about 5e-309) and loses precision, then underflows.
constexpr double kSeriesBelow = -37.0;

// For z <= kSeriesBelow, the asymptotic series of Mills' ratio:
//   Phi(z) = phi(z) / |z| * (1 - 1/z^2 + 3/z^4 - 15/z^6 + ... ),
// the k-th term (-1)^k (2k - 1)!! / z^(2k). At |z| >= 37 each term is less
// than 0.01 times the one before, so the six after the leading 1 leave an
// error below 1e-16.
double logLowerTailSeries(double z) {
    const double u = 1.0 / (z * z);
    double term = 1.0;
    double sum = 0.0;
    for (int k = 1; k <= 6; ++k) {
        term *= -(2 * k - 1) * u;
        sum += term;
    }
    return -0.5 * z * z - std::log(-z) - kLogSqrt2Pi + std::log1p(sum);
}

// The lower half's quantile, z <= 0 for logp <= log(1/2). A start within
// 4.5e-4 (Abramowitz and Stegun 26.2.23, with t = sqrt(-2 log p); within
// 2e-3 as logp goes to -inf), then Halley's iteration on
// h(z) = log Phi(z) - logp, whose derivatives are h' = lambda = phi / Phi
// and h'' = -lambda (z + lambda):
//   z <- z - 2 h h' / (2 h'^2 - h h''),
// cubically convergent: the first step leaves an error below 1e-8, the
// second one at the rounding of log Phi.
double lowerQuantileOfLog(double logp) {
    const double t = std::sqrt(-2.0 * logp);
    double z = -(t - (2.515517 + t * (0.802853 + t * 0.010328)) /
                         (1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308))));
    for (int k = 0; k < 2; ++k) {
        const double logCdf = logNormalCdf(z);
        const double h = logCdf - logp;
        const double lambda = std::exp(logNormalPdf(z) - logCdf);
        z -= 2.0 * h / (2.0 * lambda + h * (z + lambda));
    }
    return z;
}

}  // namespace

double normalQuantileOfLog(double logp) {
    constexpr double kLogHalf = -0.69314718055994531;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (logp == -kInf) return -kInf;
    if (logp >= 0.0) return kInf;
    if (logp <= kLogHalf) return lowerQuantileOfLog(logp);
    // The upper half by symmetry: 1 - p = -expm1(log p) keeps its digits
    // when p rounds to nearly 1.
    return -lowerQuantileOfLog(std::log(-std::expm1(logp)));
}

double logNormalCdf(double z) {
    // Phi(z) = erfc(-z / sqrt 2) / 2, with erfc accurate relative to its value
    // for positive arguments; above 0 the upper tail 1 - Phi(z) = Phi(-z) is
    // the small quantity, so log1p keeps its digits.
    if (z > 0.0) return std::log1p(-0.5 * std::erfc(z / kSqrt2));
    if (z > kSeriesBelow) return std::log(0.5 * std::erfc(-z / kSqrt2));
    return logLowerTailSeries(z);  // NaN stays NaN here
}

}  // namespace drel
