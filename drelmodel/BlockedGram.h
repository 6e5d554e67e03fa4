#pragma once

#include <cstddef>

namespace drel {

// x^T x by blocks of 4 x 4 inner products, for a column-major rows x cols
// matrix x (column j at x + j * rows), into the column-major cols x cols
// `gram`, both triangles. Each pass over the rows feeds sixteen vectorised
// multiply-add reductions, so the summation order (and rounding) depends on
// the vector width and on whether multiply-adds are fused.
//
// One variant per instruction set, each compiled from BlockedGram.inc in its
// own translation unit with that set's flags: the baseline x86-64 set, and
// AVX2 with FMA.
using BlockedGramKernel = void (*)(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);

namespace baseline {
void blockedGram(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);
}
namespace avx2fma {
void blockedGram(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);
}

// The variant for the running processor: AVX2 with FMA when the processor
// and the operating system support them, otherwise the baseline one.
BlockedGramKernel blockedGramForThisProcessor();

}  // namespace drel
