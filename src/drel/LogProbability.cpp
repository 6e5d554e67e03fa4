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

// One step of Halley's iteration on h(z) = log Phi(z) - logp, whose
// derivatives are h' = lambda = phi / Phi and h'' = -lambda (z + lambda):
//   z <- z - 2 h h' / (2 h'^2 - h h''),
// cubically convergent.
double halleyStep(double z, double logp) {
    const double logCdf = logNormalCdf(z);
    const double h = logCdf - logp;
    const double lambda = std::exp(logNormalPdf(z) - logCdf);
    return z - 2.0 * h / (2.0 * lambda + h * (z + lambda));
}

// The lower half's quantile, z <= 0 for logp <= log(1/2), used below
// p = e^-680: a start within 4.5e-4 (Abramowitz and Stegun 26.2.23, with
// t = sqrt(-2 log p); within 2e-3 as logp goes to -inf), then two Halley
// steps: the first leaves an error below 1e-8, the second one at the
// rounding of log Phi.
double lowerQuantileOfLog(double logp) {
    const double t = std::sqrt(-2.0 * logp);
    double z = -(t - (2.515517 + t * (0.802853 + t * 0.010328)) /
                         (1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308))));
    for (int k = 0; k < 2; ++k) z = halleyStep(z, logp);
    return z;
}

// Down to p = e^-680 (z near -36.7), a start within a relative 1.15e-9
// (Acklam's rational approximations: in p - 1/2 in the centre, in
// sqrt(-2 log p) below p = 0.02425, so the tail needs no exponential) and
// one Halley step, whose cubic convergence leaves the rounding of log Phi.
double lowerQuantileOfLogFromRational(double logp) {
    constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                            1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                            6.680131188771972e+01, -1.328068155288572e+01};
    constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                            -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                            3.754408661907416e+00};
    constexpr double kLogTail = -3.7193162302750309;  // log 0.02425
    double z;
    if (logp < kLogTail) {
        const double q = std::sqrt(-2.0 * logp);
        z = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    } else {
        const double q = std::exp(logp) - 0.5, r = q * q;
        z = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    return halleyStep(z, logp);
}

}  // namespace

double normalQuantileOfLog(double logp) {
    constexpr double kLogHalf = -0.69314718055994531;
    constexpr double kRationalBelow = -680.0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (logp == -kInf) return -kInf;
    if (logp >= 0.0) return kInf;
    if (logp <= kLogHalf) return logp < kRationalBelow ? lowerQuantileOfLog(logp) : lowerQuantileOfLogFromRational(logp);
    // The upper half by symmetry: 1 - p = -expm1(log p) keeps its digits
    // when p rounds to nearly 1.
    const double lower = std::log(-std::expm1(logp));
    return -(lower < kRationalBelow ? lowerQuantileOfLog(lower) : lowerQuantileOfLogFromRational(lower));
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
