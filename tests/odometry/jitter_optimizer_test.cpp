#include "odometry/jitter_optimizer.hpp"

#include "api/camera_model_parameters.hpp"
#include "codegen/odometry_jump_filter_parameters.hpp"
#include "odometry/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/debug_visualizer.hpp"
#include "util/pose_math.hpp"

#include "support/pose_matchers.hpp"
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace odometry {
namespace {

// Records the landmarks of each frame.
class LandmarkRecorder final : public DebugVisualizer {
 public:
  struct Landmark {
    Eigen::Vector3f camera;
    Eigen::Vector3f observed;
    Eigen::Vector3f stored;
  };

  void setTrackingStatus(int) override {}
  void addOutputPose(double, const Eigen::Vector3d&, const Eigen::Vector4d&) override {}
  void addOutputRates(const Eigen::Vector3f&, const Eigen::Vector3f&) override {}
  void addJitterLandmark(const Eigen::Vector3f& camera,
                         const Eigen::Vector3f& observed,
                         const Eigen::Vector3f& stored) override {
    current.push_back({camera, observed, stored});
  }
  void endJitterLandmarks() override {
    frames.push_back(current);
    current.clear();
  }

  std::vector<Landmark> current;
  std::vector<std::vector<Landmark>> frames;
};

// A device at `position` with heading 0 looking along world x at 40 points 2 to 6 m ahead; the
// camera looks along the IMU's x axis.
class JitterOptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 500;
    intrinsics.principalPointX = 320;
    intrinsics.principalPointY = 240;
    camera_ = tracker::Camera::build(intrinsics, 640, 480);
    imuToCamera_ << 0, -1, 0, 0.05, 0, 0, -1, 0.02, 1, 0, 0, 0.1, 0, 0, 0, 1;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> depth(2, 6), side(-1, 1), height(-0.7, 0.7);
    for (int id = 1; id <= 40; ++id)
      world_[id] = kPosition + Eigen::Vector3d(depth(random), side(random), height(random));
    reset();
  }

  // A fresh optimiser (the recorder keeps what it saw).
  void reset() {
    optimizer_ = createJitterOptimizer(parameters_, 0);
    optimizer_->setDebugVisualizer(&recorder_);
  }

  // The output of a device at `position` seeing tracks 1..count, with pixel shifts per track
  // and the back end's 3-D points moved by `pointShift`.
  Output frame(const Eigen::Vector3d& position,
               int count,
               const std::map<int, Eigen::Vector2f>& pixelShifts = {},
               const Eigen::Vector3d& pointShift = Eigen::Vector3d::Zero()) const {
    Output output;
    output.setPosition(position);
    output.setOrientation(kOrientation);
    output.points = std::make_shared<std::vector<VisualUpdatePoint>>();
    const Eigen::Matrix4d worldToCamera =
        util::poseMatrixTimesInverse(position, kOrientation, imuToCamera_).inverse();
    for (int id = 1; id <= count; ++id) {
      const Eigen::Vector3d inCamera = (worldToCamera * world_.at(id).homogeneous()).head<3>();
      Eigen::Vector2d pixel;
      EXPECT_TRUE(camera_->rayToPixel(inCamera, pixel)) << id;
      VisualUpdatePoint point;
      point.trackId = id;
      point.kind = 1;
      point.pixel = pixel.cast<float>();
      const auto shift = pixelShifts.find(id);
      if (shift != pixelShifts.end()) point.pixel += shift->second;
      point.point = world_.at(id) + pointShift;
      output.points->push_back(point);
    }
    return output;
  }

  bool optimize(const Eigen::Vector3d& blended, const Output& output, JumpFilterPose& state) {
    state.orientation = kOrientation;
    return optimizer_->optimize(blended, *camera_, output, imuToCamera_, state);
  }

  const std::vector<LandmarkRecorder::Landmark>& lastFrame() const {
    return recorder_.frames.back();
  }

  const Eigen::Vector4d kOrientation{1, 0, 0, 0};
  const Eigen::Vector3d kPosition{1, 2, 0.5};
  OdometryJumpFilterParameters parameters_;
  std::unique_ptr<tracker::Camera> camera_;
  Eigen::Matrix4d imuToCamera_;
  std::map<int, Eigen::Vector3d> world_;
  LandmarkRecorder recorder_;
  std::unique_ptr<JitterOptimizer> optimizer_;
};

