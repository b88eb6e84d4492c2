// Whole solves through the Ceres adapter, problem building included: a pose graph with loop links
// and a bundle adjustment of the size of a local window. Counters give the solver's iterations
// and the time per iteration.
#include "codegen/parameters.hpp"
#include "slam/optimizer/noise_parameters.hpp"
#include "slam/optimizer/problem_adapter_ceres.hpp"
#include "slam/optimizer/problem_adapter_ceres_solve.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using Residual = slam::ProblemAdapter::ResidualBlock;

constexpr double kPi = 3.14159265358979323846;
// Given to every solve in both benchmarks; compare the "iterations" counter with it to see whether
// a solve ran into the limit.
constexpr int kMaxIterations = 50;
constexpr double kInitialLambda = 0.01;

// Pose arrays in the adapter's layout.
struct PoseArrays {
  // The adapter is handed raw pointers into these arrays, so both vectors are sized up front and
  // must not grow while a problem uses them.
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 4>> orientations;

  void set(size_t i, const util::RigidPose& pose) {
    positions[i] = {pose.position.x(), pose.position.y(), pose.position.z()};
    const Eigen::Quaterniond& q = pose.orientation;
    // Scalar part last, unlike Eigen's four-argument constructor, which takes w first.
    orientations[i] = {q.x(), q.y(), q.z(), q.w()};
  }
};

// `positionSigma` applies to each axis, in the frame the pose is expressed in. The rotation noise
// is multiplied on the right, so it acts in the pose's own frame: an angle of standard deviation
// `angleSigma` about a random axis.
util::RigidPose noisy(const util::RigidPose& pose,
                      std::mt19937& engine,
                      double positionSigma,
                      double angleSigma) {
  std::normal_distribution<double> normal;
  const Eigen::Vector3d axis(normal(engine), normal(engine), normal(engine));
  return util::RigidPose::fromPositionAndOrientation(
      pose.position +
          positionSigma * Eigen::Vector3d(normal(engine), normal(engine), normal(engine)),
      pose.orientation *
          Eigen::Quaterniond(Eigen::AngleAxisd(angleSigma * normal(engine), axis.normalized())));
}

// Counters describe the last solve, not a mean over the benchmark's iterations. `seconds` spans
// building and solving, so build_and_solve_ms minus solve_ms is roughly the cost of building.
void reportSolve(benchmark::State& state, const slam::ProblemAdapter& adapter, double seconds) {
  const ceres::Solver::Summary& summary = slam::lastSolveSummary(adapter);
  // Ceres opens this list with an entry for the evaluation of the starting point, so the count is
  // one above the number of steps tried and the time per iteration is spread over that entry too.
  const double iterations = static_cast<double>(summary.iterations.size());
  state.counters["iterations"] = iterations;
  state.counters["ms_per_iteration"] = 1e3 * summary.total_time_in_seconds / iterations;
  state.counters["solve_ms"] = 1e3 * summary.total_time_in_seconds;
  state.counters["build_and_solve_ms"] = 1e3 * seconds;
  state.counters["final_cost"] = summary.final_cost;
}

