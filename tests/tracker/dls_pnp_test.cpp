/*
 * Checks the DLS pose solver against synthetic views whose true pose is known, and two of its
 * algebraic building blocks against direct computation. makeCorrespondences builds a pose with
 * matching image and world points, solve runs the deterministic solver on them, and closest
 * measures how near the best returned solution comes to the truth. The solver may return several
 * poses, so the accuracy tests ask whether one of them is right and not whether all are.
 */
#include "tracker/dls_pnp.hpp"

#include "tracker/cubic_polynomial.hpp"
#include "tracker/synthetic_views.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// features[i] is the projection of world[i] under pose, plus optional noise. The two lists must
// stay equally long and in the same order.
struct Correspondences {
  synthetic::Pose pose;
  std::vector<Eigen::Vector2d> features;
  std::vector<Eigen::Vector3d> world;
};

Correspondences makeCorrespondences(unsigned seed, double maxAngle, int count, double noise) {
  std::mt19937 rng(seed);
  // The pose is drawn first because the points are chosen to be visible from it. All draws share
  // one generator, so reordering these steps would change the data behind every seed.
  Correspondences c{synthetic::randomPose(rng, maxAngle), {}, {}};
  c.world = synthetic::pointsInView(c.pose, count, rng);
  for (const Eigen::Vector3d& point : c.world) {
    c.features.push_back(synthetic::withNoise(c.pose.project(point), noise, rng));
  }
  return c;
}

// Entry i of both lists forms one candidate pose.
struct Solutions {
  theia::QuaternionList rotations;
  std::vector<Eigen::Vector3d> translations;
};

Solutions solve(const Correspondences& c, const Eigen::Vector4d& randomTerms) {
  Solutions solutions;
  theia::DlsPnpDeterministic(
      c.features, c.world, randomTerms, &solutions.rotations, &solutions.translations);
  return solutions;
}

// Smallest pose error (largest entry of the rotation and translation differences) of any
// solution against `pose`.
double closest(const Solutions& solutions, const synthetic::Pose& pose) {
  // With no solutions the result stays infinite. An upper bound on the error then fails, as it
  // should, while a lower bound passes.
  double best = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < solutions.rotations.size(); ++i) {
    // Rotations are compared as matrices because a quaternion and its negative describe the same
    // rotation.
    const double error = std::max(
        synthetic::rotationDistance(solutions.rotations[i].toRotationMatrix(), pose.rotation),
        (solutions.translations[i] - pose.translation).cwiseAbs().maxCoeff());
    best = std::min(best, error);
  }
  return best;
}

double evaluate(const double coefficients[20], const Eigen::Vector3d& s) {
  double value = 0.0;
  // Three variables have 20 monomials of total degree 3 or less, one per coefficient.
  // CubicMonomialIndex supplies the storage order, so the loop order does not matter.
  for (int a = 0; a <= 3; ++a) {
    for (int b = 0; a + b <= 3; ++b) {
      for (int c = 0; a + b + c <= 3; ++c) {
        value += coefficients[theia::CubicMonomialIndex(a, b, c)] * std::pow(s[0], a) *
                 std::pow(s[1], b) * std::pow(s[2], c);
      }
    }
  }
  return value;
}

}  // namespace

TEST(DlsPnpDeterministic, RecoversNoiseFreePoses) {
  struct Case {
    const char* name;
    double maxAngle;
    int count;
    Eigen::Vector4d randomTerms;
  };
  // The random terms are arbitrary fixed values, and the true pose must be found with any of these
  // sets. The largest angle, 2.9, stays below pi, where the rotation's w would reach 0.
  const Case cases[] = {
      {"four points", 0.5, 4, Eigen::Vector4d(0.3, -0.7, 0.1, 0.9)},
      {"six points, large rotation", 2.5, 6, Eigen::Vector4d(-0.2, 0.5, 0.8, -0.4)},
      {"twenty points", 1.5, 20, Eigen::Vector4d(0.6, 0.6, -0.1, 0.2)},
      {"hundred points", 2.9, 100, Eigen::Vector4d(-0.9, 0.05, 0.4, 0.7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 1; seed <= 10; ++seed) {
      const Correspondences correspondences = makeCorrespondences(seed, c.maxAngle, c.count, 0.0);
      const Solutions solutions = solve(correspondences, c.randomTerms);
      ASSERT_EQ(solutions.rotations.size(), solutions.translations.size());
      // Three cubic equations in three unknowns have at most 3 * 3 * 3 = 27 isolated solutions.
      EXPECT_LE(solutions.rotations.size(), 27u);
      EXPECT_LT(closest(solutions, correspondences.pose), 1e-6) << "seed " << seed;
      for (const Eigen::Quaterniond& rotation : solutions.rotations) {
        // A positive w picks one of the two quaternions for a rotation and leaves out half turns,
        // which have w = 0.
        EXPECT_GT(rotation.w(), 0.0);
        EXPECT_NEAR(rotation.norm(), 1.0, 1e-12);
      }
    }
  }
}

TEST(DlsPnpDeterministic, StaysCloseToThePoseUnderNoise) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    const Correspondences correspondences = makeCorrespondences(seed, 1.0, 50, 1e-3);
    const Solutions solutions = solve(correspondences, Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
    // The bound is 20 times the noise level of 1e-3, so the pose may drift a little but must not
    // jump to another solution.
    EXPECT_LT(closest(solutions, correspondences.pose), 0.02) << "seed " << seed;
  }
}