TEST_F(JitterOptimizerTest, MakesThirtyLandmarksOfFortyFeaturesAndMatchesThemNextFrame) {
  JumpFilterPose state;
  ASSERT_TRUE(optimize(kPosition, frame(kPosition, 40), state));
  EXPECT_EQ(lastFrame().size(), 30u);
  for (const auto& landmark : lastFrame()) {
    EXPECT_EQ(landmark.stored, landmark.observed) << "a new landmark is where it is seen";
  }
  ASSERT_TRUE(optimize(kPosition, frame(kPosition, 40), state));
  EXPECT_EQ(lastFrame().size(), 30u);
  EXPECT_TRUE(state.position.isApprox(kPosition, 1e-9)) << state.position.transpose();
  EXPECT_THAT(state.orientation, testsupport::IsNearQuaternion(kOrientation, 1e-9));
}

TEST_F(JitterOptimizerTest, ChoosesTheSameLandmarksForTheSameSeed) {
  const auto storedSet = [this](int seed) {
    LandmarkRecorder recorder;
    const auto optimizer = createJitterOptimizer(parameters_, seed);
    optimizer->setDebugVisualizer(&recorder);
    JumpFilterPose state;
    optimizer->optimize(kPosition, *camera_, frame(kPosition, 40), imuToCamera_, state);
    std::vector<float> xs;
    for (const auto& landmark : recorder.frames.back()) xs.push_back(landmark.stored.x());
    std::sort(xs.begin(), xs.end());
    return xs;
  };
  EXPECT_EQ(storedSet(0), storedSet(0));
  EXPECT_NE(storedSet(0), storedSet(1));
}

// With fewer than five matched features the blended position and the input orientation come back,
// and landmarks are still made.
TEST_F(JitterOptimizerTest, SkipsTheRefinementWithFewerThanFiveMatches) {
  JumpFilterPose state;
  ASSERT_TRUE(optimize(kPosition, frame(kPosition, 4), state));
  const Eigen::Vector3d blended = kPosition + Eigen::Vector3d(0.01, 0, 0);
  ASSERT_TRUE(optimize(blended, frame(kPosition, 4), state));
  EXPECT_TRUE(state.position.isApprox(blended, 1e-12));
  EXPECT_THAT(state.orientation, testsupport::IsNearQuaternion(kOrientation, 1e-12));
  EXPECT_EQ(lastFrame().size(), 4u);
}

// A kept landmark hardly moves towards a new observation; a dropped one is made afresh where it is
// seen. The back end's points move by 0.3 m, so the two differ.
TEST_F(JitterOptimizerTest, KeepsLandmarksWithinHalfAMetreOfTheirOrigin) {
  struct Case {
    const char* name;
    double moved;
    bool kept;
  };
  for (const Case& c : {Case{"0.49 m away", 0.49, true}, Case{"0.51 m away", 0.51, false}}) {
    SCOPED_TRACE(c.name);
    reset();
    JumpFilterPose state;
    optimize(kPosition, frame(kPosition, 4), state);
    const Eigen::Vector3d moved = kPosition + Eigen::Vector3d(0, c.moved, 0);
    optimize(moved, frame(moved, 4, {}, Eigen::Vector3d(0.3, 0, 0)), state);
    ASSERT_EQ(lastFrame().size(), 4u);
    for (const auto& landmark : lastFrame()) {
      EXPECT_EQ(landmark.stored == landmark.observed, !c.kept);
      EXPECT_GT((landmark.observed - landmark.stored).norm(), c.kept ? 0.05f : -1.0f);
    }
  }
}

