// The blocked x^T x kernel for AVX2 with FMA (CMakeLists.txt compiles this
// file alone with -mavx2 -mfma); called only where the processor has both.

#include "BlockedGram.h"

namespace drel {
namespace avx2fma {

#include "BlockedGram.inc"

}  // namespace avx2fma
}  // namespace drel
