#include "api/output_conversion.hpp"

#include "api/internal_api.hpp"
#include "api/output_processor.hpp"
#include "api/type_convert.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "odometry/gnss_fusion.hpp"
#include "odometry/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/pose_math.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Output = api::InternalAPI::Output;

Eigen::Vector3d toEigen(const quillmere::Vector3d& v) {
  return {v.x, v.y, v.z};
}

// (w, x, y, z) of a public quaternion.
Eigen::Vector4d wxyz(const quillmere::Quaternion& q) {
  return {q.w, q.x, q.y, q.z};
}

// A conversion over a real output processor whose callback hands each output to `convert`.
class Conversion {
 public:
  explicit Conversion(std::function<void(odometry::OdometryRunParameters&,
                                         Eigen::Matrix4d& imuToOutput)> configure = nullptr)
      : converter_(util::WgsToLocalConverter::create()),
        processor_(api::createOutputProcessor(200, 4, false, false)) {
    if (configure) configure(parameters_, imuToOutput_);
    processor_->setOutputCallback([this](std::shared_ptr<const quillmere::VioOutput> output) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = std::static_pointer_cast<const Output>(output);
        ++count_;
      }
      arrived_.notify_all();
    });
    auto cameras = std::make_shared<api::OutputCameras>();
    api::CameraModelParameters model;
    model.focalLengthX = model.focalLengthY = 50.0;
    model.principalPointX = 32.0;
    model.principalPointY = 24.0;
    cameras->cameras.push_back(api::createCamera(tracker::Camera::build(model, 64, 48)));
    cameras->cameraToOutput.push_back(api::toMatrix4(Eigen::Matrix4d::Identity()));
    cameras_ = cameras;
    api::OutputConversionContext context;
    context.parameters = &parameters_;
    context.imuToOutput = imuToOutput_;
    context.cameras = [this] { return cameras_; };
    context.gnssConverter = converter_.get();
    context.outputProcessor = processor_.get();
    conversion = api::createOutputConversion(context);
  }

  // Converts `output` and returns what the callback receives.
  std::shared_ptr<const Output> convert(const odometry::Output& output) {
    const size_t before = count();
    conversion->convert(output);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived =
        arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ > before; });
    // Only the caller holds it afterwards, so that the pool may hand it out again.
    std::shared_ptr<const Output> latest = std::move(latest_);
    return arrived ? latest : nullptr;
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  util::WgsToLocalConverter& converter() { return *converter_; }

 private:
  odometry::OdometryRunParameters parameters_;
  Eigen::Matrix4d imuToOutput_ = Eigen::Matrix4d::Identity();
  std::shared_ptr<const api::OutputCameras> cameras_;
  std::unique_ptr<util::WgsToLocalConverter> converter_;
  // What the callback touches goes after the processor, whose thread calls it.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::shared_ptr<const Output> latest_;
  size_t count_ = 0;
  std::unique_ptr<api::OutputProcessor> processor_;

 public:
  std::unique_ptr<api::OutputConversion> conversion;
};

// A record with a turned pose, velocity and rates, at `time`.
odometry::Output moving(double time = 1.0) {
  odometry::Output o;
  o.time = time;
  o.status = 2;
  o.position = Eigen::Vector3d(1, 2, 3);
  // World to IMU: a quarter turn about z.
  o.orientation = Eigen::Vector4d(std::sqrt(0.5), 0, 0, std::sqrt(0.5));
  o.velocity = Eigen::Vector3d(0.5, -1, 2);
  o.angularVelocity = Eigen::Vector3f(0, 0, 1);
  o.acceleration = Eigen::Vector3f(0.25, 0, -0.5);
  return o;
}

