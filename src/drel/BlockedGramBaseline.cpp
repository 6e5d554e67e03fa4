// The blocked x^T x kernel for the baseline x86-64 instruction set.

#include "BlockedGram.h"

namespace drel {
namespace baseline {

#include "BlockedGram.inc"

}  // namespace baseline
}  // namespace drel
