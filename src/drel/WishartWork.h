#pragma once

#include <Eigen/Dense>

namespace drel {

// Storage reused by repeated Wishart draws of one size, so that a chain
// allocates nothing per sweep.
struct WishartWork {
    Eigen::MatrixXd normalsT;   // degFreedom x n: row j is the j-th normal vector
    Eigen::MatrixXd gram;       // n x n: sum of the outer products of the normal vectors
    Eigen::MatrixXd lower;      // n x n: L, the lower Cholesky factor of the scale matrix
    Eigen::MatrixXd factorGram; // n x n: L * gram
    Eigen::MatrixXd resultLower; // n x n: the lower Cholesky factor of the draw
    Eigen::MatrixXd bartlett;   // n x n: B, the lower triangular Bartlett factor
};

}  // namespace drel