// With the identity output frame the record passes as it is, the orientation conjugated
// (world-to-IMU to local-to-world).
TEST(OutputConversion, IdentityOutputFrameKeepsTheImuPose) {
  Conversion conversion;
  odometry::Output o = moving();
  o.tag = 4;
  o.focalLength = 420.0f;
  o.stationaryImu = true;
  o.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  o.biasMean.gyroscopeAdditive = Eigen::Vector3d(0.1, 0.2, 0.3);
  o.biasCovarianceDiagonal.accelerometerTransform = Eigen::Vector3d(4, 5, 6);
  o.points = std::make_shared<std::vector<odometry::VisualUpdatePoint>>(1);
  o.points->front().trackId = 17;
  o.points->front().kind = 3;
  o.points->front().point = Eigen::Vector3d(7, 8, 9);
  const std::shared_ptr<const Output> output = conversion.convert(o);
  ASSERT_NE(output, nullptr);

  EXPECT_EQ(output->pose.time, 1.0);
  EXPECT_EQ(toEigen(output->pose.position), o.position);
  EXPECT_EQ(wxyz(output->pose.orientation), Eigen::Vector4d(std::sqrt(0.5), 0, 0, -std::sqrt(0.5)));
  EXPECT_EQ(toEigen(output->velocity), o.velocity);
  EXPECT_EQ(toEigen(output->acceleration), o.acceleration.cast<double>());
  EXPECT_EQ(toEigen(output->angularVelocity), Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(output->status, quillmere::TrackingStatus::TRACKING);
  EXPECT_EQ(output->tag, 4);
  EXPECT_EQ(output->focalLength, 420.0f);
  EXPECT_TRUE(output->stationaryImu);
  EXPECT_FALSE(output->stationaryVisual);
  // Row-major out of the column-major record.
  EXPECT_EQ(output->positionCovariance[0][1], 2.0);
  EXPECT_EQ(output->positionCovariance[1][0], 4.0);
  EXPECT_EQ(toEigen(output->gyroscopeAdditiveMean), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(toEigen(output->accelerometerTransformVariance), Eigen::Vector3d(4, 5, 6));
  ASSERT_EQ(output->points.size(), 1u);
  EXPECT_EQ(output->points[0].id, 17);
  EXPECT_EQ(output->points[0].kind, 3);
  EXPECT_EQ(toEigen(output->points[0].position), Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(output->globalPose, nullptr);
}

TEST(OutputConversion, MapsEveryOdometryStatus) {
  Conversion conversion;
  const std::pair<int, quillmere::TrackingStatus> cases[] = {
      {0, quillmere::TrackingStatus::INIT},
      {1, quillmere::TrackingStatus::INIT},
      {2, quillmere::TrackingStatus::TRACKING},
      {3, quillmere::TrackingStatus::LOST_TRACKING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    odometry::Output o = moving();
    o.status = c.first;
    EXPECT_EQ(conversion.convert(o)->status, c.second);
  }
}

// An output frame away from the IMU (the lever arm t) moves with the rotation: v + ω × t, and
// feels its centripetal acceleration. Its pose is the IMU pose moved by t in the IMU frame.
TEST(OutputConversion, CarriesPoseAndMotionIntoTheOutputFrame) {
  const odometry::Output o = moving();
  // World to IMU rotation of `o`; the output origin sits at -t in IMU coordinates.
  const Eigen::Matrix3d worldToImu = util::quaternionToRotationMatrix(o.orientation);
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).matrix();
  struct Case {
    const char* name;
    Eigen::Matrix3d rotation;  // of imuToOutput
    Eigen::Vector3d t;         // of imuToOutput
    Eigen::Vector3d velocity;
    Eigen::Vector3d acceleration;
  };
  const Case cases[] = {
      {"translation along x",
       Eigen::Matrix3d::Identity(),
       {1, 0, 0},
       {0.5, 0, 2},
       {-0.75, 0, -0.5}},
      {"translation along z, parallel to the rotation",
       Eigen::Matrix3d::Identity(),
       {0, 0, 2},
       {0.5, -1, 2},
       {0.25, 0, -0.5}},
      {"rotation only", turn, {0, 0, 0}, {0.5, -1, 2}, {0.25, 0, -0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput.topLeftCorner<3, 3>() = c.rotation;
    imuToOutput.topRightCorner<3, 1>() = c.t;
    Conversion conversion([&](odometry::OdometryRunParameters&, Eigen::Matrix4d& toOutput) {
      toOutput = imuToOutput;
    });
    const std::shared_ptr<const Output> output = conversion.convert(o);
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(toEigen(output->velocity).isApprox(c.velocity, 1e-12))
        << toEigen(output->velocity).transpose();
    EXPECT_TRUE(toEigen(output->acceleration).isApprox(c.acceleration, 1e-12))
        << toEigen(output->acceleration).transpose();
    // Output to world: [R_wi · Rᵀ, p − R_wi · Rᵀ · t] with R_wi the IMU's local-to-world.
    const Eigen::Matrix3d outputToWorld = worldToImu.transpose() * c.rotation.transpose();
    const Eigen::Vector3d position = o.position - outputToWorld * c.t;
    EXPECT_TRUE(toEigen(output->pose.position).isApprox(position, 1e-12))
        << toEigen(output->pose.position).transpose();
    EXPECT_TRUE(util::quaternionToRotationMatrix(wxyz(output->pose.orientation))
                    .isApprox(outputToWorld, 1e-12));
  }
}

TEST(OutputConversion, ConvertsThePoseTrailIntoTheOutputFrame) {
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  imuToOutput(0, 3) = 1.0;
  Conversion conversion(
      [&](odometry::OdometryRunParameters&, Eigen::Matrix4d& toOutput) { toOutput = imuToOutput; });
  odometry::Output o = moving(2.0);
  o.poseTrail = std::make_shared<std::vector<odometry::PoseTrailItem>>(2);
  (*o.poseTrail)[0] = {1.5, 3, Eigen::Vector3d(1, 2, 3), o.orientation};
  (*o.poseTrail)[1] = {1.0, 2, Eigen::Vector3d(0, 0, 0), Eigen::Vector4d(1, 0, 0, 0)};
  const std::shared_ptr<const Output> output = conversion.convert(o);
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(output->poseTrail.size(), 2u);
  // The first entry is the current pose, so it converts to the same output pose.
  EXPECT_EQ(output->poseTrail[0].time, 1.5);
  EXPECT_TRUE(
      toEigen(output->poseTrail[0].position).isApprox(toEigen(output->pose.position), 1e-12));
  EXPECT_EQ(output->poseTrail[1].time, 1.0);
  EXPECT_TRUE(toEigen(output->poseTrail[1].position).isApprox(Eigen::Vector3d(-1, 0, 0), 1e-12));
}

// The totals move only for outputs more than 0.5 s after the last counted one; an output carries
// the totals before its own update, its JSON extras those after.
TEST(OutputConversion, CountsTravelledDistanceEveryHalfSecond) {
  Conversion conversion(
      [](odometry::OdometryRunParameters& p, Eigen::Matrix4d&) { p.outputJsonExtras = true; });
  struct Case {
    double time;
    Eigen::Vector3d position;
    double before;   // travelledDistance of the output
    double after;    // "travelledDistance" of its extras
    double afterXY;  // "travelledDistanceXY" of its extras
  };
  const Case cases[] = {
      {0.2, {1, 0, 0}, 0, 0, 0},
      {0.6, {3, 4, 12}, 0, 13, 5},
      {0.9, {100, 0, 0}, 13, 13, 5},
      {1.2, {3, 4, 24}, 13, 25, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    odometry::Output o = moving(c.time);
    o.position = c.position;
    const std::shared_ptr<const Output> output = conversion.convert(o);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->travelledDistance, c.before);
    const nlohmann::json extras = nlohmann::json::parse(output->jsonExtras);
    EXPECT_EQ(extras["travelledDistance"].get<double>(), c.after);
    EXPECT_EQ(extras["travelledDistanceXY"].get<double>(), c.afterXY);
  }
}

TEST(OutputConversion, AddsJsonExtrasOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool extras;
    bool trail;
    size_t members;
    size_t trailLength;
  };
  const Case cases[] = {
      {"off", false, false, 7, 0},
      {"without the trail", true, false, 17, 0},
      {"with the trail", true, true, 17, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversion conversion([&](odometry::OdometryRunParameters& p, Eigen::Matrix4d&) {
      p.outputJsonExtras = c.extras;
      p.outputJsonPoseTrail = c.trail;
    });
    odometry::Output o = moving();
    o.poseTrail = std::make_shared<std::vector<odometry::PoseTrailItem>>(1);
    const std::shared_ptr<const Output> output = conversion.convert(o);
    ASSERT_NE(output, nullptr);
    const nlohmann::json document = nlohmann::json::parse(output->asJson());
    EXPECT_EQ(document.size(), c.members);
    if (c.extras) {
      EXPECT_EQ(document["poseTrail"].size(), c.trailLength);
      EXPECT_TRUE(document["positionCovariance"][2][2].is_number());
      EXPECT_EQ(document["biasMean"]["gyroscopeAdditive"]["x"].get<double>(), 0.0);
    } else {
      EXPECT_TRUE(output->jsonExtras.empty());
    }
  }
}

// A fused GNSS record becomes the output's global pose in WGS84 around the converter's origin; a
// later output without one has none, also on a reused pooled record.
TEST(OutputConversion, BuildsTheGlobalPoseOnlyWhenGnssIsFused) {
  Conversion conversion;
  const quillmere::WgsCoordinates origin{60.0, 25.0, 10.0};
  conversion.converter().toLocal(origin, 1.0, -1.0);
  odometry::Output fused = moving();
  fused.gnss = std::make_shared<odometry::GnssOutput>();
  fused.gnss->position = Eigen::Vector3d(0, 111.13295277777778, 2);
  fused.gnss->orientation = Eigen::Vector4d(1, 0, 0, 0);
  fused.gnss->velocity = Eigen::Vector3d(1, 2, 3);
  fused.gnss->positionCovariance = Eigen::Matrix3d::Identity() * 4.0;
  std::shared_ptr<const Output> output = conversion.convert(fused);
  ASSERT_NE(output, nullptr);
  ASSERT_NE(output->globalPose, nullptr);
  EXPECT_NEAR(output->globalPose->coordinates.latitude, 60.001, 1e-12);
  EXPECT_NEAR(output->globalPose->coordinates.longitude, 25.0, 1e-12);
  EXPECT_NEAR(output->globalPose->coordinates.altitude, 12.0, 1e-12);
  EXPECT_EQ(toEigen(output->globalPose->velocity), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(output->globalPose->enuPositionCovariance[1][1], 4.0);
  const quillmere::CameraPose enu = output->globalPose->getEnuCameraPose(0, origin);
  EXPECT_NEAR(enu.pose.position.y, 111.13295277777778, 1e-6);
  output.reset();

  // The pool hands its records out in turn: convert enough to come back to the fused one.
  for (int i = 0; i < 6; ++i) {
    output = conversion.convert(moving());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->globalPose, nullptr) << i;
  }
}

TEST(OutputConversion, CameraPoseOfAnUnknownCameraThrows) {
  Conversion conversion;
  const std::shared_ptr<const Output> output = conversion.convert(moving());
  ASSERT_NE(output, nullptr);
  EXPECT_NO_THROW(output->getCameraPose(0));
  EXPECT_THROW(output->getCameraPose(1), std::out_of_range);
  EXPECT_THROW(output->getCameraPose(-1), std::out_of_range);
}

// A reader holding every pooled output costs the newest one a warning, never the process.
TEST(OutputConversion, DropsTheOutputWhenReadersHoldThePool) {
  Conversion conversion;
  std::vector<std::shared_ptr<const Output>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(conversion.convert(moving(i)));
    ASSERT_NE(held.back(), nullptr);
  }
  testing::internal::CaptureStderr();
  conversion.conversion->convert(moving(100.0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere SDK: WARN: dropping the output at 100.000000 s: all 100 pooled outputs "
            "are still held by their readers\n");
  EXPECT_EQ(conversion.count(), 100u);
  held.erase(held.begin());
  EXPECT_NE(conversion.convert(moving(101.0)), nullptr);
}

// Readers that keep every output (the Python module) keep copies: the pool never runs out, and a
// copy still answers as its output did after the pooled record has been reused.
TEST(OutputConversion, UnpooledCopiesHoldNoPoolSlot) {
  Conversion conversion(
      [](odometry::OdometryRunParameters& p, Eigen::Matrix4d&) { p.outputJsonExtras = true; });
  const quillmere::WgsCoordinates origin{60.0, 25.0, 10.0};
  conversion.converter().toLocal(origin, 1.0, -1.0);
  std::vector<std::shared_ptr<const quillmere::VioOutput>> kept;
  std::vector<std::string> documents;
  for (int i = 0; i < 150; ++i) {
    odometry::Output o = moving(i);
    o.visualization = std::make_shared<api::FrameVisualizationData>();
    o.gnss = std::make_shared<odometry::GnssOutput>();
    o.gnss->position = Eigen::Vector3d(i, 0, 0);
    o.gnss->orientation = Eigen::Vector4d(1, 0, 0, 0);
    const std::shared_ptr<const Output> pooled = conversion.convert(o);
    ASSERT_NE(pooled, nullptr) << i;
    documents.push_back(pooled->asJson());
    kept.push_back(api::unpooledOutput(pooled));
    ASSERT_NE(kept.back(), pooled);
    EXPECT_EQ(static_cast<const Output&>(*kept.back()).frameVisualization, nullptr);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i]->pose.time, static_cast<double>(i));
    EXPECT_EQ(kept[i]->asJson(), documents[i]);
    EXPECT_EQ(kept[i]->getCameraPose(0).pose.position.x, 1.0);
    ASSERT_NE(kept[i]->globalPose, nullptr);
    EXPECT_NEAR(kept[i]->globalPose->getEnuCameraPose(0, origin).pose.position.x, i, 1e-6);
  }
  // An output of another kind is no pooled record: it passes as it is.
  struct OtherOutput final : quillmere::VioOutput {
    quillmere::CameraPose getCameraPose(std::int32_t) const override { return {}; }
  };
  const std::shared_ptr<const quillmere::VioOutput> other = std::make_shared<OtherOutput>();
  EXPECT_EQ(api::unpooledOutput(other), other);
}

TEST(OutputConversion, DropsOutputsAfterThePoolIsReleased) {
  Conversion conversion;
  const std::shared_ptr<const Output> kept = conversion.convert(moving(1.0));
  ASSERT_NE(kept, nullptr);
  conversion.conversion->releasePool();
  testing::internal::CaptureStderr();
  conversion.conversion->convert(moving(2.0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(conversion.count(), 1u);
  // An output a reader still holds outlives the pool.
  EXPECT_EQ(nlohmann::json::parse(kept->asJson())["time"].get<double>(), 1.0);
}

}  // namespace
