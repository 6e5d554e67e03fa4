/*
 * Precomputes the weights, offset and stdev that let ConditionalNormal give each later conditional
 * mean as one dot product.
 */
#include "ConditionalNormal.h"

#include <cmath>

namespace drel {

void ConditionalNormal::compute(const Eigen::MatrixXd& precision, const Eigen::VectorXd& mu, int i) {
    const double pii = precision(i, i);
    m_index = i;
    m_weights = precision.col(i) / pii;
    // Zeroed so that mu_i stays out of the offset's dot product.
    m_weights(i) = 0.0;
    m_offset = mu(i) + m_weights.dot(mu);
    m_stdev = std::sqrt(1.0 / pii);
}

}  // namespace drel
