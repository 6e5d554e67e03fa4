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

// Wichura's rational approximations (Applied Statistics algorithm AS 241,
// 1988), relative error about 1e-16 for p from 1e-300 to 1 - 1e-300: in
// q = p - 1/2 for |q| <= 0.425, else in r = sqrt(-log min(p, 1 - p)), with
// one pair of polynomials for r <= 5 and one beyond. In log space the lower
// tail takes r = sqrt(-logp) without an exponential and the upper tail
// 1 - p = -expm1(logp) with its digits; only the centre needs p = e^logp.
// No iteration: each case is two polynomials of degree 7 and a division.
constexpr double kCentre[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                               1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                               3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double kCentreDenominator[8] = {1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2,
                                          5.3941960214247511077e+3, 2.1213794301586595867e+4,
                                          3.9307895800092710610e+4, 2.8729085735721942674e+4,
                                          5.2264952788528545610e+3};
constexpr double kNearTail[8] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                                 3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                                 2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kNearTailDenominator[8] = {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0,
                                            6.89767334985100004550e-1, 1.48103976427480074590e-1,
                                            1.51986665636164571966e-2, 5.47593808499534494600e-4,
                                            1.05075007164441684324e-9};
constexpr double kFarTail[8] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                                2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                                2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kFarTailDenominator[8] = {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1,
                                           1.48753612908506148525e-2, 7.86869131145613259100e-4,
                                           1.84631831751005468180e-5, 1.42151175831644588870e-7,
                                           2.04426310338993978564e-15};

// c_0 + c_1 x + ... + c_7 x^7.
double polynomial(const double (&c)[8], double x) {
    double sum = c[7];
    for (int k = 6; k >= 0; --k) sum = sum * x + c[k];
    return sum;
}

// The quantile's magnitude in a tail, from r = sqrt(-log tail probability).
double tailQuantile(double r) {
    if (r <= 5.0) return polynomial(kNearTail, r - 1.6) / polynomial(kNearTailDenominator, r - 1.6);
    return polynomial(kFarTail, r - 5.0) / polynomial(kFarTailDenominator, r - 5.0);
}

// The centre's quantile, from q = p - 1/2 with |q| <= 0.425.
double centralQuantile(double q) {
    const double r = 0.180625 - q * q;
    return q * polynomial(kCentre, r) / polynomial(kCentreDenominator, r);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

double normalQuantileOfLog(double logp) {
    constexpr double kLogLowerTail = -2.5902671654458267;  // log 0.075
    constexpr double kLogUpperTail = -0.077961541469711862;  // log 0.925
    constexpr double kAsymptoticBelow = -680.0;
    if (logp == -kInf) return -kInf;
    if (logp >= 0.0) return kInf;
    if (logp < kAsymptoticBelow) return lowerQuantileOfLog(logp);
    if (logp < kLogLowerTail) return -tailQuantile(std::sqrt(-logp));
    if (logp > kLogUpperTail) return tailQuantile(std::sqrt(-std::log(-std::expm1(logp))));
    return centralQuantile(std::exp(logp) - 0.5);
}

double normalQuantileOfProbability(double p) {
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (p < 0.075) return -tailQuantile(std::sqrt(-std::log(p)));
    if (p > 0.925) return tailQuantile(std::sqrt(-std::log1p(-p)));
    return centralQuantile(p - 0.5);
}

double logNormalCdf(double z) {
    // Phi(z) = erfc(-z / sqrt 2) / 2, with erfc accurate relative to its value
    // for positive arguments; above 0 the upper tail 1 - Phi(z) = Phi(-z) is
    // the small quantity, so log1p keeps its digits.
    if (z > 0.0) return std::log1p(-0.5 * std::erfc(z / kSqrt2));
    if (z > kSeriesBelow) return std::log(0.5 * std::erfc(-z / kSqrt2));
    return logLowerTailSeries(z);  // NaN stays NaN here
}

void logNormalCdfAndMills(const Eigen::ArrayXd& z, Eigen::ArrayXd& logCdf, Eigen::ArrayXd& mills,
                          Eigen::ArrayXd& cdf) {
    constexpr double kInverseSqrt2Pi = 0.39894228040143267794;  // 1 / sqrt(2 pi)
    const Eigen::Index n = z.size();
    cdf.resize(n);
    logCdf.resize(n);
    mills.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) cdf[k] = 0.5 * std::erfc(-z[k] / kSqrt2);
    for (Eigen::Index k = 0; k < n; ++k) logCdf[k] = std::log(cdf[k]);
    for (Eigen::Index k = 0; k < n; ++k) mills[k] = kInverseSqrt2Pi * std::exp(-0.5 * z[k] * z[k]) / cdf[k];
    for (Eigen::Index k = 0; k < n; ++k) {
        if (z[k] > kSeriesBelow) continue;  // NaN stays NaN below
        logCdf[k] = logLowerTailSeries(z[k]);
        mills[k] = std::exp(logNormalPdf(z[k]) - logCdf[k]);
        cdf[k] = 0.0;
    }
}

}  // namespace drel
