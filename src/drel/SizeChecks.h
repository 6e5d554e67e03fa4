#pragma once

#include <string>

namespace drel {

// Refuses, with std::invalid_argument, a rows x cols row-major buffer that
// 32-bit int indices cannot address: rows * cols > INT_MAX. `what` names the
// elements in the message.
void checkIndexRange(long long rows, long long cols, const char* what);

// Refuses, with a std::bad_alloc whose message says what needs how much,
// an allocation of `bytes` that exceeds the memory the machine has
// available, before any of it is made, rather than leaving it to the
// out-of-memory killer. `what` names the allocation in the message.
void checkMemoryAvailable(double bytes, const std::string& what);

}  // namespace drel
