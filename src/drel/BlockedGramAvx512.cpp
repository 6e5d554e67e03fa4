// The blocked x^T x kernel for AVX-512 processors (CMakeLists.txt compiles
// this file alone with -mavx2 -mfma -mavx512f -mavx512vl and 256-bit
// vectors); called only where the processor has all four. The arithmetic
// is the AVX2+FMA variant's, in the same order: AVX-512 adds sixteen vector
// registers, enough to hold the sixteen sums of a block and the rows they
// are fed from without spilling.

#include "BlockedGram.h"

namespace drel {
namespace avx512 {

#include "BlockedGram.inc"

}  // namespace avx512
}  // namespace drel
