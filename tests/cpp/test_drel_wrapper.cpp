// DrelWrapper: index helpers and flat layouts, parameter sampling into flat
// buffers, forecasts, climatology, and log predictive densities against the
// closed form of the bivariate normal.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "DistributionFactory.h"
#include "DrelG.h"
#include "DrelWrapper.h"
#include "test_support.h"

namespace {

using drel::DrelG;
using drel::DrelWrapper;
using drel_test::Outcome;
using drel_test::Thrown;
using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

// Fill value for every output buffer: an element still equal to it after a call was not written,
// which expectTail checks.
constexpr double kSentinel = -9999.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments go to DrelWrapper through drel_test::makeQuietly in the order numVars, burnIn,
// chainLength, seed; the tests derive kept samples as chainLength - burnIn and forecast rows as
// chainLength - 2 burnIn from these.
std::unique_ptr<DrelWrapper> makeWrapper(int numVars, int burnIn, int chainLength, int seed) {
    return drel_test::makeQuietly<DrelWrapper>(numVars, burnIn, chainLength, seed);
}

// Normal data whose neighbouring variables are correlated.
MatrixXd randomData(int rows, int cols, std::uint32_t seed) {
    // Rows are variables and columns are cases, since sampleParams takes the variable count from
    // data.rows().
    MatrixXd d = drel_test::randomData(rows, cols, seed);
    // Rows are updated top-down, so each row adds 0.6 times the already-updated row above: row 2
    // becomes d2 + 0.6 d1 + 0.36 d0, chaining the correlation through all variables.
    for (int i = 1; i < rows; ++i) d.row(i) += 0.6 * d.row(i - 1);
    return d;
}

// Flattens element (i, j) to position i * cols + j, the layout the wrapper's raw-array interface
// reads, whereas Eigen stores column-major by default.
template <class Matrix>
std::vector<typename Matrix::Scalar> rowMajor(const Matrix& m) {
    std::vector<typename Matrix::Scalar> v;
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) v.push_back(m(i, j));
    return v;
}

// Packed position of element (i, j), i <= j, of an n x n symmetric matrix.
int packedIndex(int i, int j, int n) { return i * n - i * (i - 1) / 2 + (j - i); }

// Kept samples read back from the two flat parameter buffers.
struct Kept {
    // Kept means in sample order, each of length n.
    std::vector<VectorXd> mu;
    // Kept covariances, rebuilt full and symmetric from the packed upper triangles.
    std::vector<MatrixXd> v;
};

// Sample s takes its mean from muBuf[s * n ...] and its covariance from covBuf[s * numParams ...].
// For n = 2, numParams = 3 and sample 1 reads (0,0), (0,1), (1,1) from positions 3, 4 and 5.
Kept unpack(const std::vector<double>& muBuf, const std::vector<double>& covBuf, int numSamples, int n) {
    const int numParams = n * (n + 1) / 2;
    Kept k;
    for (int s = 0; s < numSamples; ++s) {
        VectorXd mu(n);
        MatrixXd v(n, n);
        for (int i = 0; i < n; ++i) {
            mu(i) = muBuf[s * n + i];
            // Only i <= j is stored, so each packed value is written to both (i, j) and (j, i).
            for (int j = i; j < n; ++j) v(i, j) = v(j, i) = covBuf[s * numParams + packedIndex(i, j, n)];
        }
        k.mu.push_back(mu);
        k.v.push_back(v);
    }
    return k;
}

// Runs sampleParams on all-observed data; the buffers carry one extra row of
// sentinels to show nothing is written past the kept samples.
struct Fit {
    // Mean and packed-covariance buffers, each with one extra sample's worth of room at the end.
    std::vector<double> mu, cov;
    // What the sampleParams call threw and printed.
    Outcome outcome;
};

