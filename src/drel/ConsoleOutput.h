#pragma once

#include <cstddef>
#include <string>

namespace drel {

// Where a model's console lines go. `write` receives each line whole,
// without its line end, and returns false when the host could not take it
// (the host keeps the reason); printLine then throws WorkStopped. A
// default-constructed sink writes to std::cout; silent() discards every line.
struct ConsoleSink {
    using WriteLine = bool (*)(void* context, const char* line, std::size_t size);

    WriteLine write = nullptr;  // null: std::cout
    void* context = nullptr;

    static ConsoleSink silent();
};

// Writes `text` and a line end through `sink` in one piece, flushed, so
// that lines of models running on other threads never interleave. Every
// console line of the core goes through here.
void printLine(const ConsoleSink& sink, const std::string& text);

}  // namespace drel
