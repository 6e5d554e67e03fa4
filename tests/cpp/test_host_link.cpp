// What the core tells its host and takes from it: console lines through a
// sink, progress reports of the long operations, stops asked for by the
// host (after which the kept samples are as they were), and the settings
// the constructor refuses by name.

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "ConsoleOutput.h"
#include "DistributionFactory.h"
#include "DrelG.h"
#include "DrelWrapper.h"
#include "WorkMonitor.h"
#include "test_support.h"

namespace {

using drel::ConsoleSink;
using drel::DrelG;
using drel::DrelWrapper;
using drel::ProgressReport;
using drel_test::Outcome;
using drel_test::Thrown;
using Eigen::MatrixXd;

// A sink that keeps every line, and refuses them once `refuse` is set.
struct LineRecorder {
    // Each accepted line, built from exactly `size` characters of the pointer the sink passes, so
    // the text needs no terminating null.
    std::vector<std::string> lines;
    bool refuse = false;

    // Static so that its address fits the function pointer that ConsoleSink holds; `context`
    // carries the recorder back. Returning false refuses the line, and the ConsoleLines test
    // expects the construction to throw WorkStopped then.
    static bool write(void* context, const char* line, std::size_t size) {
        auto* self = static_cast<LineRecorder*>(context);
        if (self->refuse) return false;
        self->lines.emplace_back(line, size);
        return true;
    }
    // The sink holds `this`, so the recorder must outlive every use of the sink.
    ConsoleSink sink() { return ConsoleSink{write, this}; }
};

// A host that keeps every report and says stop once `done` passes `stopAfter`.
struct ReportRecorder {
    std::vector<std::pair<long long, long long>> reports;
    long long stopAfter = std::numeric_limits<long long>::max();

    // Records the report before deciding, so the report that asks for the stop is kept too. It
    // returns true while `done` <= `stopAfter`: with stopAfter 0 the first report (done 1) stops
    // the work, and with the default maximum it never does.
    static bool report(void* context, long long done, long long total) {
        auto* self = static_cast<ReportRecorder*>(context);
        self->reports.emplace_back(done, total);
        return done <= self->stopAfter;
    }
    ProgressReport host() { return ProgressReport{report, this}; }
};

// A two-variable model with a flat-buffer data set of T all-observed periods,
// built with the given console sink.
struct Model {
    static constexpr int n = 2, T = 30;
    // keep = chainLength - burnIn. mu holds n values and cov three values for each kept sample,
    // and forecasts holds (keep - burnIn) * n. For example, Model(100, 20000) gives keep 19900 and
    // forecasts of 19800 * 2 entries.
    Model(int burnIn, int chainLength, const ConsoleSink& console)
        : burnIn(burnIn), keep(chainLength - burnIn), obs(n * T), cm(n * T, DrelG::OBSERVED),
          mu(keep * n), cov(keep * 3), forecasts((keep - burnIn) * n) {
        const MatrixXd data = drel_test::randomData(n, T, 3);
        // Variable-major layout: entry (i, t) sits at i * T + t, so variable 1 in period 0 is at
        // index 30.
        for (int i = 0; i < n; ++i)
            for (int t = 0; t < T; ++t) obs[i * T + t] = data(i, t);
        // The console sink is passed here, so the settings lines are written during this
        // construction.
        wrapper = std::make_unique<DrelWrapper>(n, burnIn, chainLength, 7, true, console);
    }
    // The all-zero `open` array is passed for both of its array arguments, as in the other calls
    // below.
    void sample() { wrapper->sampleParams(obs.data(), cm.data(), T, open, open, mu.data(), cov.data()); }
    void sampleAndForecast() {
        wrapper->sampleParamsAndForecast(obs.data(), cm.data(), T, predictors, predictorFlags, open, open, mu.data(),
                                         cov.data(), forecasts.data());
    }
    void forecast() { wrapper->forecast(predictors, predictorFlags, open, open, forecasts.data()); }
    std::vector<double> densities() {
        // Filled with -9999.0 first. If the call throws, the function never returns, and the
        // caller's variable keeps whatever it held before.
        std::vector<double> out(T, -9999.0);
        int flags[n] = {DrelG::OBSERVED, DrelG::OBSERVED};
        wrapper->calcDensitiesOnePredictand(obs.data(), flags, T, open, open, 1, out.data());
        return out;
    }
    // Copies the samples into fresh buffers, so the comparisons read what the wrapper keeps and
    // not the Model's mu and cov, which a stopped call may have written.
    std::pair<std::vector<double>, std::vector<double>> kept() const {
        std::vector<double> m(keep * n), c(keep * 3);
        wrapper->getSamples(m.data(), c.data());
        return {m, c};
    }