// numKept only sizes the buffers; the wrapper decides how many samples it writes from its own
// burnIn and chainLength. With n = 3 and numKept = 10 the buffers hold 33 and 66 elements, and the
// last 3 and 6 must stay untouched.
Fit sampleParams(DrelWrapper& w, const MatrixXd& data, const MatrixXi& flags, int numKept, const VectorXd& left,
                 const VectorXd& right) {
    const int n = static_cast<int>(data.rows());
    const int numParams = n * (n + 1) / 2;
    Fit f{std::vector<double>((numKept + 1) * n, kSentinel), std::vector<double>((numKept + 1) * numParams, kSentinel),
          {}};
    std::vector<double> obs = rowMajor(data);
    std::vector<int> cm = rowMajor(flags);
    // Copies, so the call gets pointers to vectors of its own and the caller's thresholds are not
    // passed.
    VectorXd l = left, r = right;
    // The outcome is kept, and the buffers are returned even if the call threw, so later checks
    // still run after the failed expectation below.
    f.outcome = drel_test::run([&] {
        w.sampleParams(obs.data(), cm.data(), static_cast<int>(data.cols()), l.data(), r.data(), f.mu.data(),
                       f.cov.data());
    });
    EXPECT_EQ(f.outcome.thrown, Thrown::Nothing) << f.outcome.what;
    return f;
}

// Every element flagged OBSERVED, with zero left and right thresholds for each variable.
Fit sampleObserved(DrelWrapper& w, const MatrixXd& data, int numKept) {
    const VectorXd zeros = VectorXd::Zero(data.rows());
    return sampleParams(w, data, MatrixXi::Constant(data.rows(), data.cols(), DrelG::OBSERVED), numKept, zeros,
                        zeros);
}

// Checks buf[from] to the end; with from = 0 it asserts the whole buffer was left as filled.
void expectTail(const std::vector<double>& buf, size_t from, const char* what) {
    for (size_t k = from; k < buf.size(); ++k) EXPECT_EQ(buf[k], kSentinel) << what << " element " << k;
}

// ---------------------------------------------------------------------------
// Index helpers and conversions.

TEST(FlatLayouts, IndexHelpers) {
    // Default-constructed wrapper, enough for the index helpers and conversions.
    const DrelWrapper w;
    // Row-major: 2 * 5 + 3 = 13.
    EXPECT_EQ(w.getIndexOf2dArrayInRowMajor(2, 3, 5), 13);
    EXPECT_EQ(w.getIndexOf2dArrayInRowMajor(0, 4, 5), 4);
    // Read as (i, j, k, d1, d2) with index i d1 d2 + j d2 + k: 1 * 4 * 5 + 2 * 5 + 3 = 33.
    EXPECT_EQ(w.index_3d_row_major(1, 2, 3, 4, 5), 33);
    EXPECT_EQ(w.index_3d_row_major(0, 0, 4, 4, 5), 4);
}

TEST(FlatLayouts, RowMajorConversions) {
    const DrelWrapper w;
    double a[6] = {1, 2, 3, 4, 5, 6};
    int b[6] = {1, 2, 3, 4, 5, 6};
    // The same six values fill a 2 x 3 and a 3 x 2 matrix row after row, so the shape passed
    // decides the layout.
    EXPECT_EQ(w.row_major_to_matrixXd(a, 2, 3), (MatrixXd(2, 3) << 1, 2, 3, 4, 5, 6).finished());
    EXPECT_EQ(w.row_major_to_matrixXd(a, 3, 2), (MatrixXd(3, 2) << 1, 2, 3, 4, 5, 6).finished());
    EXPECT_EQ(w.row_major_to_matrixXi(b, 2, 3), (MatrixXi(2, 3) << 1, 2, 3, 4, 5, 6).finished());

    // numVars = 3, so only the first three elements of each six-element array are copied, as a
    // column.
    auto w3 = makeWrapper(3, 0, 1, 1);
    EXPECT_EQ(w3->copyArrayToEigenMatrix(a), (MatrixXd(3, 1) << 1, 2, 3).finished());
    EXPECT_EQ(w3->copyArrayToEigenMatrix(b), (MatrixXi(3, 1) << 1, 2, 3).finished());
}

