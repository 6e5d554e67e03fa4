// The censored variables' moves: the normal quantile of a log-probability,
// the move's draws of censored values and carrying of missing ones, and the chain
// without censored values, which the moves must leave as it was; the pilot's
// choice of the moves that pay.

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "CensoredMoves.h"
#include "ConditionalNormal.h"
#include "DistributionFactory.h"
#include "DrelG.h"
#include "LogProbability.h"
#include "MoveTrial.h"
#include "test_support.h"

namespace {

using drel::CensoredMove;
using drel::DrelG;
using drel_test::Thrown;
using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NormalQuantileOfLog, InvertsTheLogCdfInBothTails) {
    for (const double z : {-1e4, -300.0, -38.5, -37.0, -36.8, -36.6, -20.0, -5.0, -1.98, -1.96, -1.2, -0.3, 0.0, 1e-9,
                           0.4, 1.96, 1.98, 2.0, 5.0, 8.0}) {
        const double back = drel::normalQuantileOfLog(drel::logNormalCdf(z));
        EXPECT_NEAR(back, z, 4e-15 * std::max(1.0, std::abs(z))) << "z = " << z;
    }
    for (double z = -36.7; z < 8.0; z += 0.0137) {
        const double back = drel::normalQuantileOfLog(drel::logNormalCdf(z));
        ASSERT_NEAR(back, z, 4e-15 * std::max(1.0, std::abs(z))) << "z = " << z;
    }
    // Above 8, Phi(z) rounds to 1 within 1e-15 and log Phi(z) keeps only
    // its first digits: the quantile follows log Phi, not z.
    const double logp = drel::logNormalCdf(8.5);
    EXPECT_NEAR(drel::logNormalCdf(drel::normalQuantileOfLog(logp)), logp, 1e-14 * std::abs(logp));
    EXPECT_EQ(drel::normalQuantileOfLog(0.0), kInf);
    EXPECT_EQ(drel::normalQuantileOfLog(-kInf), -kInf);
    EXPECT_DOUBLE_EQ(drel::normalQuantileOfLog(std::log(0.975)), 1.959963984540054);
}

// The quantile of a probability given as itself: as accurate where p is far
// from 1, and within the rounding of p (2^-53 p, magnified by 1 / phi(z))
// near 1.
TEST(NormalQuantileOfProbability, InvertsTheCdf) {
    for (double z = -36.7; z < 6.0; z += 0.0137) {
        const double p = 0.5 * std::erfc(-z / std::sqrt(2.0));
        const double rounding = 1.2e-16 * p / std::exp(drel::logNormalPdf(z));
        const double tolerance = 4e-15 * std::max(1.0, std::abs(z)) + rounding;
        ASSERT_NEAR(drel::normalQuantileOfProbability(p), z, tolerance) << "z = " << z;
    }
    EXPECT_EQ(drel::normalQuantileOfProbability(0.0), -kInf);
    EXPECT_EQ(drel::normalQuantileOfProbability(1.0), kInf);
    EXPECT_DOUBLE_EQ(drel::normalQuantileOfProbability(0.975), 1.959963984540054);
}

// A variable censored on both sides and missing in places, beside two
// others: a move of its regression draws every censored value afresh on its
// side, keeps every missing value at its standardised residual, the others'
// values and parameters as they were, and the covariance positive definite.
TEST(CensoredMove, DrawsTheCensoredValuesAndCarriesTheMissingOnes) {
    const int n = 3, periods = 60, i = 1;
    MatrixXd z = drel_test::randomData(n, periods, 11);
    const double low = 1.2, high = 3.6;
    std::vector<int> observed, censored, missing;
    std::vector<double> sides, thresholds;
    for (int t = 0; t < periods; ++t) {
        if (t % 9 == 4) {
            missing.push_back(t);
        } else if (z(i, t) <= low) {
            censored.push_back(t), sides.push_back(1.0), thresholds.push_back(low);
        } else if (z(i, t) >= high) {
            censored.push_back(t), sides.push_back(-1.0), thresholds.push_back(high);
        } else {
            observed.push_back(t);
        }
    }
    ASSERT_GT(censored.size(), 15u);
    const MatrixXd cov0 = drel_test::randomSpd(n, 3) + MatrixXd::Identity(n, n);
    const VectorXd mu0 = (VectorXd(n) << 0.1, 2.2, 3.9).finished();
    const MatrixXd precision0 = cov0.inverse();

    // The missing values' positions under (mu, cov): their residuals in the
    // conditional normal of variable i given the others.
    const auto positions = [&](const VectorXd& mu, const MatrixXd& cov, const MatrixXd& values) {
        drel::ConditionalNormal conditional;
        conditional.compute(cov.inverse(), mu, i);
        std::vector<double> out;
        for (const int t : missing)
            out.push_back((values(i, t) - conditional.mean(values.col(t))) / conditional.stdev());
        return out;
    };

    CensoredMove move(i, observed, censored, sides, thresholds, missing);
    drel::DistributionFactory random(5);
    VectorXd mu = mu0;
    MatrixXd cov = cov0;
    move.apply(8, mu, cov, precision0, z, random);
    ASSERT_GT(move.accepted(), 0);
    EXPECT_EQ(move.proposed(), 8);

    const std::vector<double> before = positions(mu0, cov0, drel_test::randomData(n, periods, 11));
    const std::vector<double> after = positions(mu, cov, z);
    for (size_t k = 0; k < before.size(); ++k) EXPECT_NEAR(after[k], before[k], 1e-11) << "entry " << k;
    const MatrixXd original = drel_test::randomData(n, periods, 11);
    for (size_t k = 0; k < censored.size(); ++k) {
        const int t = censored[k];
        EXPECT_TRUE(sides[k] > 0 ? z(i, t) <= low : z(i, t) >= high) << "period " << t;
        EXPECT_NE(z(i, t), original(i, t)) << "period " << t;
    }
    for (const int t : observed) EXPECT_EQ(z(i, t), original(i, t));
    EXPECT_EQ(z.row(0), original.row(0));
    EXPECT_EQ(z.row(2), original.row(2));
    EXPECT_EQ(mu(0), mu0(0));
    EXPECT_EQ(mu(2), mu0(2));
    EXPECT_EQ(cov(0, 0), cov0(0, 0));
    EXPECT_EQ(cov(0, 2), cov0(0, 2));
    EXPECT_EQ(cov(2, 2), cov0(2, 2));
    EXPECT_EQ(cov, cov.transpose());
    EXPECT_EQ(Eigen::LLT<MatrixXd>(cov).info(), Eigen::Success);
    EXPECT_NE(mu(i), mu0(i));
}

