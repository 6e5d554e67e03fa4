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
// own translation unit with that set's flags: the baseline set, and on
// x86-64 (DREL_X86_VARIANTS) AVX2 with FMA, and AVX-512 (the AVX2 arithmetic
// with twice the registers).
using BlockedGramKernel = void (*)(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);

namespace baseline {
void blockedGram(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);
}
#ifdef DREL_X86_VARIANTS
namespace avx2fma {
void blockedGram(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);
}
namespace avx512 {
void blockedGram(const double* x, std::ptrdiff_t rows, std::ptrdiff_t cols, double* gram);
}
#endif

// The variant for the running processor, by the features the processor and
// the operating system support: AVX-512 (F and VL, with AVX2 and FMA), else
// AVX2 with FMA, else the baseline one.
BlockedGramKernel blockedGramForThisProcessor();

}  // namespace drel