// Upper triangle row by row; V(i, j) = 10 i + j is not symmetric, which shows
// that only elements with i <= j are read.
TEST(FlatLayouts, CovariancePacking) {
    const DrelWrapper w;
    for (const int n : {1, 3, 4}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const int numParams = n * (n + 1) / 2;
        // Two samples whose values encode sample, row and column as 100 s + 10 i + j, so any
        // misplaced element is recognisable.
        drel::VectorMatD source;
        for (int s = 0; s < 2; ++s) {
            MatrixXd v(n, n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) v(i, j) = 100.0 * s + 10.0 * i + j;
            source.push_back(v);
        }
        // Room for three samples while only two are given, so the third sample's block must stay
        // unwritten.
        std::vector<double> target(3 * numParams, kSentinel);
        w.copyCovarianceParamsIntoArray(source, target.data());
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < n; ++i)
                for (int j = i; j < n; ++j)
                    EXPECT_EQ(target[s * numParams + packedIndex(i, j, n)], 100.0 * s + 10.0 * i + j);
        expectTail(target, 2 * numParams, "covariance");
        if (n == 3) {
            // The first sample of the 3 x 3 case in full: rows 0, 1 and 2 of the upper triangle
            // give 0 1 2 | 11 12 | 22.
            const std::vector<double> first(target.begin(), target.begin() + 6);
            EXPECT_EQ(first, (std::vector<double>{0, 1, 2, 11, 12, 22}));
        }
        // Four variables give 4 * 5 / 2 = 10 packed parameters per sample.
        if (n == 4) EXPECT_EQ(numParams, 10);
    }
    std::vector<double> untouched(4, kSentinel);
    // An empty list of samples writes nothing.
    w.copyCovarianceParamsIntoArray({}, untouched.data());
    expectTail(untouched, 0, "covariance");
}

