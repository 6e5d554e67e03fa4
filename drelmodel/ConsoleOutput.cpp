/*
 * Appends the line end before writing, so each line reaches the stream as one insertion.
 */
#include "ConsoleOutput.h"

#include <iostream>

namespace drel {

void printLine(const std::string& text) {
    std::cout << text + '\n' << std::flush;
}

}  // namespace drel