// Moves on without a censored value (observed and missing values only) make
// no move and no draw: the chain is the one without moves, bit for bit. With
// a censored value they change it.
TEST(CensoredMove, AChainWithoutCensoredValuesIsTheChainWithoutMoves) {
    const int n = 3, periods = 40;
    const MatrixXd data = drel_test::randomData(n, periods, 8);
    MatrixXi flags = MatrixXi::Constant(n, periods, DrelG::OBSERVED);
    for (int t = 0; t < periods; t += 7) flags(t % n, t) = DrelG::MISSING;
    const MatrixXd left = MatrixXd::Constant(n, 1, -kInf), right = MatrixXd::Constant(n, 1, kInf);
    const auto chain = [&](bool moves, const MatrixXi& f, const MatrixXd& l) {
        auto g = drel_test::makeQuietly<DrelG>(n, 10, 50, 21);
        g->seedVisitingOrder(21);
        g->setCensoredMoves(moves);
        const auto o = drel_test::run([&] { g->sample(data, f, l, right); });
        EXPECT_EQ(o.thrown, Thrown::Nothing) << o.what;
        return g;
    };
    const auto plain = chain(false, flags, left), moved = chain(true, flags, left);
    EXPECT_TRUE(moved->getCensoredMoves());
    EXPECT_TRUE(moved->censoredMoves().empty());
    for (int k = 0; k < 40; ++k) {
        EXPECT_EQ(moved->keptMu()[k], plain->keptMu()[k]) << "slot " << k;
        EXPECT_EQ(moved->keptV()[k], plain->keptV()[k]) << "slot " << k;
    }

    MatrixXi censoredFlags = flags;
    MatrixXd censoredLeft = left;
    censoredLeft(2, 0) = 4.0;
    for (int t = 0; t < periods; ++t)
        if (censoredFlags(2, t) == DrelG::OBSERVED && data(2, t) <= 4.0) censoredFlags(2, t) = DrelG::LEFTCENSORED;
    const auto plainCensored = chain(false, censoredFlags, censoredLeft);
    const auto movedCensored = chain(true, censoredFlags, censoredLeft);
    ASSERT_EQ(movedCensored->censoredMoves().size(), 1u);
    EXPECT_EQ(movedCensored->censoredMoves()[0].variable(), 2);
    EXPECT_EQ(movedCensored->censoredMoves()[0].proposed(), 50);
    EXPECT_GT(movedCensored->censoredMoves()[0].accepted(), 25);
    EXPECT_NE(movedCensored->keptMu()[0], plainCensored->keptMu()[0]);
}

// Pilot traces of three variables: 0 without censored values and 1 and 2
// with; every statistic is independent from sweep to sweep but, in the
// sweeps without the moves, variable 1's, which crawls (lag-1
// autocorrelation 0.995), and variable 2's (0.8). Variable 1 keeps its move
// whatever it costs; variable 2's is kept while it costs less than the
// slower mixing loses.
TEST(MoveTrial, KeepsTheMovesThatPayForTheirCost) {
    using drel::MoveTrial;
    MoveTrial trial(3, {1, 2});
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    VectorXd mu = VectorXd::Zero(3);
    MatrixXd cov = MatrixXd::Identity(3, 3);
    for (int sweep = 0; sweep < MoveTrial::kSweeps; ++sweep) {
        const bool on = MoveTrial::movesOn(sweep);
        for (int i = 0; i < 3; ++i) {
            const double rho = on ? 0.0 : i == 1 ? 0.995 : i == 2 ? 0.8 : 0.0;
            mu[i] = rho * mu[i] + std::sqrt(1.0 - rho * rho) * normal(rng);
            cov(i, i) = std::exp(rho * std::log(cov(i, i)) + std::sqrt(1.0 - rho * rho) * normal(rng));
        }
        trial.record(sweep, mu, cov);
    }
    EXPECT_GT(trial.essPerSweep(1, MoveTrial::Sweeps::With), 30 * trial.essPerSweep(1, MoveTrial::Sweeps::Without));
    EXPECT_EQ(trial.choose(1.0, {1000.0, 0.5}), (std::vector<int>{1, 2}));
    EXPECT_EQ(trial.choose(1.0, {1.0, 50.0}), std::vector<int>{1});
}

}  // namespace
