#pragma once

#include <chrono>
#include <stdexcept>

namespace drel {

// Thrown when the host asks the core to stop: a pending interrupt, or an
// error the host met while it took a console line or a progress report.
// The host keeps the reason and raises it once the call has unwound.
class WorkStopped : public std::runtime_error {
public:
    WorkStopped() : std::runtime_error("Stopped by the host") {}
};

// The host's side of a long call: `report` receives the units of work done
// and the units in all, every few milliseconds of work and once at the end,
// and returns false to stop the work. With a null `report` nobody is told
// and nothing stops the work.
struct ProgressReport {
    using Report = bool (*)(void* context, long long done, long long total);

    Report report = nullptr;
    void* context = nullptr;
};

// Counts the units of one call (sweeps of a chain, samples of a forecast or
// of a density evaluation) and reports them to the host every
// kReportInterval of work. A unit takes from a fraction of a microsecond to
// milliseconds, so the clock is read only every m_stride units, the stride
// following the measured time per unit so that a reading falls about every
// kClockInterval.
class WorkMonitor {
public:
    static constexpr std::chrono::microseconds kReportInterval{5000};
    static constexpr std::chrono::microseconds kClockInterval{1000};

    WorkMonitor(const ProgressReport& host, long long total);

    // One more unit done; may throw WorkStopped.
    void step() {
        if (++m_done == m_nextReading) readClock();
    }
    // The final report, unless the last report already had every unit done;
    // may throw WorkStopped.
    void finish();

    long long done() const { return m_done; }

private:
    using Clock = std::chrono::steady_clock;

    void readClock();
    void report();

    ProgressReport m_host;
    long long m_total;
    long long m_done = 0;
    long long m_nextReading;  // never reached without a host
    long long m_stride = 1;
    long long m_doneAtReading = 0;
    long long m_reportedDone = -1;
    Clock::time_point m_lastReading;
    Clock::time_point m_lastReport;
};

}  // namespace drel