TEST(DlsPnpDeterministic, AppendsTheSameSolutionsOnEveryCall) {
  const Correspondences correspondences = makeCorrespondences(3, 1.0, 8, 1e-3);
  const Eigen::Vector4d terms(0.5, -0.5, 0.25, 0.75);
  const Solutions first = solve(correspondences, terms);
  ASSERT_FALSE(first.rotations.empty());

  Solutions appended;
  // This entry has w = 0, and the first test requires w > 0 of solutions, so it cannot be mistaken
  // for one. It must survive at index 0, which shows that the solver appends and does not clear
  // the lists.
  appended.rotations.push_back(Eigen::Quaterniond(0.0, 1.0, 0.0, 0.0));
  appended.translations.push_back(Eigen::Vector3d(9.0, 9.0, 9.0));
  theia::DlsPnpDeterministic(correspondences.features,
                             correspondences.world,
                             terms,
                             &appended.rotations,
                             &appended.translations);
  ASSERT_EQ(appended.rotations.size(), first.rotations.size() + 1);
  ASSERT_EQ(appended.translations.size(), first.translations.size() + 1);
  EXPECT_EQ(appended.translations[0], Eigen::Vector3d(9.0, 9.0, 9.0));
  for (size_t i = 0; i < first.rotations.size(); ++i) {
    // The comparison is exact and shifted by one for the entry added beforehand. Equal inputs must
    // give identical bits, in the same order.
    EXPECT_EQ(appended.rotations[i + 1].coeffs(), first.rotations[i].coeffs());
    EXPECT_EQ(appended.translations[i + 1], first.translations[i]);
  }
}

// An observation of a point behind the camera: the true pose puts it at negative depth, so that
// solution must go while the other points still determine it exactly.
TEST(DlsPnpDeterministic, DropsSolutionsWithAPointBehindTheCamera) {
  Correspondences correspondences = makeCorrespondences(4, 0.5, 10, 0.0);
  // Shows that the ten points alone do yield the true pose, so its absence further down is caused
  // by the added point.
  ASSERT_LT(
      closest(solve(correspondences, Eigen::Vector4d(0.2, 0.4, -0.3, 0.1)), correspondences.pose),
      1e-6);
  // Takes the camera-space point (0.5, 0.2, -4), at depth -4, back to world coordinates by undoing
  // the translation and then the rotation.
  const Eigen::Vector3d behind =
      correspondences.pose.rotation.transpose() *
      (Eigen::Vector3d(0.5, 0.2, -4.0) - correspondences.pose.translation);
  correspondences.world.push_back(behind);
  correspondences.features.push_back(correspondences.pose.project(behind));
  const Solutions solutions = solve(correspondences, Eigen::Vector4d(0.2, 0.4, -0.3, 0.1));
  // An empty result also passes, because closest then returns infinity. Any solutions that remain
  // must put all eleven points at depth 0 or more.
  EXPECT_GT(closest(solutions, correspondences.pose), 1e-3);
  for (size_t i = 0; i < solutions.rotations.size(); ++i) {
    for (const Eigen::Vector3d& point : correspondences.world) {
      EXPECT_GE((solutions.rotations[i] * point + solutions.translations[i]).z(), 0.0);
    }
  }
}

