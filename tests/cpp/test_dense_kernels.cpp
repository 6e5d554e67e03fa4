// Dense kernels: Cholesky factors, inverses and Gram matrices (every variant
// of the blocked kernel) against Eigen's own dense algebra, the choice of
// the blocked kernel's variant, the refusal of matrices that are not positive
// definite, and the packed storage of symmetric matrices.

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "BlockedGram.h"
#include "DenseKernels.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;

// Any non-finite element of the lower triangle, on or off the diagonal, in
// the first, a middle or the last row, fails the positive-definiteness test.
TEST(CholeskyLower, RefusesEveryNonFiniteElementOfTheLowerTriangle) {
    const MatrixXd spd = drel_test::randomSpd(4, 7);
    MatrixXd lower;
    ASSERT_TRUE(drel::choleskyLower(spd, lower));
    EXPECT_TRUE((lower * lower.transpose()).isApprox(spd, 1e-12));
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    for (const double special : specials)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) {
                MatrixXd a = spd;
                a(i, j) = a(j, i) = special;
                EXPECT_FALSE(drel::choleskyLower(a, lower)) << special << " at (" << i << ", " << j << ")";
                EXPECT_TRUE(lower.array().isNaN().all());
            }
}

#ifdef DREL_X86_VARIANTS
bool hasAvx2AndFma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool hasAvx512() { return hasAvx2AndFma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"); }
#endif

// x^T x by a variant of the blocked kernel, through its raw-array interface.
MatrixXd blockedGramBy(drel::BlockedGramKernel kernel, const MatrixXd& x) {
    MatrixXd gram(x.cols(), x.cols());
    kernel(x.data(), x.rows(), x.cols(), gram.data());
    return gram;
}

// Every evaluation of x^T x (each variant of the blocked kernel the
// processor can run, and the one chosen for it): few and many columns, a
// multiple of four columns or not (full and partial blocks), rows a
// multiple of the vector widths or not; equal to the product and exactly
// symmetric.
TEST(GramOfColumns, EqualsTheProductAndIsExactlySymmetric) {
    for (const int rows : {1, 37, 64})
        for (const int n : {1, 3, 4, 7, 12, 30}) {
            const MatrixXd x = MatrixXd::Random(rows, n);
            const MatrixXd expected = x.transpose() * x;
            std::vector<std::pair<std::string, MatrixXd>> grams(2);
            grams[0].first = "gramOfColumns";
            drel::gramOfColumns(x, grams[0].second);
            grams[1].first = "gramOfColumnsBlocked";
            drel::gramOfColumnsBlocked(x, grams[1].second);
            grams.emplace_back("baseline", blockedGramBy(drel::baseline::blockedGram, x));
#ifdef DREL_X86_VARIANTS
            if (hasAvx2AndFma()) grams.emplace_back("avx2fma", blockedGramBy(drel::avx2fma::blockedGram, x));
            if (hasAvx512()) grams.emplace_back("avx512", blockedGramBy(drel::avx512::blockedGram, x));
#endif
            for (const auto& [name, g] : grams) {
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(n) + " " + name);
                EXPECT_TRUE(g.isApprox(expected, 1e-13));
                EXPECT_EQ(g, g.transpose());
            }
#ifdef DREL_X86_VARIANTS
            // The AVX-512 variant does the AVX2 variant's arithmetic in the
            // same order, so its chains are the same wherever the two run.
            if (hasAvx512()) EXPECT_EQ(grams.back().second, grams[grams.size() - 2].second);
#endif
        }
}

TEST(GramOfColumns, BlockedKernelIsTheVariantForThisProcessor) {
#ifdef DREL_X86_VARIANTS
    const drel::BlockedGramKernel expected = hasAvx512()       ? drel::avx512::blockedGram
                                             : hasAvx2AndFma() ? drel::avx2fma::blockedGram
                                                               : drel::baseline::blockedGram;
#else
    const drel::BlockedGramKernel expected = drel::baseline::blockedGram;
#endif
    EXPECT_EQ(drel::blockedGramForThisProcessor(), expected);
    const MatrixXd x = MatrixXd::Random(50, 9);
    MatrixXd dispatched;
    drel::gramOfColumnsBlocked(x, dispatched);
    EXPECT_EQ(dispatched, blockedGramBy(expected, x));
}

