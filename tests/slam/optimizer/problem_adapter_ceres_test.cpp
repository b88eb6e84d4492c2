/*
 * Exercises the Ceres-backed problem adapter, from solver choice to solve results and dense
 * evaluation. A test registers poses, points, cameras and inertial states as raw pointers, adds
 * residuals that refer to the same pointers, finishes the problem and then solves or evaluates it;
 * solved values appear in the test's own arrays, which must stay alive meanwhile. Column counts of
 * the Jacobian reveal which blocks are free, and the Ceres summary reveals what the solver did. An
 * adapter shared between cases is reset before the next problem is built.
 */
#include "slam/optimizer/problem_adapter_ceres.hpp"

#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/optimizer/cost_function_check.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/optimizer/problem_adapter_ceres_solve.hpp"
#include "slam/optimizer/projection_functions.hpp"

#include <Eigen/Geometry>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using slam::ProblemAdapter;
using slamtest::kPinhole;
using Residual = slam::ProblemAdapter::ResidualBlock;

namespace {

// Serves as a damping value that compares false with everything, so a range check on it can go
// either way by accident.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Eigen's own coefficient order, x, y, z, w, which ceres::EigenQuaternionManifold also works on.
std::array<double, 4> storage(const Eigen::Quaterniond& q) {
  return {q.x(), q.y(), q.z(), q.w()};
}

Eigen::Quaterniond turn(double angle, const Eigen::Vector3d& axis) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// Noise parameters are the defaults in all tests, so expected values may use them, such as the
// Huber knee of 1.5.
std::unique_ptr<ProblemAdapter> makeAdapter(bool force2d = false) {
  // The adapter reads the record only while it is made.
  odometry::SlamOptimizerParameters parameters;
  parameters.force2d = force2d;
  return slam::createCeresProblemAdapter(parameters, slam::NoiseParameters::defaults());
}

// A small bundle adjustment: three key frames on a line looking along +z, twelve points in front,
// every point seen by every key frame through an identity camera in normalized coordinates.
// The first key frame is fixed; the others and the points start perturbed.
struct BundleAdjustment {
  // Measurements are computed from the exact geometry before anything is perturbed, so a perfect
  // fit exists and a solve can bring the cost close to zero.
  explicit BundleAdjustment(bool freePoints, bool perturb = true) {
    for (int k = 0; k < 3; ++k) {
      positions[k] = {0.5 * k, 0.1 * k, 0.0};
      orientations[k] = storage(turn(0.05 * k, {0, 1, 0}));
    }
    for (int i = 0; i < 12; ++i) {
      points[i] = {-1.0 + 0.2 * i, 0.5 * std::sin(i), 4.0 + 0.3 * (i % 4)};
    }
    for (int k = 0; k < 3; ++k) {
      const Eigen::Quaterniond q(
          orientations[k][3], orientations[k][0], orientations[k][1], orientations[k][2]);
      for (int i = 0; i < 12; ++i) {
        // Inverse pose: subtract the key frame's position, then rotate into its body frame. With
        // an identity camera, dividing by z gives the normalized image point.
        const Eigen::Vector3d body = q.conjugate() * (Eigen::Vector3d(points[i].data()) -
                                                      Eigen::Vector3d(positions[k].data()));
        measurements[k][i] = Eigen::Vector2f(body.x() / body.z(), body.y() / body.z());
      }
    }
    if (!perturb) return;
    // Moves key frame 1 by 0.05 and key frame 2 by 0.10 along x; key frame 0 is the fixed one and
    // keeps its place.
    for (int k = 1; k < 3; ++k) positions[k][0] += 0.05 * k;
    if (freePoints) {
      // i % 3 - 1 runs through -1, 0, 1, so the points move by -0.02, 0 and 0.02 in y. Fixed
      // points are left exact, or no perfect fit would exist.
      for (int i = 0; i < 12; ++i) points[i][1] += 0.02 * (i % 3 - 1);
    }
  }

  // Registers blocks before the residuals that use them and finishes the problem last. The adapter
  // receives pointers into this object, so the object must neither move nor die while the adapter
  // still works on it.
  void build(ProblemAdapter& adapter, bool freePoints, bool withZeroRow = false) {
    adapter.reset();
    for (int k = 0; k < 3; ++k) {
      // The two flags hold position and orientation constant; both are set for the first key frame
      // alone.
      adapter.addPose({positions[k].data(), orientations[k].data(), k == 0, k == 0});
    }
    for (auto& point : points) adapter.addPoint({point.data(), !freePoints});
    // The camera's position and orientation are held, and there are no intrinsics because the
    // measurements are already normalized.
    adapter.addCamera(
        {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 12; ++i) {
        Residual::Reprojection r;
        r.measurement = measurements[k][i];
        // An error of 0.01 in normalized coordinates weighs as a residual of 1.
        r.whitening = Eigen::Matrix2f::Identity() * 100.0f;
        r.position = positions[k].data();
        r.orientation = orientations[k].data();
        r.point = points[i].data();
        r.cameraPosition = cameraPosition.data();
        r.cameraOrientation = cameraOrientation.data();
        r.withZeroRow = withZeroRow;
        adapter.addReprojection(r);
      }
    }
    adapter.finishProblem();
  }

