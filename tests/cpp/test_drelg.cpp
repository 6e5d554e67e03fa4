// DrelG: the matrix helpers, the conditional normal moments, censored
// imputation, the chain driver's kept slots and console lines, input
// validation, and predictive simulation with planted parameter samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "ConditionalNormal.h"
#include "DistributionFactory.h"
#include "DrelG.h"
#include "test_support.h"

namespace drel {

// Reaches the private imputation operations, the vector reduction, the random
// source and the completed data of a DrelG.
struct DrelGTestAccess {
    // Forwards to the private left-censored imputation; the CensoredImputation test expects each
    // call to use exactly one uniform from the model's factory.
    static double imputeLeft(DrelG& g, double mean, double stdev, double censor) {
        return g.imputeLeftCensored(mean, stdev, censor);
    }
    static double imputeRight(DrelG& g, double mean, double stdev, double censor) {
        return g.imputeRightCensored(mean, stdev, censor);
    }
    // The call is const, and RemoveVectorElement checks that the input vector is left unchanged.
    static Eigen::VectorXd removeElement(const DrelG& g, const Eigen::VectorXd& v, int i) {
        return g.removeVectorElement(v, i);
    }
    // Exposes the model's own DistributionFactory, so a test can draw the model's next uniform and
    // compare it with a ReferenceStream built from the same seed, which shows how many draws a
    // call used.
    static DistributionFactory& factory(DrelG& g) { return g.m_distFactory; }
    // The completed data after sample: observed values plus the imputed or initially filled
    // values, one row per variable and one column per time period.
    static const Eigen::MatrixXd& currentZ(const DrelG& g) { return g.m_currentZ; }
};

}  // namespace drel

