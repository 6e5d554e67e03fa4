// Size checks: the 32-bit index range of row-major buffers, exactly at its
// edge and for sizes whose element count would overflow 64 bits, and the
// refusal of an allocation larger than the available memory.

#include <climits>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "DrelG.h"
#include "SizeChecks.h"
#include "test_support.h"

namespace {

using drel_test::Outcome;
using drel_test::Thrown;

TEST(IndexRange, RefusesExactlyTheBuffersPastInt32) {
    struct Case {
        long long rows, cols;
        bool refused;
    };
    const long long intMax = INT_MAX;
    for (const Case c : {Case{1, intMax, false}, Case{intMax, 1, false}, Case{1, intMax + 1, true},
                         Case{46341, 46341, true}, Case{46340, 46340, false}, Case{0, LLONG_MAX, false},
                         Case{-1, intMax + 1, false}, Case{LLONG_MAX / 2, LLONG_MAX / 2, true}}) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        const Outcome o = drel_test::run([&] { drel::checkIndexRange(c.rows, c.cols, "cells"); });
        EXPECT_EQ(o.thrown, c.refused ? Thrown::InvalidArgument : Thrown::Nothing) << drel_test::name(o.thrown);
        if (c.refused)
            EXPECT_EQ(o.what, "Too many cells: " + std::to_string(c.rows) + " x " + std::to_string(c.cols) +
                                  " elements exceed the 32-bit index range");
        EXPECT_EQ(o.out, "");
    }
}

// With INT_MAX variables a packed covariance has 2305843008139952128
// elements, and five of them more than a 64-bit integer holds: the model is
// refused by the index range, not by a wrapped product.
TEST(IndexRange, RefusesAModelWhoseKeptSamplesOverflowAnyIndex) {
    const Outcome o = drel_test::run([] { drel::DrelG g(INT_MAX, 0, 5, 1); });
    EXPECT_EQ(o.thrown, Thrown::InvalidArgument) << drel_test::name(o.thrown);
    EXPECT_EQ(o.what, "Too many covariance samples: 5 x 2305843008139952128 elements exceed the 32-bit index range");
}

TEST(AvailableMemory, RefusesOnlyWhatCannotFitAndSaysWhatNeedsHowMuch) {
    EXPECT_NO_THROW(drel::checkMemoryAvailable(0.0, "nothing"));
    EXPECT_NO_THROW(drel::checkMemoryAvailable(1024.0, "a kilobyte"));
    try {
        drel::checkMemoryAvailable(1e30, "The galaxies");
        FAIL() << "accepted";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()).rfind("The galaxies need 1e+21 GB, more than the ", 0), 0u) << e.what();
    }
}

}  // namespace
