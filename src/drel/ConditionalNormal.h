#pragma once

#include <Eigen/Dense>

namespace drel {

// The normal distribution of component i of N(mu, Sigma) given all the other
// components a_j, from the precision matrix P = Sigma^{-1}:
//   mean  = mu_i + Sigma_{i,-i} Sigma_{-i,-i}^{-1} (a_{-i} - mu_{-i})
//         = mu_i - sum_{j != i} (P_ij / P_ii) (a_j - mu_j)
//   stdev = sqrt(1 / P_ii)
// Computing the weights once makes every further conditional mean one dot
// product.
class ConditionalNormal {
public:
    void compute(const Eigen::MatrixXd& precision, const Eigen::VectorXd& mu, int i);
    // a_i itself is never read, so it may hold anything, NaN included.
    template <class Vector>
    double mean(const Vector& a) const {
        double deviation = 0.0;
        for (Eigen::Index j = 0; j < m_weights.size(); ++j)
            if (j != m_index) deviation += m_weights[j] * a[j];
        return m_offset - deviation;
    }
    double stdev() const { return m_stdev; }

private:
    Eigen::VectorXd m_weights;  // P_ij / P_ii, with weight 0 for j = i
    Eigen::Index m_index = 0;
    double m_offset = 0.0;      // mu_i + sum_j weight_j mu_j
    double m_stdev = 0.0;
};

}  // namespace drel
