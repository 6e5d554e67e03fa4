#include "SizeChecks.h"

#include <climits>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace drel {

namespace {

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

void checkMemoryAvailable(double bytes) {
    if (bytes > availableMemoryBytes()) throw std::bad_alloc();
}

}  // namespace drel
