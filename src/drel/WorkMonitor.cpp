#include "WorkMonitor.h"

#include <algorithm>

namespace drel {

WorkMonitor::WorkMonitor(const ProgressReport& host, long long total)
    : m_host(host), m_total(total), m_nextReading(host.report ? 1 : -1) {
    m_lastReading = m_lastReport = Clock::now();
}

void WorkMonitor::readClock() {
    const Clock::time_point now = Clock::now();
    // Units that fit in kClockInterval at the pace of the last stride; the
    // stride at most doubles per reading, so that a stall or a burst in one
    // stride cannot push the next reading far away.
    const double perUnit =
        std::chrono::duration<double>(now - m_lastReading).count() / static_cast<double>(m_done - m_doneAtReading);
    const double fitting = std::chrono::duration<double>(kClockInterval).count() / perUnit;
    m_stride = std::clamp(static_cast<long long>(std::min(fitting, 1e18)), 1LL, 2 * m_stride);
    m_doneAtReading = m_done;
    m_lastReading = now;
    m_nextReading = m_done + m_stride;
    if (now - m_lastReport >= kReportInterval) {
        m_lastReport = now;
        report();
    }
}

void WorkMonitor::finish() {
    if (m_host.report && m_reportedDone != m_done) report();
}

void WorkMonitor::report() {
    m_reportedDone = m_done;
    if (!m_host.report(m_host.context, m_done, m_total)) throw WorkStopped();
}

}  // namespace drel
