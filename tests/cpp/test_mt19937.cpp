// Mt19937 against std::mt19937: the raw words over several refills of the
// state, reseeding, and the variates of the standard library's
// distributions and shuffle fed by either engine.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Mt19937.h"

namespace {

using drel::Mt19937;

static_assert(Mt19937::min() == std::mt19937::min() && Mt19937::max() == std::mt19937::max(),
              "the distributions scale the engine's words by its range");

// Five full refills of the 624-word state and a part of the sixth.
constexpr int kWords = 5 * 624 + 17;

class SameAsStdMt19937 : public testing::TestWithParam<std::uint32_t> {};

TEST_P(SameAsStdMt19937, RawWords) {
    Mt19937 engine(GetParam());
    std::mt19937 reference(GetParam());
    for (int k = 0; k < kWords; ++k) ASSERT_EQ(engine(), reference()) << "word " << k;
}

TEST_P(SameAsStdMt19937, ReseedingMidwayRestartsTheSequence) {
    Mt19937 engine(GetParam());
    for (int k = 0; k < 1000; ++k) engine();
    engine.seed(GetParam() ^ 0x5bd1e995u);
    std::mt19937 reference(GetParam() ^ 0x5bd1e995u);
    for (int k = 0; k < kWords; ++k) ASSERT_EQ(engine(), reference()) << "word " << k;
}

// Each distribution keeps its own state (the normal's cached second variate
// of a pair, the gamma's inner normal), so one long-lived object per engine,
// drawn in the same order, must give the same doubles to the last bit.
TEST_P(SameAsStdMt19937, VariatesOfTheStandardDistributions) {
    Mt19937 engine(GetParam());
    std::mt19937 reference(GetParam());
    std::normal_distribution<double> normal, normalRef;
    std::uniform_real_distribution<double> uniform(1e-10, 0.999999999), uniformRef(1e-10, 0.999999999);
    std::gamma_distribution<double> gamma, gammaRef;
    for (int k = 0; k < kWords; ++k) {
        SCOPED_TRACE("draw " + std::to_string(k));
        switch (k % 5) {
            case 0:
            case 2:
                ASSERT_EQ(normal(engine), normalRef(reference));
                break;
            case 1:
                ASSERT_EQ(uniform(engine), uniformRef(reference));
                break;
            case 3: {
                // Shapes below and above 1 take different branches of the sampler.
                const std::gamma_distribution<double>::param_type shape(0.25 + 0.5 * (k % 7), 2.0);
                ASSERT_EQ(gamma(engine, shape), gammaRef(reference, shape));
                break;
            }
            default:
                ASSERT_EQ(engine(), reference());
        }
    }
}

TEST_P(SameAsStdMt19937, Shuffles) {
    Mt19937 engine(GetParam());
    std::mt19937 reference(GetParam());
    // Short orders as the sampler shuffles them, and one longer than the state.
    for (const int size : {2, 3, 8, 30, 1000}) {
        std::vector<int> order(size), orderRef(size);
        std::iota(order.begin(), order.end(), 0);
        std::iota(orderRef.begin(), orderRef.end(), 0);
        for (int round = 0; round < 50; ++round) {
            std::shuffle(order.begin(), order.end(), engine);
            std::shuffle(orderRef.begin(), orderRef.end(), reference);
            ASSERT_EQ(order, orderRef) << "size " << size << ", round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SameAsStdMt19937, testing::Values(0u, 1u, 5u, 5489u, 2147483647u, 4294967295u));

// The C++ standard fixes the 10000th word of a default-constructed mt19937.
TEST(Mt19937, TenThousandthWordOfTheDefaultSeedIsTheStandardsValue) {
    Mt19937 engine;
    for (int k = 1; k < 10000; ++k) engine();
    EXPECT_EQ(engine(), 4123659995u);
}

}  // namespace
