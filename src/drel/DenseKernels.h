#pragma once

#include <Eigen/Dense>

namespace drel {

// Small dense symmetric matrices. The models have a few dozen variables at
// most, where unblocked loops beat Eigen's blocked kernels and allocate
// nothing once the outputs have their size.

// x^T x, the n x n matrix of inner products of the columns of x; exactly
// symmetric.
void gramOfColumns(const Eigen::MatrixXd& x, Eigen::MatrixXd& gram);

// The same x^T x by blocks of 4 x 4 inner products, each pass over the rows
// feeding sixteen vectorised multiply-add reductions: faster for long
// columns, with another summation order (and rounding) than gramOfColumns,
// which also differs between processors with and without AVX2 and FMA (the
// kernel of BlockedGram.h for the running processor).
void gramOfColumnsBlocked(const Eigen::MatrixXd& x, Eigen::MatrixXd& gram);

// a b for lower triangular a and b; the strictly upper part of `product` is zero.
void multiplyLowerTriangular(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, Eigen::MatrixXd& product);

// l l^T for a lower triangular l; exactly symmetric.
void lowerTimesTranspose(const Eigen::MatrixXd& lower, Eigen::MatrixXd& product);

// The lower Cholesky factor L of a = L L^T, read from the lower triangle of a;
// the strictly upper part of `lower` is zero. Returns false, with every
// element of `lower` NaN, when the lower triangle of a has a non-finite
// element or a pivot is not positive: the test that a covariance or precision
// matrix is positive definite.
bool choleskyLower(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower);

// The lower Cholesky factor of a^{-1}, computed from a without forming the
// inverse; false, with NaN throughout as for choleskyLower, when a is not
// positive definite.
bool choleskyOfInverse(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower, Eigen::MatrixXd& work);

// L^{-1} of a lower triangular L with a nonzero diagonal.
void invertLowerTriangular(const Eigen::MatrixXd& lower, Eigen::MatrixXd& inverse);

// a^{-1} = L^{-T} L^{-1} from the Cholesky factor L of a; exactly symmetric.
void inverseFromCholesky(const Eigen::MatrixXd& lower, Eigen::MatrixXd& inverse, Eigen::MatrixXd& work);

// a^{-1} = L^{-T} L^{-1} with a = L L^T; every element is NaN when a is not
// positive definite, so that nothing downstream mistakes the result for a
// covariance.
void invertPositiveDefinite(const Eigen::MatrixXd& a, Eigen::MatrixXd& inverse, Eigen::MatrixXd& lower,
                            Eigen::MatrixXd& work);

// Packed storage of a symmetric n x n matrix: its upper triangle, diagonal
// included, row by row, m(0,0), m(0,1), ..., m(0,n-1), m(1,1), ..., m(n-1,n-1).

// Number of packed elements: n (n + 1) / 2.
inline long long packedSize(long long n) { return n * (n + 1) / 2; }

// Writes the upper triangle of m to `target` in packed order.
inline void packUpperTriangle(const Eigen::MatrixXd& m, double* target) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = i; j < m.cols(); ++j) *target++ = m(i, j);
}

// The inverse of packUpperTriangle: fills both triangles of the n x n matrix
// m, m(i, j) = m(j, i), from `source` in packed order.
inline void unpackSymmetric(const double* source, Eigen::MatrixXd& m) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = i; j < m.cols(); ++j) m(i, j) = m(j, i) = *source++;
}

}  // namespace drel
