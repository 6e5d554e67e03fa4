#include "DenseKernels.h"

#include <cmath>
#include <limits>

#include "BlockedGram.h"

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

// Chosen once, when the module is loaded.
const BlockedGramKernel kBlockedGram = blockedGramForThisProcessor();

}  // namespace

void gramOfColumnsBlocked(const Eigen::MatrixXd& x, Eigen::MatrixXd& gram) {
    gram.resize(x.cols(), x.cols());
    kBlockedGram(x.data(), x.rows(), x.cols(), gram.data());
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
