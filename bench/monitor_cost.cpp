// What the progress and interrupt checks cost a chain: sampleParams at
// (n, T) = (4, 50), with 20% of the values of variables 0 and 1 missing, run
// alternately without a host (the monitor counts sweeps and never reads the
// clock) and with a host that takes every report (the monitor reads the
// clock every ~1 ms of work and reports every 5 ms), as the Python binding
// always has one.
//
// Usage: monitor_cost SWEEPS REPS
//   Prints the best CPU seconds of a call without and with the host, and the
//   reports the host received in its last call:
//   "without 0.5123 with 0.5131 reports 102".
//
// Build (from the source tree): g++ -O3 -march=native -ffp-contract=off
//   -std=c++17 -Isrc/drel -I/usr/include/eigen3 bench/monitor_cost.cpp
//   src/drel/*.cpp -o monitor_cost

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "DrelWrapper.h"

namespace {

constexpr int kVars = 4, kPeriods = 50;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

bool countReport(void* context, long long, long long) {
    ++*static_cast<long long*>(context);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: monitor_cost SWEEPS REPS\n");
        return 2;
    }
    const int sweeps = std::atoi(argv[1]), reps = std::atoi(argv[2]);

    // Variable i: mean i, unit variance, correlation 0.6 with variable i - 1.
    std::mt19937 rng(20240517);
    std::normal_distribution<double> normal;
    std::vector<double> obs(kVars * kPeriods);
    std::vector<int> flags(kVars * kPeriods, drel::DrelG::OBSERVED);
    for (int t = 0; t < kPeriods; ++t) {
        double previous = 0.0;
        for (int i = 0; i < kVars; ++i) {
            previous = i == 0 ? normal(rng) : 0.6 * previous + 0.8 * normal(rng);
            obs[i * kPeriods + t] = i + previous;
        }
    }
    for (int i = 0; i < 2; ++i) {
        std::vector<int> periods(kPeriods);
        for (int t = 0; t < kPeriods; ++t) periods[t] = t;
        std::shuffle(periods.begin(), periods.end(), rng);
        for (int k = 0; k < kPeriods / 5; ++k) flags[i * kPeriods + periods[k]] = drel::DrelG::MISSING;
    }
    std::vector<double> left(kVars, -1e10), right(kVars, 1e10);
    std::vector<double> mu(static_cast<size_t>(sweeps) * kVars), cov(static_cast<size_t>(sweeps) * 10);

    drel::DrelWrapper wrapper(kVars, 0, sweeps, 7, true, drel::ConsoleSink::silent());
    long long reports = 0;
    const drel::ProgressReport host{countReport, &reports};
    double without = std::numeric_limits<double>::infinity(), with = without;
    for (int r = 0; r < reps; ++r) {
        for (const bool watched : {false, true}) {
            wrapper.setProgressReport(watched ? host : drel::ProgressReport());
            reports = 0;
            const double start = cpuSeconds();
            wrapper.sampleParams(obs.data(), flags.data(), kPeriods, left.data(), right.data(), mu.data(),
                                 cov.data());
            const double seconds = cpuSeconds() - start;
            (watched ? with : without) = std::min(watched ? with : without, seconds);
        }
    }
    std::printf("without %.6f with %.6f reports %lld\n", without, with, reports);
    return 0;
}
