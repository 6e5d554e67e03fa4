#pragma once

namespace drel {

// Refuses, with std::invalid_argument, a rows x cols row-major buffer that
// 32-bit int indices cannot address: rows * cols > INT_MAX. `what` names the
// elements in the message.
void checkIndexRange(long long rows, long long cols, const char* what);

// Refuses, with std::bad_alloc, an allocation of `bytes` that exceeds the
// memory the machine has available, before any of it is made, rather than
// leaving it to the out-of-memory killer.
void checkMemoryAvailable(double bytes);

}  // namespace drel
