#pragma once

#include <string>

namespace drel {

// Writes `text` and a line end to standard output in one write and flushes
// it, so that lines of models running on other threads never interleave.
// Every console line of the core goes through here.
void printLine(const std::string& text);

}  // namespace drel
