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

}  // namespace

double logNormalCdf(double z) {
    // Phi(z) = erfc(-z / sqrt 2) / 2, with erfc accurate relative to its value
    // for positive arguments; above 0 the upper tail 1 - Phi(z) = Phi(-z) is
    // the small quantity, so log1p keeps its digits.
    if (z > 0.0) return std::log1p(-0.5 * std::erfc(z / kSqrt2));
    if (z > kSeriesBelow) return std::log(0.5 * std::erfc(-z / kSqrt2));
    return logLowerTailSeries(z);  // NaN stays NaN here
}

}  // namespace drel
