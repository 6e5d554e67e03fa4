#pragma once

#include <vector>

#include <Eigen/Dense>

namespace drel {

// One mean vector per kept sample, in the order the chain kept them.
using VectorVecD = std::vector<Eigen::VectorXd>;
// One covariance matrix per kept sample, in the order the chain kept them.
using VectorMatD = std::vector<Eigen::MatrixXd>;

}  // namespace drel