TEST(TriangularProducts, EqualTheDenseProducts) {
    for (const int n : {1, 2, 5}) {
        SCOPED_TRACE(n);
        const MatrixXd a = MatrixXd(MatrixXd::Random(n, n).triangularView<Eigen::Lower>());
        const MatrixXd b = MatrixXd(MatrixXd::Random(n, n).triangularView<Eigen::Lower>());
        MatrixXd product, gram;
        drel::multiplyLowerTriangular(a, b, product);
        EXPECT_LT(drel_test::maxAbsDiff(product, a * b), 1e-15);
        EXPECT_TRUE(product.isLowerTriangular(0.0));
        drel::lowerTimesTranspose(a, gram);
        EXPECT_LT(drel_test::maxAbsDiff(gram, a * a.transpose()), 1e-15);
        EXPECT_EQ(gram, gram.transpose());
    }
}

// The inverse, the factor of the inverse and the inverse of a triangular
// factor against Eigen's LU inverse, for one, three and nine variables.
TEST(Inverses, AgreeWithTheGeneralInverse) {
    for (const int n : {1, 3, 9}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const MatrixXd a = drel_test::randomSpd(n, 20 + n);
        const MatrixXd expected = a.inverse();
        MatrixXd lower, inverse, work;

        ASSERT_TRUE(drel::choleskyOfInverse(a, lower, work));
        EXPECT_TRUE(lower.isLowerTriangular(0.0));
        EXPECT_TRUE((lower.diagonal().array() > 0.0).all());
        EXPECT_TRUE((lower * lower.transpose()).isApprox(expected, 1e-12));

        drel::invertPositiveDefinite(a, inverse, lower, work);
        EXPECT_TRUE(inverse.isApprox(expected, 1e-12));
        EXPECT_EQ(inverse, inverse.transpose());

        const MatrixXd factor = drel_test::choleskyLower(a);
        drel::invertLowerTriangular(factor, inverse);
        EXPECT_TRUE(inverse.isLowerTriangular(0.0));
        EXPECT_TRUE((inverse * factor).isApprox(MatrixXd::Identity(n, n), 1e-12));
    }
}

// A symmetric matrix with a negative eigenvalue: NaN throughout, never a
// number that could pass for a covariance.
TEST(Inverses, NotPositiveDefiniteGivesNaNThroughout) {
    const MatrixXd a = (MatrixXd(2, 2) << 1.0, 2.0, 2.0, 1.0).finished();
    MatrixXd lower, inverse, work;
    EXPECT_FALSE(drel::choleskyOfInverse(a, lower, work));
    EXPECT_TRUE(lower.array().isNaN().all());
    drel::invertPositiveDefinite(a, inverse, lower, work);
    EXPECT_EQ(inverse.rows(), 2);
    EXPECT_EQ(inverse.cols(), 2);
    EXPECT_TRUE(inverse.array().isNaN().all());
}

// Upper triangle row by row; m(i, j) = 10 i + j is not symmetric, which shows
// that packing reads only i <= j and unpacking mirrors it.
TEST(PackedTriangles, OrderSizeAndRoundTrip) {
    for (const long long n : {0LL, 1LL, 3LL, 4LL}) EXPECT_EQ(drel::packedSize(n), n * (n + 1) / 2) << n;
    MatrixXd m(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = 10.0 * i + j;
    std::vector<double> packed(drel::packedSize(3));
    drel::packUpperTriangle(m, packed.data());
    EXPECT_EQ(packed, (std::vector<double>{0, 1, 2, 11, 12, 22}));
    MatrixXd back(3, 3);
    drel::unpackSymmetric(packed.data(), back);
    EXPECT_EQ(back, (MatrixXd(3, 3) << 0, 1, 2, 1, 11, 12, 2, 12, 22).finished());
}

}  // namespace