  std::array<std::array<double, 3>, 3> positions;
  std::array<std::array<double, 4>, 3> orientations;
  std::array<std::array<double, 3>, 12> points;
  std::array<std::array<Eigen::Vector2f, 12>, 3> measurements;
  std::array<double, 3> cameraPosition = {0, 0, 0};
  std::array<double, 4> cameraOrientation = {0, 0, 0, 1};
};

// Checks the options as built, without solving: the damping becomes a trust region radius, and the
// kinds of free blocks decide the linear solver.
TEST(CeresSolverOptions, FollowTheProblemAndTheDamping) {
  struct Case {
    const char* name;
    bool freePoints;
    bool freeImuStates;
    double lambda;
    double radius;
    ceres::LinearSolverType solver;
  };
  // The radius is the inverse of the damping, 1 / 0.01 = 100. Zero damping gives the widest
  // radius, 1e16, and a negative or NaN value gives 1e4, which is Ceres' default.
  const Case cases[] = {
      {"bundle adjustment, default damping", true, false, 0.01, 100.0, ceres::DENSE_SCHUR},
      {"inertial states, no damping", true, true, 0.0, 1e16, ceres::SPARSE_NORMAL_CHOLESKY},
      {"pose graph, negative damping", false, false, -1.0, 1e4, ceres::SPARSE_NORMAL_CHOLESKY},
      {"not a number", false, true, kNaN, 1e4, ceres::SPARSE_NORMAL_CHOLESKY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ceres::Solver::Options options =
        slam::solverOptions(c.freePoints, c.freeImuStates, 37, c.lambda);
    // Ceres judges the combination itself, including whether the chosen solver and sparse library
    // exist in this build.
    std::string error;
    EXPECT_TRUE(options.IsValid(&error)) << error;
    EXPECT_DOUBLE_EQ(options.initial_trust_region_radius, c.radius);
    EXPECT_EQ(options.linear_solver_type, c.solver);
    // Debian's Ceres would otherwise pick SuiteSparse.
    EXPECT_EQ(options.sparse_linear_algebra_library_type, ceres::EIGEN_SPARSE);
    // An arbitrary count that is unlikely to be a default, so it shows that the argument arrives.
    EXPECT_EQ(options.max_num_iterations, 37);
    EXPECT_EQ(options.num_threads, 1);
  }
}

// Pins the return codes: 0 when the solve improved the problem, 1 when there was nothing to
// improve, and 2 when evaluation failed or the final cost is too high to accept.
TEST(CeresProblemAdapter, SolveResults) {
  // The build functions capture these arrays by reference and the adapter keeps their addresses,
  // so they are declared outside the loop and refilled per case.
  std::array<double, 3> position, point, cameraPosition = {0, 0, 0};
  std::array<double, 4> orientation = {0, 0, 0, 1}, cameraOrientation = {0, 0, 0, 1};
  std::array<double, 4> intrinsics = {400, 400, 320, 240};
  const auto prior = [&](const Eigen::Vector3d& mean, float weight) {
    Residual::PositionPrior r;
    r.position = position.data();
    r.mean = mean;
    r.sqrtInformation = Eigen::Matrix3f::Identity() * weight;
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(ProblemAdapter&)> build;
    int expected;
  };
  // Every function assumes a freshly reset adapter and a position at the origin, which the loop
  // below provides.
  const Case cases[] = {
      {"improved",
       [&](ProblemAdapter& a) {
         a.addPose({position.data(), orientation.data(), false, true});
         a.addPositionPrior(prior({1, 2, 3}, 1.0f));
       },
       0},
      {"already at the minimum",
       [&](ProblemAdapter& a) {
         a.addPose({position.data(), orientation.data(), false, true});
         a.addPositionPrior(prior({0, 0, 0}, 1.0f));
       },
       1},
      {"every block constant",
       [&](ProblemAdapter& a) {
         a.addPose({position.data(), orientation.data(), true, true});
         a.addPositionPrior(prior({1, 2, 3}, 1.0f));
       },
       1},
      // Converges, but to a cost no sound problem of ours reaches.
      {"cost above 1e10",
       [&](ProblemAdapter& a) {
         // The two priors pull equally, so the minimum is halfway at (0.5, 0.5, 0.5). Each squared
         // distance is then 0.75, and the cost is 0.5 · 2 · 0.75 · 1e12 = 7.5e11.
         a.addPose({position.data(), orientation.data(), false, true});
         a.addPositionPrior(prior({0, 0, 0}, 1e6f));
         a.addPositionPrior(prior({1, 1, 1}, 1e6f));
       },
       2},
      {"evaluation fails",
       [&](ProblemAdapter& a) {
         // The pose is constant and the point free, so Ceres has something to optimise and really
         // evaluates the failing projection.
         a.addPose({position.data(), orientation.data(), true, true});
         point = {30.0, 0.0, 1.0};  // beyond what the camera images
         a.addPoint({point.data(), false});
         a.addCamera({cameraPosition.data(),
                      cameraOrientation.data(),
                      intrinsics.data(),
                      4,
                      true,
                      true,
                      false});
         Residual::Reprojection r;
         r.position = position.data();
         r.orientation = orientation.data();
         r.point = point.data();
         r.cameraPosition = cameraPosition.data();
         r.cameraOrientation = cameraOrientation.data();
         r.intrinsics = intrinsics.data();
         r.intrinsicsCount = 4;
         r.projection = &kPinhole;
         a.addReprojection(r);
       },
       2},
  };
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases move the position, so it goes back to the origin before the problem is built.
    position = {0, 0, 0};
    adapter->reset();
    c.build(*adapter);
    adapter->finishProblem();
    EXPECT_EQ(adapter->solve(50, 0.01), c.expected)
        << slam::lastSolveSummary(*adapter).BriefReport();
    // Result 1 promises that the values are untouched, hence an exact comparison.
    if (c.expected == 1) {
      EXPECT_EQ(position, (std::array<double, 3>{0, 0, 0}));
    }
  }
}

// Goes through the adapter and not through solverOptions, so it also covers how the adapter finds
// out which blocks are free.
TEST(CeresProblemAdapter, SchurSolverOnlyForFreePointsWithoutFreeInertialStates) {
  struct Case {
    const char* name;
    bool freePoints;
    bool freeSpeedAndBiases;
    ceres::LinearSolverType expected;
  };
  const Case cases[] = {
      {"bundle adjustment", true, false, ceres::DENSE_SCHUR},
      {"fixed points", false, false, ceres::SPARSE_NORMAL_CHOLESKY},
      {"free inertial state", true, true, ceres::SPARSE_NORMAL_CHOLESKY},
  };
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleAdjustment ba(c.freePoints);
    ba.build(*adapter, c.freePoints);
    std::array<double, 9> speedAndBiases = {};
    if (c.freeSpeedAndBiases) {
      // The free inertial state touches no reprojection; its mere presence must be enough to leave
      // the Schur solver. The prior puts it into a residual without adding any weight.
      adapter->addSpeedAndBiases({speedAndBiases.data(), false});
      adapter->addSpeedAndBiasesPrior({speedAndBiases.data()});
    }
    EXPECT_EQ(adapter->solve(50, 0.01), 0);
    const ceres::Solver::Summary& summary = slam::lastSolveSummary(*adapter);
    // The solver used is compared and not the one requested, since Ceres may replace a choice that
    // does not suit the problem.
    EXPECT_EQ(summary.linear_solver_type_used, c.expected);
    // Free points leave the scale open, so the fit is what the solve must reach.
    EXPECT_LT(summary.final_cost, 1e-8);
  }
}