    int burnIn, keep;
    std::vector<double> obs;
    std::vector<int> cm;
    std::vector<double> mu, cov, forecasts;
    // Forecasts condition on variable 0 at 0.5, with variable 1 flagged missing.
    double predictors[n] = {0.5, 0.0};
    int predictorFlags[n] = {DrelG::OBSERVED, DrelG::MISSING};
    double open[n] = {0.0, 0.0};
    // A pointer, so that the wrapper can be built in the constructor body after obs has been
    // filled.
    std::unique_ptr<DrelWrapper> wrapper;
};

// ---------------------------------------------------------------------------
// Console lines.

TEST(ConsoleLines, GoWholeToTheSinkAndNotToStandardOutput) {
    LineRecorder recorder;
    // Capture starts before construction because the constructor writes the settings lines. The
    // inner block also destroys m before the capture is read.
    testing::internal::CaptureStdout();
    {
        Model m(10, 40, recorder.sink());
        m.sample();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"\tThe number of variables is 2",
                                                        "\tThe length of the Markov chain is 40",
                                                        "\tSampling using 30 time periods"}));
}

TEST(ConsoleLines, TheSilentSinkPrintsNothingAndTheDefaultPrintsToStandardOutput) {
    const Outcome silent = drel_test::run([] { DrelG(2, 1, 5, 1, ConsoleSink::silent()); });
    EXPECT_EQ(silent.out, "");
    const Outcome loud = drel_test::run([] { DrelG(2, 1, 5, 1); });
    EXPECT_EQ(loud.out, "\tThe number of variables is 2\n\tThe length of the Markov chain is 5\n");
}

TEST(ConsoleLines, WishartRetryLinesGoToTheFactorysSink) {
    LineRecorder recorder;
    drel::DistributionFactory factory(9);
    factory.setConsole(recorder.sink());
    MatrixXd scale(2, 2);
    // The NaN makes the scale matrix unusable. The expected result is ten sink lines, the first a
    // retry and the tenth the giving-up line, then a RuntimeError, with nothing written to
    // standard output.
    scale << 1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.0;
    const Outcome o = drel_test::run([&] { factory.randWishart(scale, 3); });
    EXPECT_EQ(o.thrown, Thrown::RuntimeError);
    EXPECT_EQ(o.out, "");
    ASSERT_EQ(recorder.lines.size(), 10u);
    EXPECT_EQ(recorder.lines[0], "V not positive definite - retrying attempt #1");
    EXPECT_EQ(recorder.lines[9], "could not find a positive definite V. Exiting");
}

TEST(ConsoleLines, ASinkThatRefusesALineStopsTheWork) {
    LineRecorder recorder;
    recorder.refuse = true;
    // The refused line is the first settings line that the constructor writes, so the construction
    // itself throws.
    EXPECT_THROW(DrelG(2, 1, 5, 1, recorder.sink()), drel::WorkStopped);
}

// ---------------------------------------------------------------------------
// Progress reports: increasing counts of units done, the last one with every
// unit done. How many come before it depends on the speed of the machine.

void expectReportsUpTo(const ReportRecorder& recorder, long long total) {
    ASSERT_FALSE(recorder.reports.empty());
    // Starting at 0 makes the first report need done >= 1. The counts must rise strictly and end
    // exactly at the total.
    long long previous = 0;
    for (const auto& [done, all] : recorder.reports) {
        EXPECT_EQ(all, total);
        EXPECT_GT(done, previous);
        previous = done;
    }
    EXPECT_EQ(recorder.reports.back().first, total);
}

TEST(Progress, EachLongOperationReportsItsUnitsUpToTheTotal) {
    // Totals traced from (burnIn 100, chain 20000, keep 19900): sampling reports the chain length
    // 20000, and forecasting reports keep 19900. Sampling and forecasting together count on
    // continuously to 39900. Densities report keep - burnIn = 19800.
    Model m(100, 20000, ConsoleSink::silent());
    struct Operation {
        const char* name;
        std::function<void()> run;
        long long total;
    };
    const std::vector<Operation> operations = {
        {"sampleParams", [&] { m.sample(); }, 20000},
        {"sampleParamsAndForecast", [&] { m.sampleAndForecast(); }, 20000 + 19900},
        {"forecast", [&] { m.forecast(); }, 19900},
        {"calcDensitiesOnePredictand", [&] { m.densities(); }, 19800},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        ReportRecorder recorder;
        // The same Model runs every operation; each one gets a fresh recorder that replaces the
        // previous host.
        m.wrapper->setProgressReport(recorder.host());
        op.run();
        expectReportsUpTo(recorder, op.total);
    }
}

