// Log-probabilities of the standard normal against values computed to 50
// digits, the running log-sum-exp, and log predictive densities of cases
// far in the tails, where the probabilities themselves underflow.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "DrelG.h"
#include "DrelWrapper.h"
#include "LogProbability.h"
#include "test_support.h"

namespace {

using drel::DrelG;
using drel::LogSumExp;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// log Phi(z) to 17 digits (mpmath at 50 digits).
struct Reference {
    double z, logCdf;
};
const Reference kLogCdf[] = {
    {-1e5, -5000000012.431864},         {-200, -20006.21728089819},
    {-40, -804.60844201375379},         {-37.5, -707.66898931750719},
    {-37, -689.03058557689059},         {-36.9, -685.33288316535061},
    {-20, -203.91715537109726},         {-8.3, -37.494217423748254},
    {-3, -6.6077262215103495},          {-0.001, -0.69394538346696518},
    {0, -0.69314718055994531},          {0.5, -0.36894641528865639},
    {3, -0.0013508099647481938},        {8, -6.2209605742717861e-16},
    {20, -2.7536241186062337e-89},      {40, 0.0},  // -3.66e-350, below the doubles
};

// erfc(x) magnifies the rounding of its argument by about 2 x^2, so at
// z = 20 (x = 14.1) a relative error of 4e-14 is the double's limit.
TEST(LogNormal, CdfAndSurvivalAgreeWithHighPrecisionValues) {
    for (const Reference& r : kLogCdf) {
        SCOPED_TRACE("z = " + std::to_string(r.z));
        EXPECT_NEAR(drel::logNormalCdf(r.z), r.logCdf, 1e-13 * std::fabs(r.logCdf));
        EXPECT_NEAR(drel::logNormalSf(-r.z), r.logCdf, 1e-13 * std::fabs(r.logCdf));
    }
}

// Together with the Mills ratio and Phi: log Phi to the same relative error
// below 0 and to an absolute 2e-16 above, phi / Phi = exp(log phi - log
// Phi), and Phi = exp(log Phi) but 0 from z = -37 down.
TEST(LogNormal, CdfAndMillsRatioTogether) {
    Eigen::ArrayXd z(std::size(kLogCdf) + 1), logCdf, mills, cdf;
    for (size_t k = 0; k < std::size(kLogCdf); ++k) z[k] = kLogCdf[k].z;
    z[z.size() - 1] = kNaN;
    drel::logNormalCdfAndMills(z, logCdf, mills, cdf);
    for (size_t k = 0; k < std::size(kLogCdf); ++k) {
        const Reference& r = kLogCdf[k];
        SCOPED_TRACE("z = " + std::to_string(r.z));
        EXPECT_NEAR(logCdf[k], r.logCdf, 1e-13 * std::fabs(r.logCdf) + 2e-16);
        const double expected = std::exp(drel::logNormalPdf(r.z) - r.logCdf);
        EXPECT_NEAR(mills[k], expected, 1e-13 * expected);
        EXPECT_NEAR(cdf[k], r.z <= -37.0 ? 0.0 : std::exp(r.logCdf), 1e-13 * std::exp(r.logCdf));
    }
    EXPECT_TRUE(std::isnan(logCdf[z.size() - 1]));
}

TEST(LogNormal, PdfIsTheLogOfTheDensityAndFiniteFarOut) {
    for (const double z : {-3.0, -0.5, 0.0, 1.0, 4.0}) EXPECT_NEAR(drel::logNormalPdf(z), std::log(drel_test::phiDensity(z)), 1e-15);
    EXPECT_DOUBLE_EQ(drel::logNormalPdf(46.0), -0.5 * 46.0 * 46.0 - 0.91893853320467274);
}

TEST(LogNormal, LimitsAndNaN) {
    EXPECT_EQ(drel::logNormalCdf(-kInf), -kInf);
    EXPECT_EQ(drel::logNormalCdf(kInf), 0.0);
    EXPECT_EQ(drel::logNormalSf(kInf), -kInf);
    EXPECT_EQ(drel::logNormalPdf(kInf), -kInf);
    EXPECT_TRUE(std::isnan(drel::logNormalCdf(kNaN)));
    EXPECT_TRUE(std::isnan(drel::logNormalPdf(kNaN)));
}

double logSumExp(const std::vector<double>& terms) {
    LogSumExp sum;
    for (const double x : terms) sum.add(x);
    return sum.value();
}

TEST(LogSumExpTest, SumsInLogSpaceWhateverTheOrderAndScale) {
    EXPECT_NEAR(logSumExp({std::log(1.0), std::log(2.0), std::log(3.0)}), std::log(6.0), 1e-15);
    EXPECT_NEAR(logSumExp({std::log(3.0), std::log(1.0), std::log(2.0)}), std::log(6.0), 1e-15);
    // Terms whose exponentials underflow: log(exp(-1000) + exp(-1001)).
    EXPECT_NEAR(logSumExp({-1001.0, -1000.0}), -1000.0 + std::log1p(std::exp(-1.0)), 1e-12);
    EXPECT_NEAR(logSumExp({1000.0, 1000.0}), 1000.0 + std::log(2.0), 1e-12);
}

TEST(LogSumExpTest, EmptyInfiniteAndNaNTerms) {
    EXPECT_EQ(logSumExp({}), -kInf);
    EXPECT_EQ(logSumExp({-kInf, -kInf}), -kInf);
    EXPECT_DOUBLE_EQ(logSumExp({-kInf, 2.0, -kInf}), 2.0);
    EXPECT_EQ(logSumExp({1.0, kInf, kInf}), kInf);
    EXPECT_TRUE(std::isnan(logSumExp({1.0, kNaN, 2.0})));
    EXPECT_TRUE(std::isnan(logSumExp({kNaN, 1.0})));
}

// ---------------------------------------------------------------------------
// Densities of variable 1 given variable 0 from kept samples set by hand:
// unit variances, correlation 0.5, means 0 and 0.01 j for sample j. The
// conditional normal of sample j given x0 has mean 0.01 j + 0.5 (x0 - 0.01 j)
// and standard deviation sqrt(0.75).

class FarTails : public testing::Test {
protected:
    static constexpr int n = 2, burnIn = 2, keep = 6;
    void SetUp() override {
        w = drel_test::makeQuietly<drel::DrelWrapper>(n, burnIn, burnIn + keep, 1);
        std::vector<double> mu, cov;
        for (int j = 0; j < keep; ++j) {
            mu.insert(mu.end(), {0.01 * j, 0.01 * j});
            cov.insert(cov.end(), {1.0, 0.5, 1.0});
        }
        w->setSamples(mu.data(), cov.data());
    }
    double condMean(int j, double x0) const { return 0.01 * j + 0.5 * (x0 - 0.01 * j); }
    // log of the mean over samples burnIn .. keep - 1 of exp(logTerm(j)),
    // every term relative to the first so that none underflows.
    template <class LogTerm>
    double expected(LogTerm logTerm) const {
        const double first = logTerm(burnIn);
        double sum = 0.0;
        for (int j = burnIn; j < keep; ++j) sum += std::exp(logTerm(j) - first);
        return first + std::log(sum / (keep - burnIn));
    }
    double logDensity(int flag, double x0, double x1, double threshold) {
        double obs[n] = {x0, x1};
        int flags[n] = {DrelG::OBSERVED, flag};
        double thresholds[n] = {0.0, threshold};
        double out = -9999.0;
        w->calcDensitiesOnePredictand(obs, flags, 1, thresholds, thresholds, 1, &out);
        return out;
    }
    std::unique_ptr<drel::DrelWrapper> w;
    const double sd = std::sqrt(0.75);
};

TEST_F(FarTails, ObservedValue46StandardDeviationsOutIsFinite) {
    const double x1 = 46.0 * sd;
    const double got = logDensity(DrelG::OBSERVED, 0.0, x1, 0.0);
    const double want = expected([&](int j) {
        const double z = (x1 - condMean(j, 0.0)) / sd;
        return -0.5 * z * z - std::log(sd) - 0.91893853320467274;
    });
    EXPECT_NEAR(got, want, 1e-12 * std::fabs(want));
    EXPECT_LT(got, -1000.0);
}

TEST_F(FarTails, CensoredSidesFarFromTheMeanAreFinite) {
    for (const double t : {-34.0, -60.0, -1e4}) {
        SCOPED_TRACE("threshold " + std::to_string(t) + " standard deviations");
        const double threshold = t * sd;
        const double left = logDensity(DrelG::LEFTCENSORED, 0.0, 0.0, threshold);
        const double right = logDensity(DrelG::RIGHTCENSORED, 0.0, 0.0, -threshold);
        const double want = expected([&](int j) { return drel::logNormalCdf((threshold - condMean(j, 0.0)) / sd); });
        EXPECT_TRUE(std::isfinite(left));
        EXPECT_NEAR(left, want, 1e-12 * std::fabs(want));
        // By symmetry the right tail at -threshold, with the means mirrored.
        const double mirrored = expected([&](int j) { return drel::logNormalCdf((threshold + condMean(j, 0.0)) / sd); });
        EXPECT_NEAR(right, mirrored, 1e-12 * std::fabs(mirrored));
    }
}

}  // namespace