// A point seen once, without its depth, leaves the bundle adjustment rank-deficient. Without
// damping (the widest trust region) the Schur solver's Cholesky fails on it at once, and Ceres
// says so on the console. The point is held for the solve and free again after it.
TEST(CeresProblemAdapter, HoldsBlocksThatFewerResidualsReachThanTheirDegreesOfFreedom) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  BundleAdjustment ba(true);
  ba.build(*adapter, true);
  // Three unknowns against the two rows of one reprojection: the depth along the ray is
  // undetermined.
  std::array<double, 3> seenOnce = {0.3, -0.2, 5.0};
  const std::array<double, 3> start = seenOnce;
  adapter->addPoint({seenOnce.data(), false});
  Residual::Reprojection r;
  // (0.3 / 5, -0.2 / 5) is the point seen from the origin, but key frame 1 stands near x = 0.55.
  // The residual is therefore not zero, and a point that was free would be pulled away from its
  // start.
  r.measurement = Eigen::Vector2f(0.06f, -0.04f);
  r.whitening = Eigen::Matrix2f::Identity() * 100.0f;
  r.position = ba.positions[1].data();
  r.orientation = ba.orientations[1].data();
  r.point = seenOnce.data();
  r.cameraPosition = ba.cameraPosition.data();
  r.cameraOrientation = ba.cameraOrientation.data();
  adapter->addReprojection(r);
  // The point and its residual came after build() had finished the problem, so it is finished once
  // more.
  adapter->finishProblem();

  // Ceres reports a failed factorisation on stderr, so any text there means that the rank
  // deficiency reached the solver.
  testing::internal::CaptureStderr();
  // A damping of 0 selects the radius 1e16, which leaves next to nothing to hide a singular
  // system.
  const int result = adapter->solve(50, 0.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const ceres::Solver::Summary& summary = slam::lastSolveSummary(*adapter);
  EXPECT_EQ(result, 0) << summary.FullReport();
  // A solve can recover from rejected steps and still return 0; looking at every iteration rules
  // that out.
  for (const ceres::IterationSummary& iteration : summary.iterations) {
    EXPECT_TRUE(iteration.step_is_valid) << "iteration " << iteration.iteration;
  }
  // Exact equality shows that the point was held and not merely moved a little.
  EXPECT_EQ(seenOnce, start);
  Eigen::MatrixXd jacobian;
  adapter->evaluate(&jacobian, nullptr, nullptr, nullptr);
  // Two free key frames and thirteen free points, the held one among them again.
  EXPECT_EQ(jacobian.cols(), 2 * 6 + 13 * 3);
}

