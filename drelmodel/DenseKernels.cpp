#include "DenseKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drel {

void gramOfColumns(const Eigen::MatrixXd& x, Eigen::MatrixXd& gram) {
    // gram_ij = sum_t x_ti x_tj, the inner product of columns i and j.
    const Eigen::Index n = x.cols();
    gram.resize(n, n);
    if (n < 8) {
        for (Eigen::Index j = 0; j < n; ++j)
            for (Eigen::Index i = j; i < n; ++i) gram(i, j) = gram(j, i) = x.col(i).dot(x.col(j));
        return;
    }
    // With more columns, a matrix-vector product per column of the lower
    // triangle shares the loads of column j among its inner products.
    for (Eigen::Index j = 0; j < n; ++j)
        gram.col(j).tail(n - j).noalias() = x.rightCols(n - j).transpose() * x.col(j);
    gram.triangularView<Eigen::StrictlyUpper>() = gram.transpose();
}

namespace {

// x y + acc, in one rounding where the processor fuses multiply-adds.
inline double multiplyAdd(double x, double y, double acc) {
#ifdef __FMA__
    return std::fma(x, y, acc);
#else
    return x * y + acc;
#endif
}

// The 4 x 4 block of x^T x whose top-left element is (a, b): every row of x
// is read once for sixteen inner products, which gives the vector units
// four times as many multiply-adds per load as single inner products do.
// Block columns past the last column of x repeat the last column, and their
// products are not stored.
void innerProducts4x4(const Eigen::MatrixXd& x, Eigen::Index a, Eigen::Index b, Eigen::MatrixXd& gram) {
    const Eigen::Index rows = x.rows(), last = x.cols() - 1;
    const auto column = [&](Eigen::Index j) { return x.col(std::min(j, last)).data(); };
    const double *a0 = column(a), *a1 = column(a + 1), *a2 = column(a + 2), *a3 = column(a + 3);
    const double *b0 = column(b), *b1 = column(b + 1), *b2 = column(b + 2), *b3 = column(b + 3);
    double s00 = 0, s01 = 0, s02 = 0, s03 = 0, s10 = 0, s11 = 0, s12 = 0, s13 = 0;
    double s20 = 0, s21 = 0, s22 = 0, s23 = 0, s30 = 0, s31 = 0, s32 = 0, s33 = 0;
#pragma omp simd reduction(+ : s00, s01, s02, s03, s10, s11, s12, s13, s20, s21, s22, s23, s30, s31, s32, s33)
    for (Eigen::Index t = 0; t < rows; ++t) {
        const double x0 = a0[t], x1 = a1[t], x2 = a2[t], x3 = a3[t];
        const double y0 = b0[t], y1 = b1[t], y2 = b2[t], y3 = b3[t];
        s00 = multiplyAdd(x0, y0, s00), s01 = multiplyAdd(x0, y1, s01);
        s02 = multiplyAdd(x0, y2, s02), s03 = multiplyAdd(x0, y3, s03);
        s10 = multiplyAdd(x1, y0, s10), s11 = multiplyAdd(x1, y1, s11);
        s12 = multiplyAdd(x1, y2, s12), s13 = multiplyAdd(x1, y3, s13);
        s20 = multiplyAdd(x2, y0, s20), s21 = multiplyAdd(x2, y1, s21);
        s22 = multiplyAdd(x2, y2, s22), s23 = multiplyAdd(x2, y3, s23);
        s30 = multiplyAdd(x3, y0, s30), s31 = multiplyAdd(x3, y1, s31);
        s32 = multiplyAdd(x3, y2, s32), s33 = multiplyAdd(x3, y3, s33);
    }
    const double block[4][4] = {{s00, s01, s02, s03}, {s10, s11, s12, s13}, {s20, s21, s22, s23},
                                {s30, s31, s32, s33}};
    for (Eigen::Index i = 0; i < 4 && a + i <= last; ++i)
        for (Eigen::Index j = 0; j < 4 && b + j <= last; ++j) gram(a + i, b + j) = block[i][j];
}

}  // namespace

void gramOfColumnsBlocked(const Eigen::MatrixXd& x, Eigen::MatrixXd& gram) {
    const Eigen::Index n = x.cols();
    gram.resize(n, n);
    // The blocks on and below the diagonal; the upper triangle is then
    // mirrored from the lower.
    for (Eigen::Index b = 0; b < n; b += 4)
        for (Eigen::Index a = b; a < n; a += 4) innerProducts4x4(x, a, b, gram);
    gram.triangularView<Eigen::StrictlyUpper>() = gram.transpose();
}

