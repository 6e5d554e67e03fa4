// The choice of the blocked x^T x kernel for the running processor.

#include "BlockedGram.h"

namespace drel {

BlockedGramKernel blockedGramForThisProcessor() {
#ifdef DREL_X86_VARIANTS
    // Callable before libgcc's own initialisation has run (from the static
    // initialisers of the module), so the processor's features are read
    // here first. They cover the operating system's support of the AVX
    // registers as well.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return avx512::blockedGram;
        return avx2fma::blockedGram;
    }
#endif
    return baseline::blockedGram;
}

}  // namespace drel