// `poses` key frames on a circle of 10 m radius, odometry links between neighbours (1 cm, 0.5°
// noise), switchable loop links from every tenth pose of the first half across the ring and one
// closing the ring. The start is the dead-reckoned odometry; the first pose is fixed.
void BM_ProblemAdapterCeresPoseGraphRing(benchmark::State& state) {
  const int poses = static_cast<int>(state.range(0));
  const double radius = 10.0;
  std::mt19937 engine(17);
  std::vector<util::RigidPose> truth;
  for (int i = 0; i < poses; ++i) {
    const double angle = 2 * kPi * i / poses;
    // Each pose is turned along the tangent of the circle. With 200 poses, i = 50 is at 90°:
    // position (0, 10, 0), turned by 180° about z.
    truth.push_back(util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(radius * std::cos(angle), radius * std::sin(angle), 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(angle + kPi / 2, Eigen::Vector3d::UnitZ()))));
  }
  struct Link {
    int first;
    int second;
    util::RigidPose measurement;
    bool loop;
  };
  // Order matters: the odometry links come first, so that links[i] joins poses i and i + 1, which
  // the dead reckoning below relies on.
  std::vector<Link> links;
  // The pose of `first` in the frame of `second`.
  const auto measure = [&](int first, int second, bool loop) {
    links.push_back({first,
                     second,
                     noisy(truth[second].inverse() * truth[first], engine, 0.01, 0.5 * kPi / 180),
                     loop});
  };
  for (int i = 0; i + 1 < poses; ++i) measure(i, i + 1, false);
  // For 200 poses this adds 10 links (0 to 100, up to 90 to 190), which with 199 odometry links
  // and the closing one makes 210.
  for (int i = 0; i < poses / 2; i += 10) measure(i, i + poses / 2, true);
  measure(poses - 1, 0, true);

  PoseArrays start{std::vector<std::array<double, 3>>(poses),
                   std::vector<std::array<double, 4>>(poses)};
  // Starting from the true first pose makes the fixed pose exact, while the others drift further
  // as the link noise adds up.
  util::RigidPose current = truth[0];
  start.set(0, current);
  for (int i = 0; i + 1 < poses; ++i) {
    // second = first · measurement⁻¹ with the measurement the first in the second's frame.
    current = current * links[i].measurement.inverse();
    start.set(i + 1, current);
  }

  Eigen::Matrix<float, 6, 6> sqrtInformation = Eigen::Matrix<float, 6, 6>::Identity();
  // Inverse standard deviations of the link noise, position first: 1 / 0.01 m = 100 and 1 / (0.5°
  // in radians) = 114.6, rounded to 115.
  sqrtInformation.diagonal() << 100, 100, 100, 115, 115, 115;
  odometry::Parameters parameters;
  const std::unique_ptr<slam::ProblemAdapter> adapter = slam::createCeresProblemAdapter(
      parameters.slam, slam::NoiseParameters::fromParameters(parameters.odometry, parameters.slam));
  PoseArrays work = start;
  // One entry per link, so that a link's index also finds its switch; the entries of odometry
  // links stay unused.
  std::vector<double> switches(links.size());
  double seconds = 0.0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // The adapter works on pointers into `work`, so `start` stays untouched and every iteration
    // solves the same problem from the same state.
    work = start;
    std::fill(switches.begin(), switches.end(), 1.0);
    adapter->reset();
    for (int i = 0; i < poses; ++i) {
      adapter->addPose({work.positions[i].data(), work.orientations[i].data(), i == 0, i == 0});
    }
    for (size_t k = 0; k < links.size(); ++k) {
      const Link& link = links[k];
      Residual::RelativePose r;
      // Side 1 is the link's first pose and side 2 its second, matching a measurement that gives
      // the first in the frame of the second; swapping them would need the inverse measurement.
      r.position1 = work.positions[link.first].data();
      r.orientation1 = work.orientations[link.first].data();
      r.position2 = work.positions[link.second].data();
      r.orientation2 = work.orientations[link.second].data();
      r.relativePosition = link.measurement.position;
      r.relativeOrientation = link.measurement.orientation;
      r.sqrtInformation = sqrtInformation;
      if (link.loop) {
        r.switchVariable = &switches[k];
        r.switchPriorCovariance = 0.001;
      }
      adapter->addRelativePose(r);
    }
    adapter->finishProblem();
    benchmark::DoNotOptimize(adapter->solve(kMaxIterations, kInitialLambda));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  reportSolve(state, *adapter, seconds);
}
BENCHMARK(BM_ProblemAdapterCeresPoseGraphRing)->Arg(200)->Unit(benchmark::kMillisecond);