namespace {

using drel::DrelG;
using drel::DrelGTestAccess;
using drel_test::Outcome;
using drel_test::ReferenceStream;
using drel_test::Thrown;
using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

// NaN stands in for missing data values and for thresholds that must not be read; both constants
// feed the validation cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Argument order matches the DrelG constructor used directly in the chain tests: variables,
// burn-in, chain length, seed.
std::unique_ptr<DrelG> makeModel(int numVars, int burnIn, int chainLength, int seed) {
    return drel_test::makeQuietly<DrelG>(numVars, burnIn, chainLength, seed);
}

using drel_test::randomData;

// Builds a variables-by-periods flag matrix with one flag in every entry, mostly OBSERVED so that
// sampling draws no imputation.
MatrixXi allFlags(int rows, int cols, int flag) { return MatrixXi::Constant(rows, cols, flag); }

// Wraps sample so a test can compare the kind of exception, its message and the exact console
// output.
Outcome runSample(DrelG& g, const MatrixXd& d, const MatrixXi& f, const MatrixXd& l, const MatrixXd& r) {
    return drel_test::run([&] { g.sample(d, f, l, r); });
}

// ---------------------------------------------------------------------------
// Row, column and element removal.

TEST(MatrixReduction, RemoveRowAndColumnKeepTheOtherEntriesInOrder) {
    MatrixXd m(3, 2);
    m << 1, 2,
         3, 4,
         5, 6;
    // Each pair holds the removed row index and the remaining entries row by row; for example,
    // removing row 1 leaves 1, 2, 5, 6.
    const std::vector<std::pair<unsigned, std::vector<double>>> rows = {
        {0, {3, 4, 5, 6}}, {1, {1, 2, 5, 6}}, {2, {1, 2, 3, 4}}};
    for (const auto& [index, expected] : rows) {
        MatrixXd r = m;
        drel::removeRow(r, index);
        ASSERT_EQ(r.rows(), 2);
        ASSERT_EQ(r.cols(), 2);
        // The row-major map reads the expected list in the same order as the comma initialiser
        // above.
        EXPECT_EQ(r, (Eigen::Map<const Eigen::Matrix<double, 2, 2, Eigen::RowMajor>>(expected.data())).eval())
            << "row " << index;
    }
    // Removing column 0 leaves the second column 2, 4, 6 as a 3-by-1 matrix, compared against a
    // vector of the same entries.
    const std::vector<std::pair<unsigned, std::vector<double>>> cols = {{0, {2, 4, 6}}, {1, {1, 3, 5}}};
    for (const auto& [index, expected] : cols) {
        MatrixXd c = m;
        drel::removeColumn(c, index);
        ASSERT_EQ(c.rows(), 3);
        ASSERT_EQ(c.cols(), 1);
        EXPECT_EQ(c, Eigen::Map<const VectorXd>(expected.data(), 3)) << "column " << index;
    }
}

TEST(MatrixReduction, RemoveVectorElement) {
    // A model is built only because removeVectorElement is a member; its sizes and seed play no
    // part.
    auto g = makeModel(1, 0, 1, 1);
    VectorXd v(3);
    v << 7, 8, 9;
    const std::vector<std::pair<int, std::vector<double>>> cases = {{0, {8, 9}}, {1, {7, 9}}, {2, {7, 8}}};
    for (const auto& [index, expected] : cases) {
        const VectorXd r = DrelGTestAccess::removeElement(*g, v, index);
        EXPECT_EQ(r, Eigen::Map<const VectorXd>(expected.data(), 2)) << "element " << index;
    }
    // The source vector must be unchanged after all three removals.
    EXPECT_EQ(v, (VectorXd(3) << 7, 8, 9).finished());
}

// ---------------------------------------------------------------------------
// Conditional normal moments.

TEST(ConditionalMoments, ConditionalMeanOfTheThreeVariableExample) {
    // Conditioning x0 on x1 = 4, x2 = 3: the weights are [1 0] times the inverse of [[2 1][1 2]],
    // giving [2/3 -1/3]; the mean is 1 + (2/3)(4-2) - (1/3)(3-3) = 7/3.
    auto g = makeModel(3, 0, 1, 1);
    MatrixXd cov(3, 3);
    cov << 2, 1, 0,
           1, 2, 1,
           0, 1, 2;
    VectorXd mu(3);
    mu << 1, 2, 3;
    const MatrixXd covBefore = cov;
    const VectorXd muBefore = mu;
    // The conditioned component takes 0, a large negative value and NaN; the mean must not depend
    // on it, so a NaN there must not reach the result.
    for (const double a0 : {0.0, -250.0, kNaN}) {
        VectorXd a(3);
        a << a0, 4, 3;
        EXPECT_NEAR(g->conditionalMean(0, cov, mu, a), 7.0 / 3.0, 1e-15) << "a(0) = " << a0;
    }
    // conditionalMean must leave its covariance and mean arguments unmodified.
    EXPECT_EQ(cov, covBefore);
    EXPECT_EQ(mu, muBefore);

    // The same moments from the precision matrix; conditional variance 2 - 2/3.
    drel::ConditionalNormal cn;
    // ConditionalNormal is given the precision matrix, not the covariance, plus the index; mean
    // then takes the whole vector, including the ignored NaN at that index.
    cn.compute(cov.inverse(), mu, 0);
    EXPECT_NEAR(cn.mean((VectorXd(3) << kNaN, 4, 3).finished()), 7.0 / 3.0, 1e-14);
    EXPECT_NEAR(cn.stdev(), std::sqrt(4.0 / 3.0), 1e-15);
}

TEST(ConditionalMoments, OneVariableGivesTheMean) {
    // With one variable there is nothing to condition on, so the mean is exactly mu and the
    // standard deviation is sqrt(2.5), whatever the single value holds.
    auto g = makeModel(1, 0, 1, 1);
    MatrixXd cov(1, 1);
    cov << 2.5;
    VectorXd mu(1);
    mu << -1.25;
    for (const double a0 : {0.0, 1e6, kNaN}) {
        EXPECT_EQ(g->conditionalMean(0, cov, mu, (VectorXd(1) << a0).finished()), -1.25);
        drel::ConditionalNormal cn;
        cn.compute(cov.inverse(), mu, 0);
        EXPECT_EQ(cn.mean((VectorXd(1) << a0).finished()), -1.25);
        EXPECT_NEAR(cn.stdev(), std::sqrt(2.5), 1e-15);
    }
}

// The precision-based moments agree with the partitioned covariance and with
// conditionalMean for every component of random 5-variate normals.
TEST(ConditionalMoments, PrecisionFormAgreesWithThePartitionedCovariance) {
    auto g = makeModel(5, 0, 1, 1);
    for (std::uint32_t seed : {11u, 12u, 13u}) {
        MatrixXd cov = drel_test::randomSpd(5, seed);
        // The seed offsets keep the mean, the conditioning values and the covariance from sharing
        // a random stream.
        VectorXd mu = randomData(5, 1, seed + 100).col(0);
        const VectorXd a = randomData(5, 1, seed + 200).col(0);
        const MatrixXd precision = cov.inverse();
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", variable " + std::to_string(i));
            const drel_test::Moments expected = drel_test::partitionedConditional(cov, mu, a, i);
            drel::ConditionalNormal cn;
            cn.compute(precision, mu, i);
            // The tolerance is relative: 1e-12 scaled by one plus the size of the expected mean.
            EXPECT_NEAR(cn.mean(a), expected.mean, 1e-12 * (1.0 + std::abs(expected.mean)));
            EXPECT_NEAR(cn.stdev(), std::sqrt(expected.variance), 1e-12);
            EXPECT_NEAR(g->conditionalMean(i, cov, mu, a), expected.mean, 1e-12 * (1.0 + std::abs(expected.mean)));
        }
    }
}

// ---------------------------------------------------------------------------
// Censored imputation by inversion of the truncated distribution function.
// The uniform is drawn first and in every call; a tail mass times the
// uniform below 1e-6 returns the threshold itself.

struct ImputeCase {
    const char* name;
    bool left;
    double mean, stdev, censor;
    // Marks cases where the tail beyond the threshold is about Phi(-5), roughly 2.9e-7, so tail
    // times any uniform stays under the 1e-6 floor.
    bool atThreshold;  // the tail mass is below the floor whatever the uniform
};

// Lets gtest print a parameter by its case name.
void PrintTo(const ImputeCase& c, std::ostream* os) { *os << c.name; }

class CensoredImputation : public testing::TestWithParam<ImputeCase> {};

