// The floor that one sweep of the sampler cannot beat: the time to draw its
// standard normal variates from std::mt19937 through
// std::normal_distribution<double>, the same generator and distribution the
// sampler's random source uses, with nothing else done per draw.
//
// Usage: floor N REPS
//   Draws N normals REPS times (after one untimed warm-up pass of N draws)
//   and prints the best repetition's nanoseconds per normal in CPU time of
//   the process and in wall time, e.g. "ns_per_normal 37.21 wall 37.30".
//   CPU time leaves out the time slices the machine gives to other jobs.
//
// Build: g++ -O2 -std=c++17 floor.cpp -o floor

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

namespace {

// Draws n normals into a sum so that the compiler cannot drop the draws; the
// sum is also printed, which keeps it observable.
double drawNormals(std::mt19937& rng, std::normal_distribution<double>& dist, long n) {
    double sum = 0.0;
    for (long i = 0; i < n; ++i)
        sum += dist(rng);
    return sum;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s N REPS\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[1]);
    const int reps = std::atoi(argv[2]);
    if (n <= 0 || reps <= 0) {
        std::fprintf(stderr, "N and REPS must be positive\n");
        return 2;
    }

    std::mt19937 rng(12345u);
    std::normal_distribution<double> dist(0.0, 1.0);

    double checksum = drawNormals(rng, dist, n);  // warm-up, untimed
    double bestCpu = std::numeric_limits<double>::infinity();
    double bestWall = std::numeric_limits<double>::infinity();
    for (int r = 0; r < reps; ++r) {
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        checksum += drawNormals(rng, dist, n);
        const auto stop = std::chrono::steady_clock::now();
        const double cpuNs = (cpuSeconds() - cpuStart) * 1e9;
        const double wallNs = std::chrono::duration<double, std::nano>(stop - start).count();
        if (cpuNs / static_cast<double>(n) < bestCpu)
            bestCpu = cpuNs / static_cast<double>(n);
        if (wallNs / static_cast<double>(n) < bestWall)
            bestWall = wallNs / static_cast<double>(n);
    }
    std::printf("ns_per_normal %.4f wall %.4f\n", bestCpu, bestWall);
    std::fprintf(stderr, "checksum %.6g\n", checksum);
    return 0;
}