TEST(FlatLayouts, MeanCopyAndItsDimensionCheck) {
    // burnIn 1 and chainLength 4 give 4 - 1 = 3 kept samples of 2 values, so 6 elements are
    // written and 2 stay unwritten.
    auto w = makeWrapper(2, 1, 4, 1);  // 3 kept samples
    const drel::VectorVecD good = {(VectorXd(2) << 1, 2).finished(), (VectorXd(2) << 3, 4).finished(),
                                   (VectorXd(2) << 5, 6).finished()};
    std::vector<double> target(8, kSentinel);
    w->copyMuParamsIntoArray(good, target.data());
    EXPECT_EQ(std::vector<double>(target.begin(), target.begin() + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    expectTail(target, 6, "mean");

    // Two vectors where three samples are kept: the count does not match.
    const drel::VectorVecD tooFew(good.begin(), good.begin() + 2);
    // Three vectors as expected, but of length 3 where the wrapper has 2 variables.
    const drel::VectorVecD tooLong(3, VectorXd::Zero(3));
    // Each mismatch prints the message, throws std::invalid_argument and writes nothing, not even
    // a partial prefix.
    for (const drel::VectorVecD* bad : {&tooFew, &tooLong}) {
        std::vector<double> t(8, kSentinel);
        const Outcome o = drel_test::run([&] { w->copyMuParamsIntoArray(*bad, t.data()); });
        EXPECT_EQ(o.thrown, Thrown::InvalidArgument) << drel_test::name(o.thrown);
        EXPECT_EQ(o.out, "Problem in wrapper. Dimensions do not match target array. Exiting..\n");
        expectTail(t, 0, "mean");
    }

    // burnIn equal to chainLength keeps no samples, so an empty list is the matching input and
    // nothing is written.
    auto none = makeWrapper(2, 5, 5, 1);  // nothing kept
    std::vector<double> t(2, kSentinel);
    none->copyMuParamsIntoArray({}, t.data());
    expectTail(t, 0, "mean");
}

// ---------------------------------------------------------------------------
// Parameter sampling: on fully observed data the chain is fixed by the seed,
// so the buffers must hold exactly the kept samples of a sampler run alone.

TEST(SampleParams, BuffersHoldTheKeptSamplesInRowMajorOrder) {
    // keep = chainLength - burnIn = 10; numParams for three variables is 6, which the packed
    // offsets below use.
    const int n = 3, burnIn = 4, chainLength = 14, keep = 10, seed = 99;
    auto w = makeWrapper(n, burnIn, chainLength, seed);
    std::unique_ptr<DrelG> ref;
    // A sampler built with the same arguments as the wrapper; run absorbs its output.
    drel_test::run([&] { ref = std::make_unique<DrelG>(n, burnIn, chainLength, seed); });
    std::vector<double> previous;
    // The wrapper and the reference are both reused for the second data set, so that data set must
    // match too after each has already sampled once.
    for (const std::uint32_t dataSeed : {1u, 2u}) {
        SCOPED_TRACE("data set " + std::to_string(dataSeed));
        const MatrixXd data = randomData(n, 12, dataSeed);
        const Fit f = sampleObserved(*w, data, keep);
        drel_test::run([&] {
            ref->sample(data, MatrixXi::Constant(n, 12, DrelG::OBSERVED), MatrixXd::Zero(n, 1), MatrixXd::Zero(n, 1));
        });
        ASSERT_EQ(ref->getMu().size(), static_cast<size_t>(keep));
        for (int s = 0; s < keep; ++s)
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(f.mu[s * n + i], ref->getMu()[s](i)) << "sample " << s;
                for (int j = i; j < n; ++j)
                    EXPECT_EQ(f.cov[s * 6 + packedIndex(i, j, n)], ref->getV()[s](i, j)) << "sample " << s;
            }
        expectTail(f.mu, keep * n, "mean");
        expectTail(f.cov, keep * 6, "covariance");
        // A different data set must give different kept means; the first pass compares against an
        // empty vector.
        EXPECT_NE(f.mu, previous);
        previous = f.mu;
    }
}

// ---------------------------------------------------------------------------
// Forecasts: chainLength - 2 burnIn rows of numVars values; observed
// predictors come back exactly, censored ones stay on their side, the missing
// variable varies.

TEST(Forecast, ShapesAndPredictorRows) {
    // burnIn 100 and chainLength 1100: 1000 kept samples and 1100 - 200 = 900 forecast rows.
    const int n = 3, numForecasts = 900;
    auto w = makeWrapper(n, 100, 1100, 5);
    sampleObserved(*w, randomData(n, 20, 6), 1000);

    struct Case {
        int flag;
        double threshold;
    };
    // The censored predictor's value 1.0 lies on the wrong side of both thresholds (above 0.6,
    // below 1.4), so the side checks show the value is drawn on the censored side rather than
    // copied.
    for (const Case c : {Case{DrelG::LEFTCENSORED, 0.6}, Case{DrelG::RIGHTCENSORED, 1.4}}) {
        SCOPED_TRACE(c.flag == DrelG::LEFTCENSORED ? "left-censored predictor" : "right-censored predictor");
        double predictors[n] = {0.3, 1.0, kNaN};
        int flags[n] = {DrelG::OBSERVED, c.flag, DrelG::MISSING};
        double left[n] = {kNaN, c.threshold, kNaN};
        double right[n] = {kNaN, c.threshold, kNaN};
        std::vector<double> forecasts((numForecasts + 1) * n, kSentinel);
        const Outcome o = drel_test::run([&] { w->forecast(predictors, flags, left, right, forecasts.data()); });
        ASSERT_EQ(o.thrown, Thrown::Nothing) << o.what;
        std::set<double> missing;
        for (int s = 0; s < numForecasts; ++s) {
            // The observed predictor comes back exactly in every row.
            EXPECT_EQ(forecasts[s * n + 0], 0.3) << "row " << s;
            if (c.flag == DrelG::LEFTCENSORED)
                EXPECT_LE(forecasts[s * n + 1], c.threshold) << "row " << s;
            else
                EXPECT_GE(forecasts[s * n + 1], c.threshold) << "row " << s;
            EXPECT_TRUE(std::isfinite(forecasts[s * n + 2])) << "row " << s;
            missing.insert(forecasts[s * n + 2]);
        }
        // Over 800 distinct values among 900 rows shows the missing variable is drawn anew in each
        // row.
        EXPECT_GT(missing.size(), 800u);
        expectTail(forecasts, numForecasts * n, "forecast");
    }
}

TEST(Forecast, FitAndForecastInOneCall) {
    // keep = 25 - 5 = 20 and numForecasts = 25 - 2 * 5 = 15.
    const int n = 2, keep = 20, numForecasts = 15, seed = 12;
    const MatrixXd data = randomData(n, 15, 3);
    // A second wrapper with the same seed only fits, giving the buffers the combined call must
    // reproduce element for element, unwritten tail included.
    auto separate = makeWrapper(n, 5, 25, seed);
    const Fit expected = sampleObserved(*separate, data, keep);

    auto w = makeWrapper(n, 5, 25, seed);
    std::vector<double> obs = rowMajor(data);
    std::vector<int> cm(obs.size(), DrelG::OBSERVED);
    double predictors[n] = {2.5, kNaN};
    int flags[n] = {DrelG::OBSERVED, DrelG::MISSING};
    double left[n] = {0.0, 0.0}, right[n] = {0.0, 0.0};
    // 3 is the packed size for two variables.
    std::vector<double> mu((keep + 1) * n, kSentinel), cov((keep + 1) * 3, kSentinel),
        forecasts((numForecasts + 1) * n, kSentinel);
    const Outcome o = drel_test::run([&] {
        w->sampleParamsAndForecast(obs.data(), cm.data(), 15, predictors, flags, left, right, mu.data(), cov.data(),
                                   forecasts.data());
    });
    ASSERT_EQ(o.thrown, Thrown::Nothing) << o.what;
    EXPECT_EQ(mu, expected.mu);
    EXPECT_EQ(cov, expected.cov);
    for (int s = 0; s < numForecasts; ++s) {
        EXPECT_EQ(forecasts[s * n], 2.5);
        EXPECT_TRUE(std::isfinite(forecasts[s * n + 1]));
    }
    expectTail(forecasts, numForecasts * n, "forecast");

    // A case the forecast would refuse is refused before the fit: the kept
    // samples (seen through climatology) and the buffers stay as they were.
    std::vector<double> climBefore(numForecasts * n), climAfter(numForecasts * n);
    // Climatology depends only on the kept samples and a fixed seed, so comparing it before and
    // after shows whether the kept samples changed.
    w->genClimatology(climBefore.data());
    // 5 is refused as a flag.
    int badFlags[n] = {DrelG::OBSERVED, 5};
    std::vector<double> mu2(mu.size(), kSentinel), cov2(cov.size(), kSentinel), f2(forecasts.size(), kSentinel);
    // Different data: had the fit run before the refusal, the kept samples and so the climatology
    // would have changed.
    std::vector<double> otherObs = rowMajor(randomData(n, 15, 4));
    const Outcome refused = drel_test::run([&] {
        w->sampleParamsAndForecast(otherObs.data(), cm.data(), 15, predictors, badFlags, left, right, mu2.data(),
                                   cov2.data(), f2.data());
    });
    EXPECT_EQ(refused.thrown, Thrown::InvalidArgument) << drel_test::name(refused.thrown);
    EXPECT_EQ(refused.out, "Illegal input data flag. Exiting...\n");
    expectTail(mu2, 0, "mean");
    expectTail(cov2, 0, "covariance");
    expectTail(f2, 0, "forecast");
    w->genClimatology(climAfter.data());
    EXPECT_EQ(climAfter, climBefore);
}

// A seeded forecast draws from a source of its own: it equals the forecast of
// a new model of that seed (with a seeded visiting order) holding the same
// kept samples, whatever the model drew before, and leaves the model's own
// stream where it was. The case has two unobserved variables, so the
// visiting order matters.
TEST(Forecast, ASeededForecastIsThatOfANewModelOfTheSeedAndLeavesTheOwnStreamAlone) {
    // numForecasts = 45 - 2 * 5 = 35.
    const int n = 3, burnIn = 5, chainLength = 45, numForecasts = chainLength - 2 * burnIn, seed = 99;
    const auto quiet = drel::ConsoleSink::silent();
    // Two identical wrappers of seed 5; the twin never makes a seeded forecast and shows where the
    // model's own stream should be.
    DrelWrapper model(n, burnIn, chainLength, 5, true, quiet), twin(n, burnIn, chainLength, 5, true, quiet);
    const MatrixXd data = randomData(n, 20, 6);
    // chainLength - burnIn = 40 kept samples.
    const Fit fit = sampleObserved(model, data, chainLength - burnIn);
    sampleObserved(twin, data, chainLength - burnIn);

    double predictors[n] = {0.3, 1.0, kNaN};
    int flags[n] = {DrelG::OBSERVED, DrelG::LEFTCENSORED, DrelG::MISSING};
    double left[n] = {kNaN, 1.2, kNaN}, right[n] = {kNaN, kNaN, kNaN};
    using Draws = std::vector<double>;
    const auto forecast = [&](DrelWrapper& w) {
        Draws out(numForecasts * n, kSentinel);
        w.forecast(predictors, flags, left, right, out.data());
        return out;
    };
    const auto seeded = [&](DrelWrapper& w) {
        Draws out(numForecasts * n, kSentinel);
        w.forecastSeeded(seed, predictors, flags, left, right, out.data());
        return out;
    };

    // A new model of the forecast seed, loaded with the model's kept samples; its plain forecast
    // is what every seeded forecast of that seed must equal.
    DrelWrapper fresh(n, burnIn, chainLength, seed, true, quiet);
    fresh.setSamples(fit.mu.data(), fit.cov.data());
    const Draws expected = forecast(fresh);

    const Draws first = forecast(model);
    const Draws seededFirst = seeded(model);
    const Draws second = forecast(model);
    const Draws seededAgain = seeded(model);
    EXPECT_EQ(seededFirst, expected);
    EXPECT_EQ(seededAgain, expected);
    // Consecutive plain forecasts differ because the model's stream advances between them.
    EXPECT_NE(first, second);
    // The twin, which never drew a seeded forecast, continues its stream alike.
    EXPECT_EQ(forecast(twin), first);
    EXPECT_EQ(forecast(twin), second);
    EXPECT_EQ(forecast(twin), forecast(model));
    // A seeded call that throws (on a refused case) gives the model its own source back as well.
    int badFlags[n] = {DrelG::OBSERVED, 5, DrelG::MISSING};
    Draws unused(numForecasts * n);
    // The refused seeded call throws before or after swapping sources; either way the next check
    // shows the model's own stream is back and unadvanced.
    EXPECT_THROW(model.forecastSeeded(seed, predictors, badFlags, left, right, unused.data()), std::invalid_argument);
    EXPECT_EQ(forecast(twin), forecast(model));
}

// ---------------------------------------------------------------------------
// Climatology: one multivariate normal draw from each of the first
// chainLength - 2 burnIn kept samples, from a generator seeded with 5 afresh
// on every call.

TEST(Climatology, RepeatsAndUsesTheFirstKeptSamples) {
    // burnIn 3 and chainLength 13: 10 kept samples and 13 - 6 = 7 climatology draws.
    const int n = 2, keep = 10, numDraws = 7;
    auto w = makeWrapper(n, 3, 13, 21);
    const Fit f = sampleObserved(*w, randomData(n, 12, 7), keep);
    const Kept kept = unpack(f.mu, f.cov, keep, n);

    std::vector<double> first((numDraws + 1) * n, kSentinel), second((numDraws + 1) * n, kSentinel);
    // Two calls give the same draws because each one restarts its generator from seed 5.
    w->genClimatology(first.data());
    w->genClimatology(second.data());
    EXPECT_EQ(first, second);
    expectTail(first, numDraws * n, "climatology");

    // Default-constructed, so seeded with 5; draw s comes from kept sample s, in order.
    drel::DistributionFactory seedFive;
    for (int s = 0; s < numDraws; ++s) {
        const VectorXd draw = seedFive.randMultivariateNormal(kept.mu[s], kept.v[s]);
        for (int i = 0; i < n; ++i) EXPECT_EQ(first[s * n + i], draw(i)) << "draw " << s;
    }
}

// Same fit as the previous test; only the climatology seed changes.
TEST(Climatology, ASeedReplacesTheFixedOne) {
    const int n = 2, keep = 10, numDraws = 7, seed = 31;
    auto w = makeWrapper(n, 3, 13, 21);
    const Fit f = sampleObserved(*w, randomData(n, 12, 7), keep);
    const Kept kept = unpack(f.mu, f.cov, keep, n);

    std::vector<double> seeded(numDraws * n), unseeded(numDraws * n);
    // Seed 31 replaces 5, so the draws differ from the unseeded call and match a factory of seed
    // 31.
    w->genClimatology(seeded.data(), seed);
    w->genClimatology(unseeded.data());
    EXPECT_NE(seeded, unseeded);
    drel::DistributionFactory ofTheSeed(seed);
    for (int s = 0; s < numDraws; ++s) {
        const VectorXd draw = ofTheSeed.randMultivariateNormal(kept.mu[s], kept.v[s]);
        for (int i = 0; i < n; ++i) EXPECT_EQ(seeded[s * n + i], draw(i)) << "draw " << s;
    }
}

// chainLength 10 equals twice burnIn 5, so there are 10 - 10 = 0 forecast and climatology rows,
// though 5 samples are kept.
TEST(Climatology, ChainOfTwiceTheBurnInProducesNoSamples) {
    const int n = 2;
    auto w = makeWrapper(n, 5, 10, 4);
    sampleObserved(*w, randomData(n, 10, 2), 5);

    double predictors[n] = {1.0, kNaN};
    int flags[n] = {DrelG::OBSERVED, DrelG::MISSING};
    double thresholds[n] = {0.0, 0.0};
    std::vector<double> forecasts(4, kSentinel), clim(4, kSentinel);
    // Any exception is absorbed; only the untouched buffers matter here.
    drel_test::run([&] { w->forecast(predictors, flags, thresholds, thresholds, forecasts.data()); });
    w->genClimatology(clim.data());
    expectTail(forecasts, 0, "forecast");
    expectTail(clim, 0, "climatology");

    std::vector<double> obs = rowMajor(randomData(n, 3, 5));
    int densityFlags[n] = {DrelG::OBSERVED, DrelG::OBSERVED};
    std::vector<double> logDensities(3, kSentinel);
    // Averaging runs over kept samples burnIn .. keep - 1, here 5 .. 4, which is empty, and every
    // case gets NaN.
    w->calcDensitiesOnePredictand(obs.data(), densityFlags, 3, thresholds, thresholds, 1, logDensities.data());
    for (const double d : logDensities) EXPECT_TRUE(std::isnan(d)) << d;
}

// ---------------------------------------------------------------------------
// Log predictive densities of variable 1 given variable 0: for kept sample j
// the conditional normal has mean mu1 + s10/s00 (x0 - mu0) and variance
// s11 - s10^2/s00; the result is the log of the mean contribution over
// kept samples burnIn .. keep - 1.

class DensityFixture : public testing::Test {
protected:
    // keep = 25 - 5 = 20, so densities average over the 15 kept samples 5 .. 19.
    static constexpr int n = 2, burnIn = 5, keep = 20, numCases = 6;
    void SetUp() override {
        w = makeWrapper(n, burnIn, 25, 31);
        const Fit f = sampleObserved(*w, randomData(n, 15, 8), keep);
        kept = unpack(f.mu, f.cov, keep, n);
        // A 2 x 6 matrix: column c holds predictor and predictand of case c.
        cases = randomData(n, numCases, 9);
    }
    // Predictor 0 is always observed, and the predictand at position 1 takes the given flag, with
    // the same threshold passed as both left and right.
    std::vector<double> logDensities(int flag, double threshold) {
        std::vector<double> obs = rowMajor(cases);
        int flags[n] = {DrelG::OBSERVED, flag};
        double left[n] = {kNaN, threshold}, right[n] = {kNaN, threshold};
        std::vector<double> out(numCases, kSentinel);
        w->calcDensitiesOnePredictand(obs.data(), flags, numCases, left, right, 1, out.data());
        return out;
    }
    std::unique_ptr<DrelWrapper> w;
    Kept kept;
    MatrixXd cases;
};

class Densities : public DensityFixture, public testing::WithParamInterface<int> {};

TEST_P(Densities, AgreeWithTheBivariateClosedForm) {
    const int flag = GetParam();
    const double threshold = 2.4;
    const std::vector<double> got = logDensities(flag, threshold);
    for (int c = 0; c < numCases; ++c) {
        double sum = 0.0;
        for (int j = burnIn; j < keep; ++j) {
            const MatrixXd& s = kept.v[j];
            const VectorXd& mu = kept.mu[j];
            // Conditional mean of variable 1 given x0 under kept sample j.
            const double mean = mu(1) + s(1, 0) / s(0, 0) * (cases(0, c) - mu(0));
            const double sd = std::sqrt(s(1, 1) - s(1, 0) * s(1, 0) / s(0, 0));
            // Left-censored adds P(Y <= t) = Phi((t - mean) / sd), right-censored P(Y >= t) =
            // Phi((mean - t) / sd), observed the normal density phi(z) / sd.
            if (flag == DrelG::LEFTCENSORED)
                sum += drel_test::phi((threshold - mean) / sd);
            else if (flag == DrelG::RIGHTCENSORED)
                sum += drel_test::phi((mean - threshold) / sd);
            else
                sum += drel_test::phiDensity((cases(1, c) - mean) / sd) / sd;
        }
        // Log of the mean over keep - burnIn = 15 samples.
        EXPECT_NEAR(got[c], std::log(sum / (keep - burnIn)), 1e-10) << "case " << c;
    }
}

// The name generator gives each flag a readable test name instead of an index.
INSTANTIATE_TEST_SUITE_P(PredictandFlags, Densities,
                         testing::Values(DrelG::OBSERVED, DrelG::LEFTCENSORED, DrelG::RIGHTCENSORED),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param == DrelG::OBSERVED       ? "Observed"
                                                : info.param == DrelG::LEFTCENSORED ? "LeftCensored"
                                                                                    : "RightCensored");
                         });

