#include "SizeChecks.h"

#include <climits>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

namespace drel {

namespace {

// std::bad_alloc with a message of its own.
class MemoryRefused : public std::bad_alloc {
public:
    explicit MemoryRefused(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// The kernel's estimate of the memory that can be allocated without
// swapping, or the physical memory where it gives none.
double availableMemoryBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    double kib = 0.0;
    while (meminfo >> key >> kib)
        if (key == "MemAvailable:") return kib * 1024.0;
        else meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
}

}  // namespace

void checkIndexRange(long long rows, long long cols, const char* what) {
    // For positive integers rows * cols > INT_MAX exactly when
    // rows > floor(INT_MAX / cols); the division cannot overflow where the
    // product could.
    if (rows > 0 && cols > 0 && rows > INT_MAX / cols)
        throw std::invalid_argument(std::string("Too many ") + what + ": " + std::to_string(rows) + " x " +
                                    std::to_string(cols) + " elements exceed the 32-bit index range");
}

void checkMemoryAvailable(double bytes, const std::string& what) {
    const double available = availableMemoryBytes();
    if (bytes <= available) return;
    std::ostringstream message;
    message.precision(3);
    message << what << " need " << bytes / 1e9 << " GB, more than the " << available / 1e9
            << " GB of memory available";
    throw MemoryRefused(message.str());
}

}  // namespace drel
