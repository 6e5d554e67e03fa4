#pragma once

#include <cstdint>

namespace drel {

// The 32-bit Mersenne Twister MT19937, output for output std::mt19937's (the
// same seeding, recurrence and tempering), so every distribution fed by it
// draws what it would draw from std::mt19937.
//
// The state is 624 words x_k of 32 bits. Seeding sets x_0 = s and
//   x_k = 1812433253 (x_{k-1} xor (x_{k-1} >> 30)) + k   (mod 2^32).
// The recurrence is
//   x_{k+624} = x_{k+397} xor A (upper bit of x_k | lower 31 bits of x_{k+1}),
// where A y = y >> 1, xor 0x9908b0df when y is odd. Each output tempers one
// word y:
//   y ^= y >> 11;  y ^= (y << 7) & 0x9d2c5680;  y ^= (y << 15) & 0xefc60000;
//   y ^= y >> 18.
//
// The state is refilled 624 words at a time. The words are uint32_t, not the
// 64-bit words libstdc++ stores, and the odd-word correction is a mask, not
// a branch, so the refill loops vectorise with the baseline x86-64 vector
// unit (SSE2) as well as with wider ones.
class Mt19937 {
public:
    using result_type = std::uint32_t;

    static constexpr result_type default_seed = 5489u;
    static constexpr result_type min() { return 0u; }
    static constexpr result_type max() { return 0xffffffffu; }

    Mt19937() : Mt19937(default_seed) {}
    explicit Mt19937(result_type seed) { this->seed(seed); }

    void seed(result_type seed) {
        m_state[0] = seed;
        for (unsigned k = 1; k < kWords; ++k) m_state[k] = 1812433253u * (m_state[k - 1] ^ (m_state[k - 1] >> 30)) + k;
        m_next = kWords;
    }

    result_type operator()() {
        if (m_next == kWords) refill();
        result_type y = m_state[m_next++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

private:
    static constexpr unsigned kWords = 624;
    static constexpr unsigned kShift = 397;

    // x_{k+624} from x_k, x_{k+1} and x_{k+397}.
    static result_type twist(result_type current, result_type following, result_type distant) {
        const result_type y = (current & 0x80000000u) | (following & 0x7fffffffu);
        const result_type oddMask = 0u - (y & 1u);
        return distant ^ (y >> 1) ^ (oddMask & 0x9908b0dfu);
    }

    // Replaces all 624 words, in place: word k reads words k + 1 and
    // k + 397 (mod 624), the latter already replaced once k >= 227. Kept out
    // of line so that operator() stays small enough to inline.
    __attribute__((noinline)) void refill() {
        result_type* x = m_state;
        for (unsigned k = 0; k < kWords - kShift; ++k) x[k] = twist(x[k], x[k + 1], x[k + kShift]);
        for (unsigned k = kWords - kShift; k < kWords - 1; ++k)
            x[k] = twist(x[k], x[k + 1], x[k + kShift - kWords]);
        x[kWords - 1] = twist(x[kWords - 1], x[0], x[kShift - 1]);
        m_next = 0;
    }

    result_type m_state[kWords];
    unsigned m_next;
};

}  // namespace drel