// The zero row changes nothing the solve computes: the same steps to the same values, a point
// seen once by a plain reprojection still held. With the depth form beside the plain one, the
// rows on the points all have three rows, and Ceres eliminates them with its fixed-size code.
TEST(CeresProblemAdapter, ZeroRowLeavesTheSolveAsItIs) {
  // Each run owns its arrays and starts from the same perturbed values, so a difference between
  // the results comes from the zero row alone.
  struct Solved {
    BundleAdjustment ba{true};
    std::array<double, 3> seenOnce = {0.3, -0.2, 5.0};
    ceres::Solver::Summary summary;
    Eigen::VectorXd residuals;
  };
  // The adapter lives for one call, so the summary and the residuals are copied out before it
  // goes.
  const auto solve = [](Solved& s, bool withZeroRow) {
    const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
    s.ba.build(*adapter, true, withZeroRow);
    adapter->addPoint({s.seenOnce.data(), false});
    Residual::Reprojection r;
    r.measurement = Eigen::Vector2f(0.06f, -0.04f);
    r.whitening = Eigen::Matrix2f::Identity() * 100.0f;
    r.position = s.ba.positions[1].data();
    r.orientation = s.ba.orientations[1].data();
    r.point = s.seenOnce.data();
    r.cameraPosition = s.ba.cameraPosition.data();
    r.cameraOrientation = s.ba.cameraOrientation.data();
    r.withZeroRow = withZeroRow;
    adapter->addReprojection(r);
    // This residual has three rows. Beside it, two-row reprojections give the point rows mixed
    // sizes, while padded ones give them a single size.
    Residual::ReprojectionWithDepth d;
    d.inverseDepth = 0.25f;
    d.sqrtInformation = Eigen::Matrix3f::Identity() * 10.0f;
    d.position = s.ba.positions[2].data();
    d.orientation = s.ba.orientations[2].data();
    d.point = s.ba.points[5].data();
    adapter->addReprojectionWithDepth(d);
    adapter->finishProblem();
    EXPECT_EQ(adapter->solve(50, 0.01), 0);
    s.summary = slam::lastSolveSummary(*adapter);
    adapter->evaluate(nullptr, &s.residuals, nullptr, nullptr);
  };
  Solved plain;
  Solved padded;
  solve(plain, false);
  solve(padded, true);

  // Ceres reports row, eliminated and remaining block sizes, with d for dynamic. Mixed rows of two
  // and three fall back to dynamic code; with padding, rows, points and pose tangents are all of
  // size 3.
  EXPECT_EQ(plain.summary.schur_structure_used, "d,d,d");
  EXPECT_EQ(padded.summary.schur_structure_used, "3,3,3");
  // Both runs must hold the point seen once. In the padded run its residual has three rows, as
  // many as the point has unknowns, so counting rows alone would wrongly set it free.
  EXPECT_EQ(padded.seenOnce, plain.seenOnce);
  EXPECT_EQ(padded.summary.iterations.size(), plain.summary.iterations.size());
  EXPECT_NEAR(padded.summary.final_cost, plain.summary.final_cost, 1e-12);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(padded.ba.positions[k][i], plain.ba.positions[k][i], 1e-12);
    }
  }
  for (int p = 0; p < 12; ++p) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(padded.ba.points[p][i], plain.ba.points[p][i], 1e-12);
  }
  // 37 plain residuals and the depth one; the padded residuals' third rows are zero.
  ASSERT_EQ(plain.residuals.size(), 37 * 2 + 3);
  ASSERT_EQ(padded.residuals.size(), 37 * 3 + 3);
  // Residual j starts at row 2j in the plain run and at row 3j in the padded one: for j = 1, rows
  // 2 and 3 match rows 3 and 4, and row 5 is the zero row.
  for (int j = 0; j < 37; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(padded.residuals[3 * j], plain.residuals[2 * j], 1e-12);
    EXPECT_NEAR(padded.residuals[3 * j + 1], plain.residuals[2 * j + 1], 1e-12);
    EXPECT_EQ(padded.residuals[3 * j + 2], 0.0);
  }
}

