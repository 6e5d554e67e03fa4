/*
 * Sends each console line either to std::cout or to a host callback, and turns a line the host
 * refused into WorkStopped.
 */
#include "ConsoleOutput.h"

#include <iostream>

#include "WorkMonitor.h"

namespace drel {

namespace {

bool discardLine(void*, const char*, std::size_t) { return true; }

}  // namespace

ConsoleSink ConsoleSink::silent() { return ConsoleSink{discardLine, nullptr}; }

void printLine(const ConsoleSink& sink, const std::string& text) {
    if (!sink.write) {
        // Line and end are joined first, so that a single insertion writes them together.
        std::cout << text + '\n' << std::flush;
        return;
    }
    if (!sink.write(sink.context, text.data(), text.size())) throw WorkStopped();
}

}  // namespace drel
