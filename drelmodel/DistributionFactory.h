#pragma once

#include <cstdint>
#include <random>

#include <Eigen/Dense>

#include "WishartWork.h"

namespace drel {

// The seeded source of every random variate of a model, and the standard
// normal density, distribution and quantile functions.
//
// All normal variates come from one std::normal_distribution member, so the
// pairs it produces are shared by every operation that draws normals.
class DistributionFactory {
public:
    static constexpr int kMaxWishartAttempts = 10;

    DistributionFactory();
    explicit DistributionFactory(int seed);

    double randUniform();
    double randNormal();
    double randNormal(double mean, double stdev);

    double normalPdf(double value) const;
    double normalCdf(double value) const;
    double normalQuantile(double value) const;

    // mu + L z, with L the lower Cholesky factor of cov (NaN when cov is not
    // positive definite) and z standard normal variates drawn in index order.
    Eigen::VectorXd randMultivariateNormal(const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov);
    // Adds L z to `out` (which holds the mean on entry); reads only the lower
    // triangle of `lowerFactor`.
    void addCorrelatedNormals(const Eigen::MatrixXd& lowerFactor, Eigen::VectorXd& out);

    Eigen::MatrixXd randWishart(const Eigen::MatrixXd& scale, int degFreedom);
    // The same draw into `result`, given the scale's lower Cholesky factor in
    // work.lower; afterwards work.resultLower holds the lower Cholesky factor
    // of the result.
    void drawWishartFromFactor(int degFreedom, Eigen::MatrixXd& result, WishartWork& work);

private:
    double erfinv(double y) const;
    void fillWishartNormals(Eigen::MatrixXd& normalsT);

    std::mt19937 rng;
    std::normal_distribution<double> m_distNormal;
    std::uniform_real_distribution<double> m_distUniform;
};

}  // namespace drel