// Puts the same prior at (1, 2, 3) on a free key frame, a fixed one and a free camera, so the
// three react differently for no reason but how they were registered.
TEST(CeresProblemAdapter, Force2dHoldsKeyFrameHeightButNotCameraHeight) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter(true);
  std::array<double, 3> keyFrame = {0, 0, 0.5}, fixedKeyFrame = {4, 5, 6}, camera = {0, 0, 0.5};
  std::array<double, 4> orientation = {0, 0, 0, 1}, fixedOrientation = {0, 0, 0, 1},
                        cameraOrientation = {0, 0, 0, 1};
  adapter->addPose({keyFrame.data(), orientation.data(), false, true});
  adapter->addPose({fixedKeyFrame.data(), fixedOrientation.data(), true, true});
  adapter->addCamera({camera.data(), cameraOrientation.data(), nullptr, 0, false, true, true});
  for (double* block : {keyFrame.data(), fixedKeyFrame.data(), camera.data()}) {
    Residual::PositionPrior r;
    r.position = block;
    r.mean = Eigen::Vector3d(1, 2, 3);
    adapter->addPositionPrior(r);
  }
  adapter->finishProblem();
  Eigen::MatrixXd jacobian;
  adapter->evaluate(&jacobian, nullptr, nullptr, nullptr);
  // The fixed key frame has residual rows but no columns.
  EXPECT_EQ(jacobian.cols(), 2 + 3);  // the key frame's x and y, the camera's x, y and z

  EXPECT_EQ(adapter->solve(50, 0.01), 0);
  EXPECT_NEAR(keyFrame[0], 1.0, 1e-3);
  EXPECT_NEAR(keyFrame[1], 2.0, 1e-3);
  // The prior asks for a height of 3, so an unchanged 0.5 shows that z was taken out of the
  // optimisation and not just weakly weighted.
  EXPECT_EQ(keyFrame[2], 0.5);
  EXPECT_EQ(fixedKeyFrame, (std::array<double, 3>{4, 5, 6}));
  // The camera starts at the same height of 0.5 and is free to reach 3.
  EXPECT_NEAR(camera[2], 3.0, 1e-3);
}

// A link that contradicts a strong prior is switched off, a consistent one fully on, both within
// the switch's bounds [0, 1].
TEST(CeresProblemAdapter, SwitchStaysWithinItsBounds) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  std::array<double, 3> p1 = {0, 0, 0}, p2 = {1, 0, 0};
  std::array<double, 4> q1 = {0, 0, 0, 1}, q2 = {0, 0, 0, 1};
  std::array<double, 1> consistentSwitch = {0.5}, wrongSwitch = {0.5};
  // Pose 1 is the fixed anchor, so the links can be satisfied only by moving pose 2 or by lowering
  // their switches.
  adapter->addPose({p1.data(), q1.data(), true, true});
  adapter->addPose({p2.data(), q2.data(), false, false});
  // At a weight of 100 against 10 for the links, the prior keeps pose 2 near (1, 0, 0) and leaves
  // the wrong link to its switch.
  Residual::PositionPrior prior;
  prior.position = p2.data();
  prior.mean = Eigen::Vector3d(1, 0, 0);
  prior.sqrtInformation = Eigen::Matrix3f::Identity() * 100.0f;
  adapter->addPositionPrior(prior);
  // Adds a relative pose with a switch of its own, so the two links are judged independently.
  const auto link = [&](const Eigen::Vector3d& relativePosition, double* switchVariable) {
    Residual::RelativePose r;
    r.position1 = p1.data();
    r.orientation1 = q1.data();
    r.position2 = p2.data();
    r.orientation2 = q2.data();
    r.relativePosition = relativePosition;
    r.sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity() * 10.0f;
    r.switchVariable = switchVariable;
    r.switchPriorCovariance = 0.1;
    adapter->addRelativePose(r);
  };
  // The relative position is that of pose 1 seen from pose 2: (0, 0, 0) - (1, 0, 0) = (-1, 0, 0),
  // an exact fit.
  link({-1, 0, 0}, consistentSwitch.data());
  // Off by (4, 2, 0) from the true relative position. That is a distance of 4.47 and a weighted
  // error of 44.7 with the switch fully on.
  link({3, 2, 0}, wrongSwitch.data());
  adapter->finishProblem();
  EXPECT_EQ(adapter->solve(100, 0.01), 0);
  EXPECT_GE(wrongSwitch[0], 0.0);
  // The switch may stay slightly above zero, since its own prior still pulls it towards on; the
  // same holds in reverse for the upper limit of the other switch.
  EXPECT_LT(wrongSwitch[0], 0.05);
  EXPECT_LE(consistentSwitch[0], 1.0);
  EXPECT_GT(consistentSwitch[0], 0.95);
}

