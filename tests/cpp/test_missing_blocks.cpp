// The joint draw of values missing together: which entries form blocks, and
// each block's draw against the conditional normal computed from the
// covariance matrix, variate for variate.

#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "DistributionFactory.h"
#include "MissingBlocks.h"

namespace {

using drel::DistributionFactory;
using drel::MissingBlocks;
using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

constexpr int kObserved = 1, kLeft = 2, kMissing = 3;

TEST(MissingBlocks, CoversPeriodsWithTwoOrMoreMissingValuesOnly) {
    // Periods: two missing; one missing beside a censored value; three missing; none.
    MatrixXi flags(3, 4);
    flags << kMissing, kMissing, kMissing, kObserved,
             kMissing, kLeft, kMissing, kObserved,
             kObserved, kObserved, kMissing, kObserved;
    MissingBlocks blocks;
    blocks.index(flags, kMissing, true);
    EXPECT_FALSE(blocks.empty());
    const std::vector<std::vector<bool>> expected = {{true, false, true, false},
                                                     {true, false, true, false},
                                                     {false, false, true, false}};
    for (int i = 0; i < 3; ++i)
        for (int t = 0; t < 4; ++t) EXPECT_EQ(blocks.covers(i, t), expected[i][t]) << i << ", " << t;
    blocks.index(flags, kMissing, false);
    EXPECT_TRUE(blocks.empty());
    EXPECT_FALSE(blocks.covers(0, 0));
}

TEST(MissingBlocks, DrawsEachBlockFromItsConditionalNormal) {
    // The block draws mu_M - P_MM^{-1} P_MO d_O + L^{-T} e with P_MM = L L^T and
    // e its next normal variates: its mean must equal the conditional mean from
    // the covariance, mu_M + S_MO S_OO^{-1} d_O, and L^{-T} L^{-1} the
    // conditional covariance S_MM - S_MO S_OO^{-1} S_OM.
    MatrixXd sigma(4, 4);
    sigma << 2.0, 0.9, 0.5, 0.3,
             0.9, 1.5, 0.4, 0.2,
             0.5, 0.4, 1.2, 0.6,
             0.3, 0.2, 0.6, 1.1;
    const MatrixXd precision = sigma.inverse();
    const VectorXd mu = (VectorXd(4) << 0.5, -1.0, 2.0, 0.25).finished();
    MatrixXi flags = MatrixXi::Constant(4, 2, kObserved);
    flags(0, 1) = flags(2, 1) = kMissing;  // M = {0, 2} in period 1; period 0 complete
    MatrixXd z(4, 2);
    z << 1.0, 7.0, 2.0, 0.3, 3.0, 7.0, 4.0, -0.4;
    MissingBlocks blocks;
    blocks.index(flags, kMissing, true);
    DistributionFactory factory(17), twin(17);
    blocks.draw(precision, mu, z, factory);

    const std::vector<int> m = {0, 2}, o = {1, 3};
    MatrixXd pmm(2, 2), smm(2, 2), smo(2, 2), soo(2, 2);
    VectorXd dO(2);
    for (int a = 0; a < 2; ++a) {
        dO(a) = z(o[a], 1) - mu(o[a]);
        for (int b = 0; b < 2; ++b) {
            pmm(a, b) = precision(m[a], m[b]);
            smm(a, b) = sigma(m[a], m[b]);
            smo(a, b) = sigma(m[a], o[b]);
            soo(a, b) = sigma(o[a], o[b]);
        }
    }
    const VectorXd e = (VectorXd(2) << twin.randNormal(), twin.randNormal()).finished();
    const MatrixXd lower = pmm.llt().matrixL();
    const VectorXd mean = (VectorXd(2) << mu(0), mu(2)).finished() + smo * soo.inverse() * dO;
    const VectorXd expected = mean + lower.transpose().triangularView<Eigen::Upper>().solve(e);
    EXPECT_NEAR(z(0, 1), expected(0), 1e-12);
    EXPECT_NEAR(z(2, 1), expected(1), 1e-12);
    EXPECT_EQ(z(1, 1), 0.3);
    EXPECT_EQ(z(0, 0), 1.0);  // a complete period is left alone
    EXPECT_EQ(factory.randNormal(), twin.randNormal());  // two variates drawn, no more
    const MatrixXd conditional = smm - smo * soo.inverse() * smo.transpose();
    EXPECT_TRUE(((lower * lower.transpose()).inverse() - conditional).cwiseAbs().maxCoeff() < 1e-12);
}

}  // namespace