TEST(Progress, NoHostNoReports) {
    // With an empty ProgressReport the monitor still counts its steps.
    drel::WorkMonitor monitor(ProgressReport(), 3);
    for (int i = 0; i < 3; ++i) monitor.step();
    monitor.finish();
    EXPECT_EQ(monitor.done(), 3);
}

// ---------------------------------------------------------------------------
// Stops: the operation throws WorkStopped, and the model keeps the samples
// of its previous fit.

TEST(Stop, LeavesTheKeptSamplesOfThePreviousFit) {
    Model m(50, 3000, ConsoleSink::silent());
    m.sample();
    const auto before = m.kept();
    struct Case {
        const char* name;
        std::function<void()> run;
        long long stopAfter;
    };
    // With a chain of 3000, stopAfter 2999 stops sampling at its last report (done 3000). In the
    // combined run, stopAfter 3000 lets all 3000 sampling reports pass, and the first forecast
    // report (3001) stops the work.
    const std::vector<Case> cases = {
        {"sampleParams at once", [&] { m.sample(); }, 0},
        {"sampleParams at its last report", [&] { m.sample(); }, 2999},
        {"sampleParamsAndForecast in the forecast", [&] { m.sampleAndForecast(); }, 3000},
        {"forecast", [&] { m.forecast(); }, 0},
        {"calcDensitiesOnePredictand", [&] { m.densities(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportRecorder recorder;
        recorder.stopAfter = c.stopAfter;
        m.wrapper->setProgressReport(recorder.host());
        EXPECT_THROW(c.run(), drel::WorkStopped);
        // The kept samples are unchanged even when the stop came after sampling had finished.
        EXPECT_EQ(m.kept(), before);
    }
    // Removing the host lets the next fit complete. The changed samples show that the equality
    // checks above are not trivially true.
    m.wrapper->setProgressReport(ProgressReport());
    m.sample();
    EXPECT_NE(m.kept(), before);
}

TEST(Stop, DensitiesWriteNothingWhenStopped) {
    Model m(5, 200, ConsoleSink::silent());
    m.sample();
    ReportRecorder recorder;
    recorder.stopAfter = 0;
    m.wrapper->setProgressReport(recorder.host());
    std::vector<double> out;
    // The assignment never happens, so `out` stays empty.
    EXPECT_THROW(out = m.densities(), drel::WorkStopped);
    EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------------------
// Settings refused at construction, by the names of the arguments.

TEST(Settings, RefusedWithTheirNames) {
    struct Case {
        int numVars, burnIn, chainLength;
        Thrown thrown;
        std::string what;
    };
    // The minimum int is written as -2147483647 - 1 because the literal 2147483648 does not fit in
    // an int. A chain shorter than burn-in and a negative num_vars give LengthError, while a
    // negative burn-in gives InvalidArgument.
    const Case cases[] = {
        {3, 500, 400, Thrown::LengthError, "chain_length (400) is shorter than burn_in (500): no sample would be kept"},
        {3, 1, -2147483647 - 1, Thrown::LengthError,
         "chain_length (-2147483648) is shorter than burn_in (1): no sample would be kept"},
        {3, 0, -1, Thrown::LengthError, "chain_length (-1) is shorter than burn_in (0): no sample would be kept"},
        {-1, 0, 10, Thrown::LengthError, "num_vars must not be negative, got -1"},
        {3, -1, 10, Thrown::InvalidArgument, "The burn-in length must not be negative, got -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = drel_test::run([&] { DrelG(c.numVars, c.burnIn, c.chainLength, 1); });
        EXPECT_EQ(o.thrown, c.thrown) << drel_test::name(o.thrown);
        EXPECT_EQ(o.what, c.what);
        // The settings lines come first, as for every construction.
        EXPECT_EQ(o.out.rfind("\tThe number of variables is " + std::to_string(c.numVars) + "\n", 0), 0u);
    }
}

TEST(Settings, KeptSamplesBeyondTheMemoryAreRefusedWithTheirSize) {
    // 2**31 - 1 kept samples of one variable (inside the 32-bit index range)
    // need about 275 GB.
    if (static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE) > 250e9)
        GTEST_SKIP() << "the machine may have the memory";
    try {
        // 2147483647 - 0 kept samples of one variable; the refusal must come as bad_alloc with a
        // message giving the size.
        DrelG(1, 0, 2147483647, 1, ConsoleSink::silent());
        FAIL() << "constructed";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "The kept samples (chain_length - burn_in = 2147483647 samples of num_vars = 1 variables) need "
                      "275 GB, more than the ",
                      0),
                  0u)
            << e.what();
    }
}

}  // namespace