// Variable columns of a camera seen through one reprojection residual (key frame and point fixed).
TEST(CeresProblemAdapter, AddCameraRegistersIntrinsicsAsVariable) {
  // Columns count free directions, with three for an orientation. Blocks count everything the
  // problem contains, whether constant or not, so fixing the extrinsics changes the first figure
  // and not the second.
  struct Case {
    const char* name;
    bool withoutIntrinsics;
    bool fixExtrinsics;
    int columns;
    int blocks;
  };
  // Six blocks are the key frame's two, the point, the camera's two and the intrinsics; without
  // intrinsics there are five.
  const Case cases[] = {
      {"everything free", false, false, 3 + 3 + 4, 6},
      {"fixed extrinsics", false, true, 4, 6},
      {"without intrinsics", true, false, 3 + 3, 5},
      {"without intrinsics, fixed", true, true, 0, 5},
  };
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<double, 3> position = {0, 0, 0}, point = {0.1, 0.2, 3}, cameraPosition = {0, 0, 0};
    std::array<double, 4> orientation = {0, 0, 0, 1}, cameraOrientation = {0, 0, 0, 1};
    std::array<double, 4> intrinsics = {400, 400, 320, 240};
    adapter->reset();
    adapter->addPose({position.data(), orientation.data(), true, true});
    adapter->addPoint({point.data(), true});
    adapter->addCamera({cameraPosition.data(),
                        cameraOrientation.data(),
                        intrinsics.data(),
                        4,
                        c.fixExtrinsics,
                        c.fixExtrinsics,
                        c.withoutIntrinsics});
    Residual::Reprojection r;
    // The point projects to about (0.033, 0.067) in normalized coordinates or (333.3, 266.7) in
    // pixels. The measurement lies close by but not on it, in the units of each variant.
    r.measurement =
        c.withoutIntrinsics ? Eigen::Vector2f(0.03f, 0.07f) : Eigen::Vector2f(335.0f, 265.0f);
    r.position = position.data();
    r.orientation = orientation.data();
    r.point = point.data();
    r.cameraPosition = cameraPosition.data();
    r.cameraOrientation = cameraOrientation.data();
    // A reprojection without intrinsics leaves these fields at their defaults and works in
    // normalized coordinates.
    if (!c.withoutIntrinsics) {
      r.intrinsics = intrinsics.data();
      r.intrinsicsCount = 4;
      r.projection = &kPinhole;
    }
    adapter->addReprojection(r);
    adapter->finishProblem();
    Eigen::MatrixXd jacobian;
    adapter->evaluate(&jacobian, nullptr, nullptr, nullptr);
    EXPECT_EQ(jacobian.cols(), c.columns);
    // Run to fill the summary; the result is not checked, since in the last case nothing is free.
    adapter->solve(10, 0.01);
    EXPECT_EQ(slam::lastSolveSummary(*adapter).num_parameter_blocks, c.blocks);
  }
}

TEST(CeresProblemAdapter, RelativePoseRegistersItsSwitch) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  std::array<double, 3> p1 = {0, 0, 0}, p2 = {1, 0, 0};
  std::array<double, 4> q1 = {0, 0, 0, 1}, q2 = storage(turn(0.2, {0, 0, 1}));
  std::array<double, 1> s = {1.0};
  // Both list elements need the same type, hence the cast of nullptr to double*.
  for (double* switchVariable : {static_cast<double*>(nullptr), s.data()}) {
    SCOPED_TRACE(switchVariable ? "with a switch" : "without a switch");
    adapter->reset();
    // Pose 1 is free and pose 2 constant, which accounts for the six pose columns in both rounds.
    adapter->addPose({p1.data(), q1.data(), false, false});
    adapter->addPose({p2.data(), q2.data(), true, true});
    Residual::RelativePose r;
    r.position1 = p1.data();
    r.orientation1 = q1.data();
    r.position2 = p2.data();
    r.orientation2 = q2.data();
    r.switchVariable = switchVariable;
    r.switchPriorCovariance = 0.001;
    adapter->addRelativePose(r);
    adapter->finishProblem();
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
    // The switch brings one more residual row, its own prior, and one more column.
    EXPECT_EQ(residuals.size(), switchVariable ? 7 : 6);
    EXPECT_EQ(jacobian.cols(), switchVariable ? 3 + 3 + 1 : 3 + 3);
  }
}