void multiplyLowerTriangular(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, Eigen::MatrixXd& product) {
    const Eigen::Index n = a.rows();
    product.setZero(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) {
            // (a b)_ij = sum_{j <= k <= i} a_ik b_kj.
            double sum = 0.0;
            for (Eigen::Index k = j; k <= i; ++k) sum += a(i, k) * b(k, j);
            product(i, j) = sum;
        }
}

void lowerTimesTranspose(const Eigen::MatrixXd& lower, Eigen::MatrixXd& product) {
    const Eigen::Index n = lower.rows();
    product.resize(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) {
            // (l l^T)_ij = sum_{k <= j} l_ik l_jk for i >= j.
            double sum = 0.0;
            for (Eigen::Index k = 0; k <= j; ++k) sum += lower(i, k) * lower(j, k);
            product(i, j) = product(j, i) = sum;
        }
}

bool choleskyLower(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower) {
    const Eigen::Index n = a.rows();
    lower.setZero(n, n);
    // Column j: L_jj = sqrt(a_jj - sum_k<j L_jk^2), L_ij = (a_ij - sum_k<j L_ik L_jk) / L_jj.
    // Plain loops: the matrices are small, where Eigen's vectorised
    // reductions cost more to set up than they save.
    // Every element of the lower triangle reaches the pivot of its row, so a
    // non-finite element makes some pivot non-finite (or -inf): testing the
    // pivots for finite positive values tests the elements too.
    bool ok = true;
    for (Eigen::Index j = 0; j < n; ++j) {
        double pivot = a(j, j);
        for (Eigen::Index k = 0; k < j; ++k) pivot -= lower(j, k) * lower(j, k);
        ok = std::isfinite(pivot) && pivot > 0.0;
        if (!ok) break;
        const double ljj = std::sqrt(pivot);
        lower(j, j) = ljj;
        for (Eigen::Index i = j + 1; i < n; ++i) {
            double sum = a(i, j);
            for (Eigen::Index k = 0; k < j; ++k) sum -= lower(i, k) * lower(j, k);
            lower(i, j) = sum / ljj;
        }
    }
    if (!ok) lower.setConstant(std::numeric_limits<double>::quiet_NaN());
    return ok;
}

bool choleskyOfInverse(const Eigen::MatrixXd& a, Eigen::MatrixXd& lower, Eigen::MatrixXd& work) {
    // With J the reversal permutation and J a J = R R^T (R lower),
    // a^{-1} = J R^{-T} R^{-1} J = (J R^{-T} J)(J R^{-T} J)^T, and J R^{-T} J is
    // lower triangular with a positive diagonal: the Cholesky factor of a^{-1}.
    const Eigen::Index n = a.rows();
    work = a.reverse();
    if (!choleskyLower(work, lower)) return false;
    invertLowerTriangular(lower, work);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) lower(i, j) = i >= j ? work(n - 1 - j, n - 1 - i) : 0.0;
    return true;
}

void invertLowerTriangular(const Eigen::MatrixXd& lower, Eigen::MatrixXd& inverse) {
    // X = L^{-1} column by column by forward substitution:
    // X_jj = 1 / L_jj, X_ij = -(sum_{j <= k < i} L_ik X_kj) / L_ii for i > j.
    const Eigen::Index n = lower.rows();
    inverse.setZero(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        inverse(j, j) = 1.0 / lower(j, j);
        for (Eigen::Index i = j + 1; i < n; ++i) {
            double sum = 0.0;
            for (Eigen::Index k = j; k < i; ++k) sum += lower(i, k) * inverse(k, j);
            inverse(i, j) = -sum / lower(i, i);
        }
    }
}

void inverseFromCholesky(const Eigen::MatrixXd& lower, Eigen::MatrixXd& inverse, Eigen::MatrixXd& work) {
    const Eigen::Index n = lower.rows();
    invertLowerTriangular(lower, work);
    // (L^{-T} L^{-1})_ij is the inner product of columns i and j of L^{-1},
    // whose nonzero elements start at row max(i, j).
    inverse.resize(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) {
            double sum = 0.0;
            for (Eigen::Index k = i; k < n; ++k) sum += work(k, i) * work(k, j);
            inverse(i, j) = inverse(j, i) = sum;
        }
}

void invertPositiveDefinite(const Eigen::MatrixXd& a, Eigen::MatrixXd& inverse, Eigen::MatrixXd& lower,
                            Eigen::MatrixXd& work) {
    if (choleskyLower(a, lower))
        inverseFromCholesky(lower, inverse, work);
    else
        inverse.setConstant(a.rows(), a.cols(), std::numeric_limits<double>::quiet_NaN());
}

}  // namespace drel