TEST(DlsPnp, DrawsItsTermsFromTheCLibraryGenerator) {
  const Correspondences correspondences = makeCorrespondences(5, 1.0, 12, 1e-3);
  std::srand(77);
  Eigen::Vector4d terms;
  // Maps 0 to -1 and 2147483647 to 1. The four draws must happen in this order, since they are
  // compared with those DlsPnp makes itself.
  for (int i = 0; i < 4; ++i) terms[i] = 2.0 * std::rand() / 2147483647.0 - 1.0;
  const Solutions expected = solve(correspondences, terms);

  // Seeding again rewinds the generator, so DlsPnp draws the same four numbers as the loop above.
  std::srand(77);
  Solutions solutions;
  theia::DlsPnp(correspondences.features,
                correspondences.world,
                &solutions.rotations,
                &solutions.translations);
  ASSERT_EQ(solutions.rotations.size(), expected.rotations.size());
  for (size_t i = 0; i < expected.rotations.size(); ++i) {
    EXPECT_EQ(solutions.rotations[i].coeffs(), expected.rotations[i].coeffs());
    EXPECT_EQ(solutions.translations[i], expected.translations[i]);
  }
}

// The three cubics are the gradient of r(R̄(s))ᵀ C r(R̄(s)); central differences catch a wrong sign,
// a swapped monomial or a wrong R̄.
TEST(DlsImpl, JacobianCoefficientsAreTheGradientOfTheCost) {
  std::mt19937 rng(8);
  Eigen::Matrix<double, 9, 9> root;
  for (int i = 0; i < 81; ++i) root.data()[i] = synthetic::uniform(rng, -1.0, 1.0);
  // A product of this form is symmetric and never gives a negative cost, like a sum of squared
  // errors.
  const Eigen::Matrix<double, 9, 9> cost = root.transpose() * root;
  double gradient[3][20];
  theia::dls_impl::ExtractJacobianCoefficients(cost, gradient[0], gradient[1], gradient[2]);

  const auto costAt = [&cost](const Eigen::Vector3d& s) {
    Eigen::Matrix3d cross;
    cross << 0.0, -s.z(), s.y(), s.z(), 0.0, -s.x(), -s.y(), s.x(), 0.0;
    // This is a rotation matrix scaled by 1 + |s|², which avoids a division. Its entries are
    // quadratic in s, so the cost has degree 4 and its gradient degree 3, matching the 20
    // coefficients per cubic.
    const Eigen::Matrix3d rotation = (1.0 - s.squaredNorm()) * Eigen::Matrix3d::Identity() +
                                     2.0 * s * s.transpose() - 2.0 * cross;
    Eigen::Matrix<double, 9, 1> r;
    // The rows are stacked one after another. Stacking columns would pair the entries with the
    // wrong parts of the cost matrix.
    for (int row = 0; row < 3; ++row) r.segment<3>(3 * row) = rotation.row(row).transpose();
    return r.dot(cost * r);
  };
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::Vector3d s(synthetic::uniform(rng, -1, 1),
                            synthetic::uniform(rng, -1, 1),
                            synthetic::uniform(rng, -1, 1));
    for (int k = 0; k < 3; ++k) {
      const double h = 1e-5;
      const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(k);
      const double numeric = (costAt(s + step) - costAt(s - step)) / (2.0 * h);
      // The tolerance is relative for gradients above 1 and absolute below that, so values near
      // zero do not demand impossible precision.
      EXPECT_NEAR(evaluate(gradient[k], s), numeric, 1e-5 * std::max(1.0, std::abs(numeric)));
    }
  }
}

TEST(DlsImpl, LeftMultiplyMatrixActsLikeTheMatrixOnThePoint) {
  Eigen::Matrix3d matrix;
  // The matrix is not symmetric, so mixing up rows and columns would change the product. The
  // expected vector is (3.5, 6.5, 11.5), and all intermediate values are exact in binary, which
  // permits the comparison without a tolerance.
  matrix << 1, 2, 3, 4, 5, 6, 7, 8, 10;
  const Eigen::Vector3d point(0.5, -1.5, 2.0);
  Eigen::Matrix<double, 9, 1> rowMajor;
  rowMajor << 1, 2, 3, 4, 5, 6, 7, 8, 10;
  EXPECT_EQ(theia::dls_impl::LeftMultiplyMatrix(point) * rowMajor, matrix * point);
}
