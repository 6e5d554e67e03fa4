#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "ConsoleOutput.h"
#include "Mt19937.h"
#include "WishartWork.h"

namespace drel {

// How a Wishart variate is built from the generator's variates. Both give
// the same distribution; they differ in the variates they consume.
enum class WishartDraw {
    // L A A^T L^T from an n x degFreedom matrix A of standard normals.
    Normals,
    // (L B)(L B)^T from the Bartlett factor B: n chi-square and n(n-1)/2
    // normal variates, whatever the degrees of freedom.
    Bartlett,
};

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

    // Where the retry lines of the Wishart draw go (std::cout by default).
    void setConsole(const ConsoleSink& console) { m_console = console; }

    // Defined here so that the sampler's loops inline the draws.
    double randUniform() { return m_distUniform(rng); }
    double randNormal() { return m_distNormal(rng); }
    double randNormal(double mean, double stdev) { return mean + stdev * m_distNormal(rng); }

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
    // A draw of the same distribution by the Bartlett decomposition, given
    // the scale's lower Cholesky factor in work.lower; afterwards
    // work.resultLower = L B holds the lower Cholesky factor of the result.
    // Variates are drawn column by column of B: B_jj, then B_{j+1,j}, ...,
    // B_{n-1,j}, for j = 0, ..., n - 1 (see fillBartlettFactor).
    void drawWishartBartlettFromFactor(int degFreedom, Eigen::MatrixXd& result, WishartWork& work);

private:
    double erfinv(double y) const;
    void fillWishartNormals(Eigen::MatrixXd& normalsT);
    void fillBartlettFactor(int degFreedom, Eigen::MatrixXd& bartlett);
    void prepareChiSquares(int degFreedom, Eigen::Index n);

    Mt19937 rng;
    std::normal_distribution<double> m_distNormal;
    std::uniform_real_distribution<double> m_distUniform;
    // Chi-square variates of the Bartlett draw as gamma(k / 2, 2). A member,
    // like m_distNormal, so that the normal pair cached inside it persists
    // between calls.
    std::gamma_distribution<double> m_distGamma;
    // The gamma parameters of B_jj^2 ~ chi-square(m_chiSquareDegFreedom - j),
    // j = 0..n-1: set up (a square root and a division each) once per
    // degrees of freedom and size rather than once per variate.
    std::vector<std::gamma_distribution<double>::param_type> m_chiSquareParams;
    int m_chiSquareDegFreedom = 0;
    ConsoleSink m_console;
};

}  // namespace drel
