#pragma once

#include <vector>

#include <Eigen/Dense>

namespace drel {

// One mean vector per kept sample, in the order the chain kept them.
using VectorVecD = std::vector<Eigen::VectorXd>;
// One covariance matrix per kept sample, in the order the chain kept them.
using VectorMatD = std::vector<Eigen::MatrixXd>;

}  // namespace drel

namespace drel {

// Number of distinct elements of a symmetric n x n matrix: n (n + 1) / 2.
inline long long packedSize(long long n) { return n * (n + 1) / 2; }

// Writes the upper triangle of m, diagonal included, row by row:
// m(0,0), m(0,1), ..., m(0,n-1), m(1,1), ..., m(n-1,n-1).
inline void packUpperTriangle(const Eigen::MatrixXd& m, double* target) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = i; j < m.cols(); ++j) *target++ = m(i, j);
}

// The inverse of packUpperTriangle: fills both triangles of the n x n matrix m.
inline void unpackSymmetric(const double* source, Eigen::MatrixXd& m) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = i; j < m.cols(); ++j) m(i, j) = m(j, i) = *source++;
}

}  // namespace drel