// Key frames 10 cm apart along x looking along +z; every point is seen by five consecutive key
// frames, with 0.5 px noise at a 400 px focal length. Key frames start 5 cm / 1° off, points
// 10 cm off; the first two key frames are fixed (gauge and scale).
void BM_ProblemAdapterCeresBundleAdjustment(benchmark::State& state) {
  const int keyFrames = static_cast<int>(state.range(0));
  const int points = static_cast<int>(state.range(1));
  constexpr int kObservers = 5;
  // Half a pixel in normalised image coordinates (0.00125), the unit of measurements formed as x /
  // z and y / z.
  constexpr double kPixelSigma = 0.5 / 400.0;
  std::mt19937 engine(23);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-0.6, 0.6), depth(3.0, 8.0);

  std::vector<util::RigidPose> truth;
  for (int k = 0; k < keyFrames; ++k) {
    truth.push_back(util::RigidPose::fromPositionAndOrientation(
        Eigen::Vector3d(0.1 * k, 0.02 * std::sin(k), 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitY()))));
  }
  struct Observation {
    int keyFrame;
    int point;
    Eigen::Vector2f measurement;
  };
  std::vector<Observation> observations;
  std::vector<std::array<double, 3>> startPoints(points);
  for (int i = 0; i < points; ++i) {
    // Spreads the points evenly over the possible windows of five key frames: with 20 key frames
    // there are 16, so point 17 starts at key frame 1 and is seen by 1 to 5. Needs at least five
    // key frames, otherwise the divisor is zero or negative.
    const int first = i % (keyFrames - kObservers + 1);
    const util::RigidPose& middle = truth[first + kObservers / 2];
    const double z = depth(engine);
    // Placed in the view of the window's middle key frame, at most 0.6 z off its axis in x and y.
    // The other observers are about 0.2 m and 0.02 rad away at most, so with z of at least 3 m the
    // point stays in front of all five.
    const Eigen::Vector3d world =
        middle.position +
        middle.orientation * Eigen::Vector3d(uniform(engine) * z, uniform(engine) * z, z);
    for (int k = first; k < first + kObservers; ++k) {
      const Eigen::Vector3d body = truth[k].orientation.conjugate() * (world - truth[k].position);
      observations.push_back({k,
                              i,
                              Eigen::Vector2f(body.x() / body.z() + kPixelSigma * normal(engine),
                                              body.y() / body.z() + kPixelSigma * normal(engine))});
    }
    startPoints[i] = {world.x() + 0.1 * normal(engine),
                      world.y() + 0.1 * normal(engine),
                      world.z() + 0.1 * normal(engine)};
  }
  PoseArrays start{std::vector<std::array<double, 3>>(keyFrames),
                   std::vector<std::array<double, 4>>(keyFrames)};
  for (int k = 0; k < keyFrames; ++k) {
    // Dividing by the square root of 3 makes 5 cm the root-mean-square length of the whole offset,
    // not of each axis. The first two key frames keep their true poses because they are held
    // fixed.
    start.set(k, k < 2 ? truth[k] : noisy(truth[k], engine, 0.05 / std::sqrt(3.0), kPi / 180));
  }

  odometry::Parameters parameters;
  const std::unique_ptr<slam::ProblemAdapter> adapter = slam::createCeresProblemAdapter(
      parameters.slam, slam::NoiseParameters::fromParameters(parameters.odometry, parameters.slam));
  // Scales residuals by the noise level from the parameters, not by the kPixelSigma used to
  // generate the measurements.
  const Eigen::Matrix2f whitening =
      Eigen::Matrix2f::Identity() / parameters.slam.pixelNoiseNormalizedSigma;
  // The camera coincides with the key frame's body frame, which is why the measurements above
  // could be made from body coordinates directly.
  std::array<double, 3> cameraPosition = {0, 0, 0};
  std::array<double, 4> cameraOrientation = {0, 0, 0, 1};
  PoseArrays work = start;
  std::vector<std::array<double, 3>> workPoints = startPoints;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    work = start;
    // The points are optimised along with the poses, so they need the same restoring before each
    // solve.
    workPoints = startPoints;
    adapter->reset();
    for (int k = 0; k < keyFrames; ++k) {
      // Both flags are set for the first two key frames, fixing position and orientation alike.
      adapter->addPose({work.positions[k].data(), work.orientations[k].data(), k < 2, k < 2});
    }
    for (std::array<double, 3>& point : workPoints) adapter->addPoint({point.data(), false});
    adapter->addCamera(
        {cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
    for (const Observation& o : observations) {
      Residual::Reprojection r;
      r.measurement = o.measurement;
      r.whitening = whitening;
      // These must be the same arrays that were passed to addPose, addPoint and addCamera above,
      // since the pointers are what ties a residual to its variables.
      r.position = work.positions[o.keyFrame].data();
      r.orientation = work.orientations[o.keyFrame].data();
      r.point = workPoints[o.point].data();
      r.cameraPosition = cameraPosition.data();
      r.cameraOrientation = cameraOrientation.data();
      adapter->addReprojection(r);
    }
    adapter->finishProblem();
    benchmark::DoNotOptimize(adapter->solve(kMaxIterations, kInitialLambda));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  reportSolve(state, *adapter, seconds);
  // Five per point, so 10,000 for the 2000 points of the registered arguments.
  state.counters["observations"] = static_cast<double>(observations.size());
}
BENCHMARK(BM_ProblemAdapterCeresBundleAdjustment)->Args({20, 2000})->Unit(benchmark::kMillisecond);

}  // namespace