// A ray that misses its landmark by more than 0.2 degrees after the first pass is left out and
// loses its landmark, which is made afresh where the ray now places it; 1 pixel (about 0.1
// degrees) keeps it.
TEST_F(JitterOptimizerTest, DropsRaysThatMissByMoreThanTwoTenthsOfADegree) {
  struct Case {
    const char* name;
    float shift;
    bool outlier;
  };
  for (const Case& c : {Case{"1 pixel", 1.0f, false}, Case{"6 pixels", 6.0f, true}}) {
    SCOPED_TRACE(c.name);
    reset();
    JumpFilterPose state;
    optimize(kPosition, frame(kPosition, 10), state);
    ASSERT_TRUE(
        optimize(kPosition, frame(kPosition, 10, {{3, Eigen::Vector2f(c.shift, 0)}}), state));
    EXPECT_LT((state.position - kPosition).norm(), 2e-3) << state.position.transpose();
    ASSERT_EQ(lastFrame().size(), 10u);
    // The landmark of track 3: the one stored nearest its true point.
    const Eigen::Vector3f truth = world_.at(3).cast<float>();
    const auto landmark = std::min_element(
        lastFrame().begin(), lastFrame().end(), [&truth](const auto& a, const auto& b) {
          return (a.stored - truth).norm() < (b.stored - truth).norm();
        });
    if (c.outlier) {
      EXPECT_GT((landmark->stored - truth).norm(), 0.02f);
      EXPECT_EQ(landmark->stored, landmark->observed);
    } else {
      EXPECT_LT((landmark->stored - truth).norm(), 1e-5f);
    }
  }
}

// A refined camera farther than `jumpFilterMaxDeviation` from its start, or fewer than five rays
// left after the first pass, refuses the frame and drops every landmark. The priors hold the
// camera close to the blended pose, so the first case needs a small limit.
TEST_F(JitterOptimizerTest, RefusesCorrectionsItCannotTrust) {
  struct Case {
    const char* name;
    double maxDeviation;
    double offset;  // of the blended position, metres forward
    int features;
    bool accepted;
  };
  const Case cases[] = {
      {"a small correction", 0.2, 0.1, 30, true},
      {"a correction beyond the limit", 0.01, 0.1, 30, false},
      {"most rays missing", 0.2, 0.5, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    parameters_.jumpFilterMaxDeviation = c.maxDeviation;
    JumpFilterPose state;
    optimize(kPosition, frame(kPosition, c.features), state);
    const Eigen::Vector3d blended = kPosition + Eigen::Vector3d(c.offset, 0, 0);
    state.position = Eigen::Vector3d(7, 7, 7);
    const std::size_t frames = recorder_.frames.size();
    EXPECT_EQ(optimize(blended, frame(kPosition, c.features), state), c.accepted);
    if (c.accepted) {
      EXPECT_LT((state.position - kPosition).norm(), c.offset) << "moved towards the landmarks";
      continue;
    }
    EXPECT_EQ(state.position, Eigen::Vector3d(7, 7, 7)) << "the state is left alone";
    EXPECT_EQ(recorder_.frames.size(), frames) << "a refused frame reports nothing";
    // Everything is made afresh: new landmarks sit where they are seen.
    optimize(kPosition, frame(kPosition, c.features), state);
    for (const auto& landmark : lastFrame()) EXPECT_EQ(landmark.stored, landmark.observed);
  }
}

TEST_F(JitterOptimizerTest, MovesLandmarksByAHundredMillionthOfTheDifference) {
  JumpFilterPose state;
  optimize(kPosition, frame(kPosition, 4), state);
  const std::vector<LandmarkRecorder::Landmark> made = lastFrame();
  optimize(kPosition, frame(kPosition, 4, {}, Eigen::Vector3d(1, 0, 0)), state);
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& now = lastFrame()[i];
    const Eigen::Vector3d step = (now.stored - made[i].stored).cast<double>();
    EXPECT_LT(step.norm(), 1e-6) << "single-precision report of a 1e-8 step";
    EXPECT_GT((now.observed - now.stored).norm(), 0.5f);
  }
}

TEST_F(JitterOptimizerTest, EndsTheFrameEvenWithoutPoints) {
  JumpFilterPose state;
  EXPECT_TRUE(optimize(kPosition, frame(kPosition, 0), state));
  ASSERT_EQ(recorder_.frames.size(), 1u);
  EXPECT_TRUE(lastFrame().empty());
}

}  // namespace
}  // namespace odometry