TEST_F(DensityFixture, AFarThresholdScoresNearZeroBelowAndVeryNegativeAbove) {
    // A threshold of 20 lies far above the data, so P(Y <= 20) is almost 1 and its log almost 0.
    for (const double d : logDensities(DrelG::LEFTCENSORED, 20.0)) EXPECT_GT(d, -1e-12);
    // P(Y >= 20) is tiny for the same reason, so its log falls well below -25.
    for (const double d : logDensities(DrelG::RIGHTCENSORED, 20.0)) EXPECT_LT(d, -25.0) << d;
}

TEST_F(DensityFixture, RefusesMissingFlagsAndPositionsOutsideTheVariables) {
    std::vector<double> obs = rowMajor(cases);
    double thresholds[n] = {0.0, 0.0};
    struct Case {
        int flag0, flag1, pos;
        Thrown thrown;
    };
    // A missing flag on either variable throws std::invalid_argument; positions -1 and 2 lie
    // outside variables 0 .. 1 and throw std::out_of_range.
    for (const Case c : {Case{DrelG::OBSERVED, DrelG::MISSING, 0, Thrown::InvalidArgument},
                         Case{DrelG::MISSING, DrelG::OBSERVED, 0, Thrown::InvalidArgument},
                         Case{DrelG::OBSERVED, DrelG::OBSERVED, -1, Thrown::OutOfRange},
                         Case{DrelG::OBSERVED, DrelG::OBSERVED, 2, Thrown::OutOfRange}}) {
        SCOPED_TRACE("flags " + std::to_string(c.flag0) + "," + std::to_string(c.flag1) + ", pos " +
                     std::to_string(c.pos));
        int flags[n] = {c.flag0, c.flag1};
        std::vector<double> out(numCases, kSentinel);
        const Outcome o = drel_test::run([&] {
            w->calcDensitiesOnePredictand(obs.data(), flags, numCases, thresholds, thresholds, c.pos, out.data());
        });
        EXPECT_EQ(o.thrown, c.thrown) << drel_test::name(o.thrown);
        if (c.thrown == Thrown::InvalidArgument) {
            // The message is both printed, with a newline, and carried by the exception.
            EXPECT_EQ(o.out, "Densities for cases with missing predictors is not implemented yet. Exiting.\n");
            EXPECT_EQ(o.what, "Densities for cases with missing predictors is not implemented yet. Exiting.");
        }
        // No refusal writes any log density.
        expectTail(out, 0, "log density");
    }
}

}  // namespace
