#pragma once

#include <cmath>
#include <limits>

#include <Eigen/Dense>

namespace drel {

// Logarithms of the standard normal density and of its two tail
// probabilities, accurate where the probabilities themselves underflow.

constexpr double kLogSqrt2Pi = 0.91893853320467274178;  // log sqrt(2 pi)

// log phi(z) = -z^2 / 2 - log sqrt(2 pi).
inline double logNormalPdf(double z) { return -0.5 * z * z - kLogSqrt2Pi; }
// log Phi(z), the log-probability of lying at or below z.
double logNormalCdf(double z);
// log (1 - Phi(z)) = log Phi(-z), the log-probability of lying at or above z.
inline double logNormalSf(double z) { return logNormalCdf(-z); }
// phi(z) / Phi(z), the inverse Mills ratio: d log Phi(z) / dz.
inline double inverseMillsRatio(double z) { return std::exp(logNormalPdf(z) - logNormalCdf(z)); }
// log Phi(z), phi(z) / Phi(z) and Phi(z) of each z, from one erfc and one
// exponential a value: log Phi(z) as logNormalCdf gives it for z <= 0, and
// to an absolute 1e-16 above (where log Phi(z) is near 0 and logNormalCdf
// keeps its relative digits at the cost of a log1p); for sums of
// log-densities. Phi(z) is 0 below z = -37, where it nears the smallest
// normal double. A pass over the values per function keeps the processor's
// pipeline full.
void logNormalCdfAndMills(const Eigen::ArrayXd& z, Eigen::ArrayXd& logCdf, Eigen::ArrayXd& mills,
                          Eigen::ArrayXd& cdf);
// The z with log Phi(z) = logp, for logp <= 0: the normal quantile of a
// probability given by its logarithm, accurate in both tails (to a few
// units in the last place of z where Phi(z) underflows or rounds to 1).
double normalQuantileOfLog(double logp);
// The z with Phi(z) = p, for p in (0, 1) (-inf at 0, inf at 1), to about
// 1e-16 relative for p down to 1e-300: the same approximations as
// normalQuantileOfLog, without its exponential in the centre, for a p
// that is not far in the lower tail.
double normalQuantileOfProbability(double p);

// log sum_k exp(x_k) of terms added one at a time, kept as the largest term
// so far and sum_k exp(x_k - max), so that no term over- or underflows on
// its way into the sum. -inf terms add nothing; a NaN term makes the
// result NaN; with no terms the result is -inf.
class LogSumExp {
public:
    void add(double x) {
        if (x > m_max) {
            m_scaledSum = m_scaledSum * std::exp(m_max - x) + 1.0;
            m_max = x;
        } else if (x == m_max) {  // also two equal infinities, whose difference is NaN
            m_scaledSum += 1.0;
        } else {
            m_scaledSum += std::exp(x - m_max);
        }
    }
    double value() const { return m_max + std::log(m_scaledSum); }

private:
    double m_max = -std::numeric_limits<double>::infinity();
    double m_scaledSum = 0.0;
};

}  // namespace drel
