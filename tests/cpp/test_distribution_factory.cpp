// DistributionFactory: the seeded variate streams against an independent
// model built from <random>, the normal density/distribution/quantile
// functions, and the refusal of a covariance draw that is never positive
// definite.

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "DenseKernels.h"
#include "DistributionFactory.h"
#include "test_support.h"

namespace {

using drel::DistributionFactory;
using drel_test::ReferenceStream;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Scalar streams: uniforms, normals and normal(mean, sd) interleaved in one
// call order reproduce a single engine feeding one long-lived normal and one
// uniform distribution, bit for bit.

class ScalarStreams : public testing::TestWithParam<int> {};

TEST_P(ScalarStreams, InterleavedDrawsMatchTheReferenceExactly) {
    const int seed = GetParam();
    DistributionFactory factory(seed);
    ReferenceStream ref(static_cast<std::uint32_t>(seed));
    for (int k = 0; k < 400; ++k) {
        SCOPED_TRACE("draw " + std::to_string(k));
        const double mean = 0.1 * k - 7.0;
        const double sd = 0.5 + 0.01 * k;
        switch (k % 7) {
            case 0:
            case 3:
                EXPECT_EQ(factory.randUniform(), ref.uniform());
                break;
            case 2:
                EXPECT_EQ(factory.randNormal(mean, sd), ref.normal(mean, sd));
                break;
            case 5:
                // A zero standard deviation gives the mean and still uses up a normal.
                EXPECT_EQ(factory.randNormal(mean, 0.0), mean);
                ref.normal();
                break;
            default:
                EXPECT_EQ(factory.randNormal(), ref.normal());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScalarStreams, testing::Values(0, 1, 5, 12345, -1, 2147483647));

TEST(DistributionFactoryStreams, DefaultSeedIsFive) {
    DistributionFactory byDefault;
    DistributionFactory five(5);
    ReferenceStream ref(5);
    ReferenceStream libraryDefault(5489);
    const double first = byDefault.randUniform();
    EXPECT_EQ(first, ref.uniform());
    EXPECT_NE(first, libraryDefault.uniform());
    EXPECT_EQ(five.randUniform(), first);
    for (int k = 0; k < 50; ++k) {
        const double z = byDefault.randNormal();
        EXPECT_EQ(z, ref.normal());
        EXPECT_EQ(five.randNormal(), z);
    }
}

TEST(DistributionFactoryStreams, UniformsStayInsideTheirBounds) {
    DistributionFactory factory(77);
    for (int k = 0; k < 200000; ++k) {
        const double u = factory.randUniform();
        ASSERT_GE(u, 1e-10);
        ASSERT_LT(u, 0.999999999);
    }
}

// ---------------------------------------------------------------------------
// Multivariate normal (mu + L z) and Wishart (L A A^T L^T, A filled row by
// row) draw their normals from the same stream as randNormal, so the pairs
// the normal distribution produces are shared across operations. The scalar
// draws after each matrix draw must match the reference exactly, which pins
// the number and order of normals each operation consumed.

TEST(DistributionFactoryStreams, NormalPairsAreSharedAcrossAllOperations) {
    const int seed = 42;
    DistributionFactory factory(seed);
    ReferenceStream ref(seed);

    MatrixXd cov(3, 3);
    cov << 4.0, 1.2, -0.6,
           1.2, 2.5, 0.3,
          -0.6, 0.3, 1.7;
    VectorXd mu(3);
    mu << 1.0, -2.0, 0.5;
    MatrixXd scale(2, 2);
    scale << 2.0, 0.7,
             0.7, 1.1;
    const int degFreedom = 3;

    // One normal: the first of a pair; the second stays cached.
    EXPECT_EQ(factory.randNormal(), ref.normal());

    // Three normals in index order, the first being the cached one.
    const VectorXd mvn = factory.randMultivariateNormal(mu, cov);
    VectorXd z(3);
    for (int i = 0; i < 3; ++i) z(i) = ref.normal();
    const VectorXd expectedMvn = mu + drel_test::choleskyLower(cov) * z;
    ASSERT_EQ(mvn.size(), 3);
    EXPECT_LT(drel_test::maxAbsDiff(mvn, expectedMvn), 1e-14);

    // A uniform between normals does not disturb the cached normal.
    EXPECT_EQ(factory.randUniform(), ref.uniform());

    // 2 x 3 normals, filled row by row.
    const MatrixXd wishart = factory.randWishart(scale, degFreedom);
    MatrixXd a(2, degFreedom);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < degFreedom; ++j) a(i, j) = ref.normal();
    const MatrixXd l = drel_test::choleskyLower(scale);
    const MatrixXd expectedWishart = l * a * a.transpose() * l.transpose();
    ASSERT_EQ(wishart.rows(), 2);
    ASSERT_EQ(wishart.cols(), 2);
    EXPECT_LT(drel_test::maxAbsDiff(wishart, expectedWishart), 1e-13 * expectedWishart.cwiseAbs().maxCoeff());
    EXPECT_EQ(wishart(0, 1), wishart(1, 0));

    // Nine normals used so far: the next call takes the cached second of a pair.
    EXPECT_EQ(factory.randNormal(1.0, 2.0), ref.normal(1.0, 2.0));

    // 1 x 1 covariance c: mu + sqrt(c) z.
    VectorXd mu1(1);
    mu1 << 3.0;
    MatrixXd c1(1, 1);
    c1 << 2.25;
    EXPECT_DOUBLE_EQ(factory.randMultivariateNormal(mu1, c1)(0), 3.0 + 1.5 * ref.normal());

    for (int k = 0; k < 5; ++k) EXPECT_EQ(factory.randNormal(), ref.normal());
}

// ---------------------------------------------------------------------------
// A scale with a non-finite element makes every attempt non-finite: nine
// retry lines, the final line, then std::runtime_error, whichever way the
// draw is built. Each attempt of the default draw used up n * degFreedom
// normals.

struct NeverPositiveDefiniteCase {
    drel::WishartDraw draw;
    double special;
};

void PrintTo(const NeverPositiveDefiniteCase& c, std::ostream* os) {
    *os << (c.draw == drel::WishartDraw::Bartlett ? "bartlett " : "normals ") << c.special;
}

class WishartNeverPositiveDefinite : public testing::TestWithParam<NeverPositiveDefiniteCase> {};

TEST_P(WishartNeverPositiveDefinite, RetriesNineTimesThenThrows) {
    const int seed = 9;
    DistributionFactory factory(seed);
    ReferenceStream ref(seed);
    MatrixXd scale(2, 2);
    scale << 1.0, 0.0,
             GetParam().special, 1.0;
    const int degFreedom = 3;
    const bool bartlett = GetParam().draw == drel::WishartDraw::Bartlett;

    const drel_test::Outcome o = drel_test::run([&] {
        drel::WishartWork work;
        MatrixXd result;
        drel::choleskyLower(scale, work.lower);
        if (bartlett)
            factory.drawWishartBartlettFromFactor(degFreedom, result, work);
        else
            factory.randWishart(scale, degFreedom);
    });

    EXPECT_EQ(o.thrown, drel_test::Thrown::RuntimeError) << drel_test::name(o.thrown);
    EXPECT_EQ(o.what, "could not find a positive definite V. Exiting");
    EXPECT_EQ(o.out, drel_test::wishartRefusalLines());

    if (bartlett) return;  // the chi-square variates use a varying number of draws
    for (int k = 0; k < 10 * 2 * degFreedom; ++k) ref.normal();
    EXPECT_EQ(factory.randNormal(), ref.normal());
}

INSTANTIATE_TEST_SUITE_P(
    NonFiniteScale, WishartNeverPositiveDefinite,
    testing::Values(NeverPositiveDefiniteCase{drel::WishartDraw::Normals, kNaN},
                    NeverPositiveDefiniteCase{drel::WishartDraw::Normals, kInf},
                    NeverPositiveDefiniteCase{drel::WishartDraw::Bartlett, kNaN},
                    NeverPositiveDefiniteCase{drel::WishartDraw::Bartlett, kInf}));

// With fewer degrees of freedom than variables the Bartlett factor has a zero
// on its diagonal (chi-square with no degrees of freedom), so the draw is
// singular on every attempt.
TEST(BartlettWishart, FewerDegreesOfFreedomThanVariablesIsRefused) {
    DistributionFactory factory(4);
    drel::WishartWork work;
    MatrixXd result;
    drel::choleskyLower(drel_test::randomSpd(3, 1), work.lower);
    const drel_test::Outcome o = drel_test::run([&] { factory.drawWishartBartlettFromFactor(2, result, work); });
    EXPECT_EQ(o.thrown, drel_test::Thrown::RuntimeError) << drel_test::name(o.thrown);
    EXPECT_EQ(o.out, drel_test::wishartRefusalLines());
}

// ---------------------------------------------------------------------------
// The Bartlett draw against the moments of Wishart(S, k):
//   E[W_ij] = k s_ij,   Var[W_ij] = k (s_ij^2 + s_ii s_jj),
// and W_00 / s_00 ~ chi-square(k), whose variance 2k is the diagonal case.
// With N draws the sample mean has standard error sqrt(Var / N), and the
// sample variance a relative standard error of about sqrt((2 + kappa) / N)
// with kappa the excess kurtosis (12 / k for a chi-square, less off the
// diagonal); the bounds are five standard errors.

class BartlettWishartMoments : public testing::TestWithParam<int> {};

TEST_P(BartlettWishartMoments, MatchTheWishartDistribution) {
    const int degFreedom = GetParam();
    const int n = 3, draws = 40000;
    const MatrixXd scale = drel_test::randomSpd(n, 11) / 4.0;
    DistributionFactory factory(31);
    drel::WishartWork work;
    drel::choleskyLower(scale, work.lower);
    MatrixXd sum = MatrixXd::Zero(n, n), sumSq = MatrixXd::Zero(n, n), w;
    for (int d = 0; d < draws; ++d) {
        factory.drawWishartBartlettFromFactor(degFreedom, w, work);
        ASSERT_EQ(w, w.transpose());
        // The factor left in work.resultLower is the Cholesky factor of the draw.
        ASSERT_TRUE(work.resultLower.isLowerTriangular());
        ASSERT_TRUE((work.resultLower.diagonal().array() > 0.0).all());
        ASSERT_LT(drel_test::maxAbsDiff(work.resultLower * work.resultLower.transpose(), w),
                  1e-12 * w.cwiseAbs().maxCoeff());
        sum += w;
        sumSq += w.cwiseProduct(w);
    }
    const double relSeOfVariance = std::sqrt((2.0 + 12.0 / degFreedom) / draws);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            SCOPED_TRACE("element (" + std::to_string(i) + ", " + std::to_string(j) + ")");
            const double mean = sum(i, j) / draws;
            const double variance = sumSq(i, j) / draws - mean * mean;
            const double expectedVariance = degFreedom * (scale(i, j) * scale(i, j) + scale(i, i) * scale(j, j));
            EXPECT_NEAR(mean, degFreedom * scale(i, j), 5.0 * std::sqrt(expectedVariance / draws));
            EXPECT_NEAR(variance / expectedVariance, 1.0, 5.0 * relSeOfVariance);
        }
}

// 3 degrees of freedom for 3 variables: B_22^2 ~ chi-square(1), the gamma
// with shape 1/2 below 1; 50 as for a long record.
INSTANTIATE_TEST_SUITE_P(DegreesOfFreedom, BartlettWishartMoments, testing::Values(3, 8, 50));

TEST(BartlettWishart, SameSeedSameDrawsAndTheDefaultStreamIsUntouched) {
    const MatrixXd scale = drel_test::randomSpd(4, 3);
    DistributionFactory a(8), b(8);
    drel::WishartWork workA, workB;
    drel::choleskyLower(scale, workA.lower);
    workB.lower = workA.lower;
    MatrixXd wa, wb;
    for (int d = 0; d < 5; ++d) {
        a.drawWishartBartlettFromFactor(9, wa, workA);
        b.drawWishartBartlettFromFactor(9, wb, workB);
        EXPECT_EQ(wa, wb) << "draw " << d;
    }
    // A factory that never draws the Bartlett way keeps the reference stream.
    DistributionFactory plain(8);
    ReferenceStream ref(8);
    plain.randWishart(scale, 5);
    for (int k = 0; k < 4 * 5; ++k) ref.normal();
    EXPECT_EQ(plain.randNormal(), ref.normal());
}
// ---------------------------------------------------------------------------
// Normal density, distribution and quantile functions.

struct QuantileCase {
    double p;
    double expected;
    double tolerance;
};

class NormalQuantilePoints : public testing::TestWithParam<QuantileCase> {};

TEST_P(NormalQuantilePoints, MatchesKnownValues) {
    const QuantileCase c = GetParam();
    const double q = DistributionFactory().normalQuantile(c.p);
    if (std::isinf(c.expected))
        EXPECT_EQ(q, c.expected);
    else
        EXPECT_NEAR(q, c.expected, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Points, NormalQuantilePoints,
    testing::Values(QuantileCase{0.5, 0.0, 0.0}, QuantileCase{0.0, -kInf, 0.0}, QuantileCase{1.0, kInf, 0.0},
                    QuantileCase{0.975, 1.959963984540054, 1e-12}, QuantileCase{0.025, -1.959963984540054, 1e-12},
                    QuantileCase{0.25, -0.6744897501960817, 1e-12}, QuantileCase{0.75, 0.6744897501960817, 1e-12},
                    // 2p - 1 = -0.7 and 0.7: the two sides of the central/tail split.
                    QuantileCase{0.15, -1.0364333894937898, 1e-12}, QuantileCase{0.85, 1.0364333894937898, 1e-12},
                    QuantileCase{1e-6, -4.753424308822899, 1e-9}));

TEST(NormalQuantile, ArgumentOutsideTheUnitIntervalThrows) {
    const DistributionFactory factory;
    for (const double p : {1.5, -0.5, 1.0 + 1e-12}) {
        SCOPED_TRACE(p);
        try {
            factory.normalQuantile(p);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "erfinv(y) argument out of range");
        }
    }
    EXPECT_TRUE(std::isnan(factory.normalQuantile(std::numeric_limits<double>::quiet_NaN())));
}

TEST(NormalQuantile, InvertsTheDistributionFunctionAndIsOddAboutOneHalf) {
    const DistributionFactory factory;
    for (int k = 1; k <= 999; ++k) {
        const double p = k / 1000.0;
        const double q = factory.normalQuantile(p);
        EXPECT_NEAR(factory.normalCdf(q), p, 1e-15) << "p = " << p;
        EXPECT_NEAR(factory.normalQuantile(1.0 - p), -q, 1e-12) << "p = " << p;
    }
}

TEST(NormalDensityAndDistribution, AgreeWithClosedForms) {
    const DistributionFactory factory;
    EXPECT_EQ(factory.normalPdf(0.0), 0.3989422804014327);
    EXPECT_EQ(factory.normalCdf(0.0), 0.5);
    for (double x = -8.0; x <= 8.0; x += 0.125) {
        EXPECT_NEAR(factory.normalPdf(x), drel_test::phiDensity(x), 1e-16) << x;
        EXPECT_EQ(factory.normalPdf(x), factory.normalPdf(-x)) << x;
        EXPECT_NEAR(factory.normalCdf(x), drel_test::phi(x), 1e-15) << x;
    }
}

}  // namespace