TEST_P(CensoredImputation, InvertsTheTruncatedDistributionWithOneUniform) {
    const ImputeCase c = GetParam();
    const int seed = 31;
    auto g = makeModel(1, 0, 1, seed);
    // A reference stream with the model's seed reproduces the model's draws, so its first uniform
    // is the one the imputation uses.
    ReferenceStream ref(seed);
    const drel::DistributionFactory phi;

    const double u = ref.uniform();
    const double x = c.left ? DrelGTestAccess::imputeLeft(*g, c.mean, c.stdev, c.censor)
                            : DrelGTestAccess::imputeRight(*g, c.mean, c.stdev, c.censor);
    // The normal mass below the threshold; for LeftShiftedScaled it is Phi((4.5 - 3) / 2) =
    // Phi(0.75).
    const double below = phi.normalCdf((c.censor - c.mean) / c.stdev);
    if (c.atThreshold) {
        EXPECT_EQ(x, c.censor);
    } else {
        // Left: p = below times u lies under below, so the quantile falls under the threshold.
        // Right: p = 1 - (1 - below) u lies above below. With the standard normal at zero, below
        // is 0.5, so p = 0.5 u on the left.
        const double p = c.left ? below * u : 1.0 - (1.0 - below) * u;
        // Exact equality: the test expects the result to be quantile times stdev plus mean, bit
        // for bit.
        EXPECT_EQ(x, phi.normalQuantile(p) * c.stdev + c.mean);
        // Round trip through an independent normal distribution function, within 1e-13.
        EXPECT_NEAR(drel_test::phi((x - c.mean) / c.stdev), p, 1e-13);
        if (c.left)
            EXPECT_LE(x, c.censor);
        else
            EXPECT_GE(x, c.censor);
    }
    // Exactly one uniform was used, whatever the branch.
    EXPECT_EQ(DrelGTestAccess::factory(*g).randUniform(), ref.uniform());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CensoredImputation,
    testing::Values(ImputeCase{"LeftStandardAtZero", true, 0.0, 1.0, 0.0, false},
                    ImputeCase{"RightStandardAtZero", false, 0.0, 1.0, 0.0, false},
                    ImputeCase{"LeftShiftedScaled", true, 3.0, 2.0, 4.5, false},
                    ImputeCase{"RightShiftedScaled", false, -1.0, 0.25, -1.1, false},
                    ImputeCase{"LeftFiveSdBelow", true, 0.0, 1.0, -5.0, true},
                    ImputeCase{"RightFiveSdAbove", false, 0.0, 1.0, 5.0, true},
                    ImputeCase{"LeftFarBelowScaled", true, 10.0, 2.0, 0.0, true},
                    ImputeCase{"RightFarAboveScaled", false, -3.0, 0.5, -0.5, true}),
    [](const testing::TestParamInfo<ImputeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The chain driver on fully observed data: no imputation draw happens, so
// the chain is fixed by the seed whatever order the variables are visited in.

// One sweep computed independently: V^{-1} ~ Wishart((Z Z^T centred)^{-1},
// T - 1) built from normals filled row by row, then mu ~ N(row means, V / T).
void referenceSweep(const MatrixXd& z, ReferenceStream& ref, MatrixXd& v, VectorXd& mu) {
    // z holds variables in rows and time periods in columns.
    const int n = static_cast<int>(z.rows());
    const int t = static_cast<int>(z.cols());
    const VectorXd zbar = z.rowwise().mean();
    const MatrixXd centred = z.colwise() - zbar;
    // Lower Cholesky factor of the inverse centred scatter matrix, which is the Wishart scale.
    const MatrixXd scaleL = drel_test::choleskyLower((centred * centred.transpose()).inverse());
    MatrixXd a(n, t - 1);
    // Normals are taken row by row, all n(t - 1) of them before the mean's normals; the model must
    // consume its stream in this same order for the comparison to hold.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < t - 1; ++j) a(i, j) = ref.normal();
    // L A A^T L^T with t - 1 columns in A is a Wishart draw on t - 1 degrees of freedom; its
    // inverse is the covariance sample.
    v = (scaleL * a * a.transpose() * scaleL.transpose()).inverse();
    VectorXd e(n);
    for (int i = 0; i < n; ++i) e(i) = ref.normal();
    // The mean draw uses the just-drawn covariance divided by the number of periods.
    mu = zbar + drel_test::choleskyLower(v / t) * e;
}

TEST(ChainDriver, KeptSlotsFollowTheBurnInAndTheSeed) {
    const int seed = 2024, n = 3, t = 15;
    const MatrixXd data = randomData(n, t, 5);
    const MatrixXi flags = allFlags(n, t, DrelG::OBSERVED);
    const MatrixXd thresholds = MatrixXd::Zero(n, 1);

    std::unique_ptr<DrelG> noBurn, burn, burnTwin, otherSeed;
    // The four models are built inside one capture, and each constructor prints two header lines.
    const Outcome built = drel_test::run([&] {
        noBurn = std::make_unique<DrelG>(n, 0, 110, seed);
        burn = std::make_unique<DrelG>(n, 10, 110, seed);
        burnTwin = std::make_unique<DrelG>(n, 10, 110, seed);
        otherSeed = std::make_unique<DrelG>(n, 10, 110, seed + 1);
    });
    ASSERT_EQ(built.thrown, Thrown::Nothing);
    const std::string header = "\tThe number of variables is 3\n\tThe length of the Markov chain is 110\n";
    EXPECT_EQ(built.out, header + header + header + header);

    for (DrelG* g : {noBurn.get(), burn.get(), burnTwin.get(), otherSeed.get()}) {
        // Every fit prints one line with the number of time periods and nothing else.
        const Outcome o = runSample(*g, data, flags, thresholds, thresholds);
        ASSERT_EQ(o.thrown, Thrown::Nothing) << o.what;
        EXPECT_EQ(o.out, "\tSampling using 15 time periods\n");
    }

    // Kept slots number chain length minus burn-in: 110 without burn-in and 100 with 10.
    ASSERT_EQ(noBurn->getMu().size(), 110u);
    ASSERT_EQ(noBurn->getV().size(), 110u);
    ASSERT_EQ(burn->getMu().size(), 100u);
    ASSERT_EQ(burn->getV().size(), 100u);

    // Slot k of the burnt chain holds sweep 10 + k; the same seed gives the
    // same kept samples with three variables.
    for (int k = 0; k < 100; ++k) {
        // Kept slot 0 of the burnt chain is sweep 10 of the unburnt one, because the same seed
        // yields the same sweeps.
        EXPECT_EQ(burn->getMu()[k], noBurn->getMu()[k + 10]) << "slot " << k;
        EXPECT_EQ(burn->getV()[k], noBurn->getV()[k + 10]) << "slot " << k;
        EXPECT_EQ(burnTwin->getMu()[k], burn->getMu()[k]) << "slot " << k;
        EXPECT_EQ(burnTwin->getV()[k], burn->getV()[k]) << "slot " << k;
        // The kept covariance must be exactly symmetric.
        EXPECT_EQ(burn->getV()[k], burn->getV()[k].transpose()) << "slot " << k;
    }
    EXPECT_NE(otherSeed->getMu()[0], burn->getMu()[0]);

    // Without burn-in, slot k holds sweep k; the first sweeps against the
    // independent computation.
    ReferenceStream ref(seed);
    for (int k = 0; k < 3; ++k) {
        MatrixXd v;
        VectorXd mu;
        referenceSweep(data, ref, v, mu);
        // Covariance tolerance is relative to the largest entry; the mean's uses one plus its
        // largest entry.
        EXPECT_LT(drel_test::maxAbsDiff(noBurn->getV()[k], v), 1e-9 * v.cwiseAbs().maxCoeff()) << "sweep " << k;
        EXPECT_LT(drel_test::maxAbsDiff(noBurn->getMu()[k], mu), 1e-9 * (1.0 + mu.cwiseAbs().maxCoeff()))
            << "sweep " << k;
    }
}

TEST(ChainDriver, AChainNoLongerThanTheBurnInKeepsNothing) {
    struct Config {
        int burnIn, chainLength;
    };
    // Five sweeps with five burnt leave zero kept slots, as does an empty chain.
    for (const Config c : {Config{5, 5}, Config{0, 0}}) {
        SCOPED_TRACE("burn-in " + std::to_string(c.burnIn) + ", chain " + std::to_string(c.chainLength));
        auto g = makeModel(2, c.burnIn, c.chainLength, 3);
        // Before any fit, the kept vectors are empty.
        EXPECT_TRUE(g->getMu().empty());
        EXPECT_TRUE(g->getV().empty());
        const Outcome o = runSample(*g, randomData(2, 6, 1), allFlags(2, 6, DrelG::OBSERVED), MatrixXd::Zero(2, 1),
                                    MatrixXd::Zero(2, 1));
        EXPECT_EQ(o.thrown, Thrown::Nothing) << o.what;
        EXPECT_EQ(o.out, "\tSampling using 6 time periods\n");
        EXPECT_TRUE(g->getMu().empty());
    }
}

TEST(ChainDriver, MissingValuesStartAtTheMeanOfTheOtherStoredValues) {
    // With no sweep the completed data is the initial filling; the censored
    // value counts in the mean.
    auto g = makeModel(1, 0, 0, 3);
    MatrixXd data(1, 3);
    // The missing entry is filled with the mean of 1 and 5, which is 3; the right-censored 5
    // counts as a stored value.
    data << 1.0, 5.0, kNaN;
    MatrixXi flags(1, 3);
    flags << DrelG::OBSERVED, DrelG::RIGHTCENSORED, DrelG::MISSING;
    // The left threshold is NaN but no value is left-censored; the right threshold equals the
    // censored value.
    const Outcome o = runSample(*g, data, flags, MatrixXd::Constant(1, 1, kNaN), MatrixXd::Constant(1, 1, 5.0));
    ASSERT_EQ(o.thrown, Thrown::Nothing) << o.what;
    EXPECT_EQ(DrelGTestAccess::currentZ(*g), (MatrixXd(1, 3) << 1.0, 5.0, 3.0).finished());
}

// ---------------------------------------------------------------------------
// Input validation. Every refused input throws before any sweep and leaves
// the samples kept by an earlier fit untouched.

struct SampleInput {
    // Thresholds are either one column per variable or one entry per value (variables by periods).
    MatrixXd data;
    MatrixXi flags;
    MatrixXd left, right;
};

struct SampleCase {
    const char* name;
    // Applied to a copy of the accepted input to make the case's input.
    std::function<void(SampleInput&)> change;
    Thrown thrown;
    // Without a trailing newline, unlike the printed message.
    std::string what;  // checked when not empty
    // Compared only for refused calls; the test returns early when nothing is thrown.
    std::string out;   // the exact output of a refused call
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

const std::string kSizeMessage = "Error in input data size. Exiting...\n";
const std::string kFlagMessage = "Illegal input data flag. Exiting...\n";

// The thresholds per variable repeated for each of the 10 time periods.
void thresholdsPerValue(SampleInput& in) {
    // Each side is evaluated first because the result is assigned back to the matrix it reads
    // from.
    in.left = in.left.replicate(1, 10).eval();
    in.right = in.right.replicate(1, 10).eval();
}

const SampleCase kSampleCases[] = {
    {"FlagsWithOneColumnFewer", [](SampleInput& in) { in.flags.conservativeResize(3, 9); }, Thrown::InvalidArgument,
     kSizeMessage.substr(0, kSizeMessage.size() - 1), "3\n3\n10\n9\n" + kSizeMessage},
    {"DataOfTwoRowsForThreeVariables",
     [](SampleInput& in) {
         // Dropping the third row from data and flags disagrees with three variables; the printed
         // dimensions are row counts, then column counts, with the flags' columns last: 2, 2, 10,
         // 10.
         in.data.conservativeResize(2, 10);
         in.flags.conservativeResize(2, 10);
     },
     Thrown::InvalidArgument, "", "2\n2\n10\n10\n" + kSizeMessage},
    {"LeftThresholdsOfTwoEntries", [](SampleInput& in) { in.left.conservativeResize(2, 1); }, Thrown::InvalidArgument,
     "", "3\n3\n10\n10\n" + kSizeMessage},
    {"FlagZero", [](SampleInput& in) { in.flags(1, 4) = 0; }, Thrown::InvalidArgument,
     "Illegal input data flag. Exiting...", kFlagMessage},
    {"FlagFive", [](SampleInput& in) { in.flags(2, 9) = 5; }, Thrown::InvalidArgument,
     "Illegal input data flag. Exiting...", kFlagMessage},
    {"AllMissingVariable", [](SampleInput& in) { in.flags.row(2).setConstant(DrelG::MISSING); },
     Thrown::RuntimeError, "All values are missing for variable 2", ""},
    {"NoTimePeriods",
     [](SampleInput& in) {
         // With no periods, no variable has a value, so the all-missing refusal for variable 0 is
         // raised rather than a period count error.
         in.data.resize(3, 0);
         in.flags.resize(3, 0);
     },
     Thrown::RuntimeError, "All values are missing for variable 0", ""},
    {"AllMissingReportedBeforeTooFewPeriods",
     [](SampleInput& in) {
         // Only two periods and variable 1 all missing: the all-missing check is reported first.
         in.data.conservativeResize(3, 2);
         in.flags.conservativeResize(3, 2);
         in.flags.row(1).setConstant(DrelG::MISSING);
     },
     Thrown::RuntimeError, "All values are missing for variable 1", ""},
    {"TooFewTimePeriods",
     [](SampleInput& in) {
         // Three periods for three variables is one short of the variables-plus-one minimum stated
         // in the Bartlett test's message.
         in.data.conservativeResize(3, 3);
         in.flags.conservativeResize(3, 3);
     },
     Thrown::InvalidArgument, "", ""},
    {"JustEnoughTimePeriods",
     [](SampleInput& in) {
         // Four periods, variables plus one, are accepted.
         in.data.conservativeResize(3, 4);
         in.flags.conservativeResize(3, 4);
     },
     Thrown::Nothing, "", ""},
    {"NaNObservedValue", [](SampleInput& in) { in.data(0, 3) = kNaN; }, Thrown::InvalidArgument, "", ""},
    {"InfiniteObservedValue", [](SampleInput& in) { in.data(2, 0) = -kInf; }, Thrown::InvalidArgument, "", ""},
    {"InfiniteCensoredValue",
     [](SampleInput& in) {
         // A censored entry's own value must be finite as well as its threshold.
         in.flags(1, 2) = DrelG::LEFTCENSORED;
         in.data(1, 2) = kInf;
     },
     Thrown::InvalidArgument, "", ""},
    {"NaNMissingValue",
     [](SampleInput& in) {
         // NaN is accepted where the flag says missing.
         in.flags(1, 2) = DrelG::MISSING;
         in.data(1, 2) = kNaN;
     },
     Thrown::Nothing, "", ""},
    {"NaNLeftThresholdOfALeftCensoredVariable",
     [](SampleInput& in) {
         // With one-column thresholds, a left-censored value of variable 0 makes left(0) read, and
         // it must be finite.
         in.flags(0, 1) = DrelG::LEFTCENSORED;
         in.left(0) = kNaN;
     },
     Thrown::InvalidArgument, "", ""},
    {"NaNLeftThresholdOfARightCensoredVariable",
     [](SampleInput& in) {
         // Variable 0 has only a right-censored value, so its NaN left threshold is never read.
         in.flags(0, 1) = DrelG::RIGHTCENSORED;
         in.right(0) = in.data(0, 1);
         in.left(0) = kNaN;
     },
     Thrown::Nothing, "", ""},
    {"InfiniteRightThresholdOfARightCensoredVariable",
     [](SampleInput& in) {
         // An infinite right threshold is refused once variable 2 has a right-censored value.
         in.flags(2, 5) = DrelG::RIGHTCENSORED;
         in.right(2) = kInf;
     },
     Thrown::InvalidArgument, "", ""},
    {"NaNThresholdsWithoutCensoring",
     [](SampleInput& in) {
         // All thresholds NaN is accepted because no entry is censored.
         in.left.setConstant(kNaN);
         in.right.setConstant(kNaN);
     },
     Thrown::Nothing, "", ""},
    {"ThresholdsPerValue",
     [](SampleInput& in) {
         // Per-value thresholds: the left threshold at (1, 4) equals the data value there.
         thresholdsPerValue(in);
         in.flags(1, 4) = DrelG::LEFTCENSORED;
         in.left(1, 4) = in.data(1, 4);
     },
     Thrown::Nothing, "", ""},
    {"NaNThresholdOfALeftCensoredValue",
     [](SampleInput& in) {
         thresholdsPerValue(in);
         in.flags(1, 4) = DrelG::LEFTCENSORED;
         in.left(1, 4) = kNaN;
         // The message names only (1, 4), so an observed value's threshold is not checked.
         in.left(1, 5) = kNaN;  // not censored: not read
     },
     Thrown::InvalidArgument, "Non-finite left-censoring threshold of variable 1 at time period 4: nan", ""},
    {"InfiniteThresholdOfARightCensoredValue",
     [](SampleInput& in) {
         // The per-value refusal names the variable, the period and the non-finite value.
         thresholdsPerValue(in);
         in.flags(2, 7) = DrelG::RIGHTCENSORED;
         in.right(2, 7) = kInf;
     },
     Thrown::InvalidArgument, "Non-finite right-censoring threshold of variable 2 at time period 7: inf", ""},
    {"ThresholdsOfNeitherShape",
     [](SampleInput& in) { in.left = in.left.replicate(1, 9).eval(); },
     Thrown::InvalidArgument, "Error in input data size. Exiting...", "3\n3\n10\n10\nError in input data size. Exiting...\n"},
};

class SampleValidation : public testing::TestWithParam<SampleCase> {};

TEST_P(SampleValidation, RefusesBadInputAndKeepsThePreviousFit) {
    const SampleCase& c = GetParam();
    // Burn-in 2 and chain 8 keep six slots that the refused call must leave intact.
    auto g = makeModel(3, 2, 8, 17);
    // Every value is observed, so the thresholds, shifted down and up by 5, are shape-checked but
    // not used for imputation.
    SampleInput good{randomData(3, 10, 8), allFlags(3, 10, DrelG::OBSERVED), (randomData(3, 1, 9).array() - 5.0).matrix(),
                     (randomData(3, 1, 10).array() + 5.0).matrix()};
    ASSERT_EQ(runSample(*g, good.data, good.flags, good.left, good.right).thrown, Thrown::Nothing);
    // Copies of the kept samples to compare after the refused call.
    const drel::VectorVecD keptMu = g->getMu();
    const drel::VectorMatD keptV = g->getV();

    SampleInput bad = good;
    c.change(bad);
    const Outcome o = runSample(*g, bad.data, bad.flags, bad.left, bad.right);
    EXPECT_EQ(o.thrown, c.thrown) << drel_test::name(o.thrown) << ": " << o.what;
    if (!c.what.empty()) EXPECT_EQ(o.what, c.what);
    // Accepted cases only check that sampling started.
    if (c.thrown == Thrown::Nothing) {
        EXPECT_NE(o.out.find("\tSampling using "), std::string::npos);
        return;
    }
    // A refused call prints exactly the case's lines, then every kept slot must match the earlier
    // fit.
    EXPECT_EQ(o.out, c.out);
    ASSERT_EQ(g->getMu().size(), keptMu.size());
    for (size_t k = 0; k < keptMu.size(); ++k) {
        EXPECT_EQ(g->getMu()[k], keptMu[k]) << "slot " << k;
        EXPECT_EQ(g->getV()[k], keptV[k]) << "slot " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, SampleValidation, testing::ValuesIn(kSampleCases),
                         [](const testing::TestParamInfo<SampleCase>& info) { return std::string(info.param.name); });

TEST(ChainDriver, ConstructionRefusesNegativeOrExcessiveBurnIn) {
    struct Case {
        int numVars, burnIn, chainLength;
        Thrown thrown;
    };
    // A negative burn-in throws invalid_argument; burn-in above the chain length or a negative
    // variable count throws length_error.
    for (const Case c : {Case{2, -1, 10, Thrown::InvalidArgument}, Case{2, 6, 5, Thrown::LengthError},
                         Case{-1, 0, 5, Thrown::LengthError}}) {
        SCOPED_TRACE("numVars " + std::to_string(c.numVars) + ", burn-in " + std::to_string(c.burnIn) +
                     ", chain " + std::to_string(c.chainLength));
        const Outcome o = drel_test::run([&] { DrelG g(c.numVars, c.burnIn, c.chainLength, 1); });
        EXPECT_EQ(o.thrown, c.thrown) << drel_test::name(o.thrown);
        // The header is printed before any of these refusals.
        EXPECT_EQ(o.out, "\tThe number of variables is " + std::to_string(c.numVars) +
                             "\n\tThe length of the Markov chain is " + std::to_string(c.chainLength) + "\n");
    }
}

// A chain that fails part-way, after sweeps that would be kept, leaves the
// earlier fit in place; the next good fit runs normally. Here every
// right-censored value of variable 1 lies so far below its threshold that the
// first imputation sets them all to the threshold, the variable becomes
// constant, and the second sweep's covariance draw has a singular scatter
// matrix. Both ways of drawing the covariance refuse alike.
class CovarianceRefusal : public testing::TestWithParam<drel::WishartDraw> {};

TEST_P(CovarianceRefusal, ADrawThatFailsMidChainKeepsThePreviousFit) {
    // Two variables, no burn-in, five sweeps, so every sweep is kept.
    auto g = makeModel(2, 0, 5, 23);
    g->setWishartDraw(GetParam());
    const MatrixXd zeros = MatrixXd::Zero(2, 1);
    const MatrixXd goodData = randomData(2, 12, 3);
    const MatrixXi observed = allFlags(2, 12, DrelG::OBSERVED);
    ASSERT_EQ(runSample(*g, goodData, observed, zeros, zeros).thrown, Thrown::Nothing);
    const drel::VectorVecD keptMu = g->getMu();
    const drel::VectorMatD keptV = g->getV();

    MatrixXi flags = observed;
    // Variable 1 is right-censored everywhere at 1e6, which is far above the random values, so
    // each imputation returns the threshold.
    flags.row(1).setConstant(DrelG::RIGHTCENSORED);
    const MatrixXd right = (MatrixXd(2, 1) << 0.0, 1e6).finished();
    const Outcome o = runSample(*g, randomData(2, 12, 4), flags, zeros, right);

    EXPECT_EQ(o.thrown, Thrown::RuntimeError) << drel_test::name(o.thrown);
    // The sampling line is followed by the refusal lines from the covariance draw.
    EXPECT_EQ(o.out, "\tSampling using 12 time periods\n" + drel_test::wishartRefusalLines());
    // After the first sweep, row 1 of the completed data is constant at 1e6, which makes the
    // scatter matrix singular.
    EXPECT_EQ(Eigen::RowVectorXd(DrelGTestAccess::currentZ(*g).row(1)), Eigen::RowVectorXd::Constant(12, 1e6));
    for (size_t k = 0; k < keptMu.size(); ++k) {
        EXPECT_EQ(g->getMu()[k], keptMu[k]) << "slot " << k;
        EXPECT_EQ(g->getV()[k], keptV[k]) << "slot " << k;
    }

    // A later good fit runs fully and replaces the kept samples, so slot 0 changes.
    const Outcome again = runSample(*g, goodData, observed, zeros, zeros);
    EXPECT_EQ(again.thrown, Thrown::Nothing) << again.what;
    EXPECT_EQ(again.out, "\tSampling using 12 time periods\n");
    EXPECT_NE(g->getMu()[0], keptMu[0]);
}

INSTANTIATE_TEST_SUITE_P(BothDraws, CovarianceRefusal,
                         testing::Values(drel::WishartDraw::Normals, drel::WishartDraw::Bartlett));

// The Bartlett chain: kept covariances symmetric and positive definite, the
// same seed and visiting order give the same chain, and the chain is not the
// default one. Too few time periods are refused as with the default draw.
TEST(BartlettChain, SeededChainsAgreeAndDifferFromTheDefaultDraw) {
    const int n = 3, t = 20;
    const MatrixXd data = randomData(n, t, 6);
    MatrixXi flags = allFlags(n, t, DrelG::OBSERVED);
    // Two missing entries add imputation draws, so the visiting order affects the chain;
    // seedVisitingOrder fixes it.
    flags(0, 3) = flags(1, 7) = DrelG::MISSING;
    const MatrixXd thresholds = MatrixXd::Zero(n, 1);
    std::unique_ptr<DrelG> models[3];
    for (auto& m : models) {
        // The same seed and order for all three; 60 sweeps minus 5 burnt leave 55 kept slots.
        m = makeModel(n, 5, 60, 77);
        m->seedVisitingOrder(77);
    }
    models[0]->setWishartDraw(drel::WishartDraw::Bartlett);
    models[1]->setWishartDraw(drel::WishartDraw::Bartlett);
    EXPECT_EQ(models[1]->getWishartDraw(), drel::WishartDraw::Bartlett);
    // A model left alone draws the covariance with Normals.
    EXPECT_EQ(models[2]->getWishartDraw(), drel::WishartDraw::Normals);
    for (auto& m : models) ASSERT_EQ(runSample(*m, data, flags, thresholds, thresholds).thrown, Thrown::Nothing);
    for (int k = 0; k < 55; ++k) {
        const MatrixXd& v = models[0]->keptV()[k];
        EXPECT_EQ(v, v.transpose()) << "slot " << k;
        // A successful Cholesky factorisation shows the kept covariance is positive definite.
        EXPECT_EQ(Eigen::LLT<MatrixXd>(v).info(), Eigen::Success) << "slot " << k;
        EXPECT_EQ(models[1]->keptV()[k], v) << "slot " << k;
        EXPECT_EQ(models[1]->keptMu()[k], models[0]->keptMu()[k]) << "slot " << k;
    }
    // The default draw gives a different first kept covariance from the same seed.
    EXPECT_NE(models[2]->keptV()[0], models[0]->keptV()[0]);

    // Square data gives three periods for three variables, one short of the minimum.
    const Outcome tooFew = runSample(*models[0], randomData(n, n, 1), allFlags(n, n, DrelG::OBSERVED),
                                     thresholds, thresholds);
    EXPECT_EQ(tooFew.thrown, Thrown::InvalidArgument);
    EXPECT_EQ(tooFew.what, "Too few time periods: 3 for 3 variables; at least 4 are needed");
}

// ---------------------------------------------------------------------------
// Predictive simulation from planted parameter samples.

// With one unobserved entry the visiting order does not matter: its draw is
// the conditional normal given the other variables, from the precision of
// the kept covariance, truncated for a censored entry.
struct SingleEntryCase {
    const char* name;
    int flag;
};

void PrintTo(const SingleEntryCase& c, std::ostream* os) { *os << c.name; }

class PredictOneEntry : public testing::TestWithParam<SingleEntryCase> {};

TEST_P(PredictOneEntry, DrawsFromTheConditionalNormal) {
    const int seed = 57;
    // Burn-in 0 and chain 1, so the single planted sample is the one used.
    auto g = makeModel(3, 0, 1, seed);
    MatrixXd cov(3, 3);
    cov << 2.0, 0.6, -0.4,
           0.6, 1.5, 0.5,
          -0.4, 0.5, 1.0;
    const VectorXd mu = (VectorXd(3) << 1.0, -0.5, 2.0).finished();
    g->setMu({mu});
    g->setV({cov});

    // One time period; only variable 1's flag varies.
    const MatrixXd data = (MatrixXd(3, 1) << 1.7, 0.3, 1.1).finished();
    const MatrixXi flags = (MatrixXi(3, 1) << DrelG::OBSERVED, GetParam().flag, DrelG::OBSERVED).finished();
    // The thresholds matter only for the censored flags: -0.2 on the left, 0.1 on the right.
    const MatrixXd left = MatrixXd::Constant(3, 1, -0.2);
    const MatrixXd right = MatrixXd::Constant(3, 1, 0.1);
    MatrixXd result;
    const Outcome o = drel_test::run([&] { result = g->predict(data, flags, left, right); });
    ASSERT_EQ(o.thrown, Thrown::Nothing) << o.what;
    // predict prints nothing.
    EXPECT_EQ(o.out, "");
    ASSERT_EQ(result.rows(), 3);
    ASSERT_EQ(result.cols(), 1);

    // Moments of variable 1 given variable 0 at 1.7 and variable 2 at 1.1, from the partitioned
    // covariance.
    const drel_test::Moments m = drel_test::partitionedConditional(cov, mu, data.col(0), 1);
    const double sd = std::sqrt(m.variance);
    const drel::DistributionFactory f;
    // A missing entry uses one normal; a censored entry uses one uniform, inverted as in
    // imputation.
    ReferenceStream ref(seed);
    double expected = 0.0;
    switch (GetParam().flag) {
        case DrelG::MISSING:
            expected = m.mean + sd * ref.normal();
            break;
        case DrelG::LEFTCENSORED:
            // Left: the quantile of the mass below -0.2 times the uniform, then scaled and
            // shifted.
            expected = m.mean + sd * f.normalQuantile(f.normalCdf((-0.2 - m.mean) / sd) * ref.uniform());
            EXPECT_LE(result(1, 0), -0.2);
            break;
        case DrelG::RIGHTCENSORED:
            expected = m.mean + sd * f.normalQuantile(1.0 - (1.0 - f.normalCdf((0.1 - m.mean) / sd)) * ref.uniform());
            EXPECT_GE(result(1, 0), 0.1);
            break;
    }
    EXPECT_NEAR(result(1, 0), expected, 1e-12);
    // Observed entries are copied to the result exactly.
    EXPECT_EQ(result(0, 0), 1.7);
    EXPECT_EQ(result(2, 0), 1.1);
}

INSTANTIATE_TEST_SUITE_P(Flags, PredictOneEntry,
                         testing::Values(SingleEntryCase{"Missing", DrelG::MISSING},
                                         SingleEntryCase{"LeftCensored", DrelG::LEFTCENSORED},
                                         SingleEntryCase{"RightCensored", DrelG::RIGHTCENSORED}),
                         [](const testing::TestParamInfo<SingleEntryCase>& info) {
                             return std::string(info.param.name);
                         });

// Column c of the prediction comes from kept sample burnIn + c: kept sample k
// is planted with mean 1000 k and a tiny variance for the missing variable.
TEST(Predict, ColumnsFollowTheKeptSamplesAfterTheBurnIn) {
    struct Config {
        int burnIn, chainLength;
    };
    // Burn-in 0, 10 and 60 with chain 110 give 110, 100 and 50 planted samples.
    for (const Config c : {Config{0, 110}, Config{10, 110}, Config{60, 110}}) {
        SCOPED_TRACE("burn-in " + std::to_string(c.burnIn));
        auto g = makeModel(2, c.burnIn, c.chainLength, 8);
        const int keep = c.chainLength - c.burnIn;
        drel::VectorVecD mus;
        drel::VectorMatD vs;
        for (int k = 0; k < keep; ++k) {
            // Variable 1's mean is 1000 k with variance 1e-8, so its draw lies within about 1e-4
            // of the mean, well inside the 1e-2 tolerance.
            mus.push_back((VectorXd(2) << 0.0, 1000.0 * k).finished());
            vs.push_back((MatrixXd(2, 2) << 1.0, 0.0, 0.0, 1e-8).finished());
        }
        g->setMu(mus);
        g->setV(vs);
        // The chain length is set to the number of planted samples.
        g->setChainLength(keep);
        const MatrixXd data = (MatrixXd(2, 1) << 0.5, kNaN).finished();
        const MatrixXi flags = (MatrixXi(2, 1) << DrelG::OBSERVED, DrelG::MISSING).finished();
        MatrixXd result;
        const Outcome o = drel_test::run([&] { result = g->predict(data, flags, MatrixXd::Zero(2, 1), MatrixXd::Zero(2, 1)); });
        ASSERT_EQ(o.thrown, Thrown::Nothing) << o.what;
        ASSERT_EQ(result.rows(), 2);
        ASSERT_EQ(result.cols(), keep);
        // Columns filled are planted samples minus burn-in: 110, 90 and 0; for burn-in 10, column
        // 0 comes from sample 10.
        const int written = std::max(keep - c.burnIn, 0);
        for (int col = 0; col < written; ++col) {
            EXPECT_EQ(result(0, col), 0.5) << "column " << col;
            EXPECT_NEAR(result(1, col), 1000.0 * (c.burnIn + col), 1e-2) << "column " << col;
        }
        // The columns after those filled must stay zero.
        for (int col = written; col < keep; ++col) EXPECT_EQ(result.col(col), VectorXd::Zero(2)) << "column " << col;
        // predict leaves the chain length as set.
        EXPECT_EQ(g->getChainLength(), keep);
    }
}

}  // namespace