// Evaluate against a reference built here: central differences of the adapter's own residuals on
// the blocks' manifolds. The problem registers one pose twice (Ceres aborts on a repeated
// evaluation block) and holds a constant block (which must have no columns).
TEST(CeresProblemAdapter, EvaluateMatchesADenseReference) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  std::array<double, 3> p1 = {0.1, 0.2, 0.3}, p2 = {0.15, 0.18, 0.33};
  std::array<double, 4> q1 = storage(turn(0.3, {1, 2, 3})), q2 = storage(turn(0.32, {1, 2, 2.9}));
  std::array<double, 9> s1 = {0.5, -0.3, 0.2, 0.01, 0.02, -0.01, 0.1, 0.05, -0.02};
  std::array<double, 9> s2 = {0.6, -0.2, 0.25, 0.01, 0.02, -0.01, 0.1, 0.05, -0.02};
  // Registration order decides the order of the columns checked below. s2 is constant, so it takes
  // part in the IMU factor without a column.
  adapter->addPose({p1.data(), q1.data(), false, false});
  adapter->addSpeedAndBiases({s1.data(), false});
  adapter->addPose({p2.data(), q2.data(), false, false});
  adapter->addSpeedAndBiases({s2.data(), true});
  adapter->addPose({p1.data(), q1.data(), false, false});  // repeated
  // Mixes residuals on one, two and six blocks, so misplaced columns would show in the dense
  // result.
  Residual::ImuFactor imu;
  imu.position1 = p1.data();
  imu.orientation1 = q1.data();
  imu.speedAndBiases1 = s1.data();
  imu.position2 = p2.data();
  imu.orientation2 = q2.data();
  imu.speedAndBiases2 = s2.data();
  imu.measurement.dt = 0.1f;
  imu.measurement.angularVelocity = Eigen::Vector3f(0.1f, -0.2f, 0.05f);
  imu.measurement.acceleration = Eigen::Vector3f(0.3f, 0.1f, 9.9f);
  adapter->addImuFactor(imu);
  Residual::OrientationPrior orientationPrior;
  orientationPrior.orientation = q1.data();
  // Close to unit length but not normalised, and different from q1, so the prior yields a non-zero
  // residual.
  orientationPrior.mean = Eigen::Vector4d(0.1, 0.1, 0.1, 0.98);
  adapter->addOrientationPrior(orientationPrior);
  adapter->addGaugeFix({q2.data(), Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitY()});
  adapter->addSpeedAndBiasesPrior({s1.data()});
  adapter->finishProblem();

  Eigen::MatrixXd jacobian, jtj;
  Eigen::VectorXd residuals, negativeGradient;
  const double cost = adapter->evaluate(&jacobian, &residuals, &jtj, &negativeGradient);
  // 21 columns and 29 rows: 15 for the IMU factor, 4 for the orientation prior, 1 for the gauge
  // and 9 for the speed-and-biases prior, in the order in which they were added.
  ASSERT_EQ(jacobian.cols(), 3 + 3 + 9 + 3 + 3);
  ASSERT_EQ(residuals.size(), 15 + 4 + 1 + 9);
  // Half the squared norm equals the cost because no residual in this problem is bent by a robust
  // loss.
  EXPECT_NEAR(cost, 0.5 * residuals.squaredNorm(), 1e-9 * cost);
  EXPECT_TRUE(jtj.isApprox(jacobian.transpose() * jacobian, 1e-12));
  EXPECT_EQ(jtj, jtj.transpose());
  // The right-hand side of the normal equations, with the sign already turned.
  EXPECT_TRUE(negativeGradient.isApprox(-jacobian.transpose() * residuals, 1e-12));
  EXPECT_TRUE(residuals.tail(9).isZero(0.0)) << "the speed-and-biases prior weighs nothing";

  // Columns: p1, q1 (tangent), s1, p2, q2 (tangent), in registration order.
  struct Block {
    double* values;
    int size;
    bool orientation;
  };
  // The order must repeat that of the columns. An orientation has four stored values but takes
  // three columns.
  const Block blocks[] = {{p1.data(), 3, false},
                          {q1.data(), 4, true},
                          {s1.data(), 9, false},
                          {p2.data(), 3, false},
                          {q2.data(), 4, true}};
  const ceres::EigenQuaternionManifold manifold;
  // Applies a tangent step to the live arrays, evaluates through the adapter and puts the old
  // values back. The adapter reads these arrays through its pointers, so there is no copy that
  // could be perturbed instead.
  const auto residualsAt = [&](const Eigen::VectorXd& delta) {
    std::vector<std::vector<double>> saved;
    int column = 0;
    for (const Block& b : blocks) {
      // Saved before the block changes. Plus below reads from this copy while it writes to the
      // live array.
      saved.emplace_back(b.values, b.values + b.size);
      if (b.orientation) {
        manifold.Plus(saved.back().data(), delta.data() + column, b.values);
        column += 3;
      } else {
        for (int i = 0; i < b.size; ++i) b.values[i] += delta(column++);
      }
    }
    Eigen::VectorXd r;
    adapter->evaluate(nullptr, &r, nullptr, nullptr);
    // Without this each probe would start where the last one ended and the differences would
    // drift.
    for (size_t k = 0; k < saved.size(); ++k) {
      std::copy(saved[k].begin(), saved[k].end(), blocks[k].values);
    }
    return r;
  };
  // The differences are taken around a zero step, that is, at the current values, where the
  // adapter's Jacobian was computed.
  slamtest::expectJacobianNearByRow(
      residualsAt, Eigen::VectorXd::Zero(jacobian.cols()), 1e-6, jacobian, 1e-6);
}

TEST(CeresProblemAdapter, EvaluateWithEveryBlockConstantHasNoColumns) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  std::array<double, 3> position = {1, 2, 3};
  std::array<double, 4> orientation = {0, 0, 0, 1};
  adapter->addPose({position.data(), orientation.data(), true, true});
  Residual::PositionPrior prior;
  prior.position = position.data();
  adapter->addPositionPrior(prior);
  adapter->finishProblem();
  // Sized 5 on purpose: the evaluation has to resize them, and stale contents would be seen in the
  // checks below.
  Eigen::MatrixXd jacobian(5, 5), jtj(5, 5);
  Eigen::VectorXd residuals, negativeGradient(5);
  // The prior's default mean is the origin with unit weight, so the cost is 0.5 · (1 + 4 + 9) = 7.
  EXPECT_DOUBLE_EQ(adapter->evaluate(&jacobian, &residuals, &jtj, &negativeGradient), 7.0);
  EXPECT_EQ(residuals, Eigen::Vector3d(1, 2, 3));
  // The rows remain although there are no columns: residuals count even when nothing can change
  // them.
  EXPECT_EQ(jacobian.rows(), 3);
  EXPECT_EQ(jacobian.cols(), 0);
  EXPECT_EQ(jtj.size(), 0);
  EXPECT_EQ(negativeGradient.size(), 0);
}

// The residual cost leaves the robust loss out; the evaluation applies it.
TEST(CeresProblemAdapter, ResidualCostIsWithoutTheRobustLoss) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  std::array<double, 3> position = {0, 0, 0}, point = {0.3, 0.4, 1.0}, camera = {0, 0, 0};
  std::array<double, 4> orientation = {0, 0, 0, 1}, cameraOrientation = {0, 0, 0, 1};
  adapter->addPose({position.data(), orientation.data(), true, true});
  adapter->addPoint({point.data(), false});
  adapter->addCamera({camera.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
  Residual::Reprojection r;
  r.position = position.data();
  r.orientation = orientation.data();
  r.point = point.data();
  r.cameraPosition = camera.data();
  r.cameraOrientation = cameraOrientation.data();
  // The point projects to (0.3, 0.4) and the measurement stays at zero, so the error of 0.5 times
  // 10 gives the norm of 5.
  r.whitening = Eigen::Matrix2f::Identity() * 10.0f;  // ‖r‖ = 5, far beyond the Huber knee 1.5
  // The handle picks out this one residual for residualCost later.
  const ProblemAdapter::ResidualHandle handle = adapter->addReprojection(r);
  adapter->finishProblem();
  EXPECT_NEAR(adapter->residualCost(handle), 0.5 * 25.0, 1e-5);
  // Beyond the knee the Huber loss grows linearly: 0.5 · (2 · 1.5 · 5 - 1.5²) = 6.375, about half
  // of the 12.5 without it.
  EXPECT_NEAR(adapter->evaluate(nullptr, nullptr, nullptr, nullptr),
              0.5 * (2.0 * 1.5 * 5.0 - 1.5 * 1.5),
              1e-5);
}

// Builds a full bundle adjustment, resets and adds one prior. Leftover residuals or blocks would
// show in the row and column counts.
TEST(CeresProblemAdapter, ResetEmptiesTheProblem) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  BundleAdjustment ba(true);
  ba.build(*adapter, true);
  adapter->reset();
  // The same arrays again, in a problem of their own.
  adapter->addPose({ba.positions[1].data(), ba.orientations[1].data(), false, true});
  Residual::PositionPrior prior;
  prior.position = ba.positions[1].data();
  adapter->addPositionPrior(prior);
  adapter->finishProblem();
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  adapter->evaluate(&jacobian, &residuals, nullptr, nullptr);
  // The 36 reprojections and their 72 rows are gone; the prior's three rows and the free
  // position's three columns remain.
  EXPECT_EQ(residuals.size(), 3);
  EXPECT_EQ(jacobian.cols(), 3);
}

TEST(CeresProblemAdapterDeathTest, RejectsAnUnsupportedIntrinsicsCount) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  std::array<double, 3> position = {0, 0, 0};
  std::array<double, 4> orientation = {0, 0, 0, 1};
  std::array<double, 5> intrinsics = {};
  Residual::Reprojection r;
  // One array stands in for several blocks, since the call is expected to end at the intrinsics
  // count.
  r.position = r.point = r.cameraPosition = position.data();
  r.orientation = r.cameraOrientation = orientation.data();
  r.intrinsics = intrinsics.data();
  r.intrinsicsCount = 5;
  r.projection = &kPinhole;
  // The statement runs in a child process, so the adapter in this process is not affected by the
  // abort.
  EXPECT_DEATH(adapter->addReprojection(r), "Quillmere ERROR: unsupported number of intrinsics 5");
}

// Both calls must end the process with their own message. The position in the text is part of what
// is compared, so the two cannot be mistaken for each other.
TEST(CeresProblemAdapterDeathTest, ReservedOperationsAreFatal) {
  const std::unique_ptr<ProblemAdapter> adapter = makeAdapter();
  EXPECT_DEATH(adapter->unsupportedA(),
               "Quillmere ERROR: src/slam/optimizer/problem_adapter_ceres:311");
  EXPECT_DEATH(adapter->unsupportedB(),
               "Quillmere ERROR: src/slam/optimizer/problem_adapter_ceres:369");
}

}  // namespace
