/*
 * Converts each odometry record in two stages. convert takes a free record from the pool under the
 * mutex, fills it with no lock held, then locks again to stamp the travelled distance, write the
 * JSON extras and hand the record on. The current pose, the trail and the GNSS pose all go through
 * toOutputPose, so they share one output frame. The distance totals and the extras object carry
 * over from one output to the next, which is why the second stage is serialised.
 */
#include "api/output_conversion.hpp"

#include "api/internal_api.hpp"
#include "api/output_json.hpp"
#include "api/output_processor.hpp"
#include "api/type_convert.hpp"
#include "codegen/odometry_run_parameters.hpp"
#include "odometry/gnss_fusion.hpp"
#include "odometry/output.hpp"
#include "recorder/recorder.hpp"
#include "util/allocator.hpp"
#include "util/pose_math.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cstdio>
#include <utility>

namespace api {

namespace {

// Outputs closer in time than this to the last counted one do not add to the travelled distance,
// so that the jitter of high-rate outputs does not inflate it.
constexpr double kDistanceUpdateIntervalSeconds = 0.5;

class OutputConversionImpl final : public OutputConversion {
 public:
  // The parameters, the GNSS converter and the output processor are dereferenced here and kept by
  // reference, so those three pointers must be set; only the recorder may be null.
  explicit OutputConversionImpl(const OutputConversionContext& context)
      : parameters_(*context.parameters),
        imuToOutput_(context.imuToOutput),
        identityOutput_(imuToOutput_ == Eigen::Matrix4d::Identity()),
        outputTranslation_(imuToOutput_.topRightCorner<3, 1>()),
        cameras_(context.cameras),
        gnssConverter_(*context.gnssConverter),
        recorder_(context.recorder),
        outputProcessor_(*context.outputProcessor),
        extras_(createOutputJsonExtras(parameters_.outputJsonPoseTrail)),
        pool_(std::make_unique<util::Allocator<InternalAPI::Output>>("API output store")) {}

  void convert(const odometry::Output& o) override {
    std::shared_ptr<InternalAPI::Output> output;
    {
      // Held just long enough to take a record, so that two threads can run fill at the same time,
      // each on its own record.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pool_) {
        return;
      }
      output = pool_->tryNext();
    }
    if (!output) {
      // The caller's code holds every pooled output: dropping one beats growing without bound.
      std::fprintf(stderr,
                   "Quillmere SDK: WARN: dropping the output at %f s: all 100 pooled outputs are "
                   "still held by their readers\n",
                   o.time);
      return;
    }
    // Nobody else sees the record until it is handed on below, so no lock is needed meanwhile.
    fill(o, *output);

    // The pool may have been released since the first lock. That does not matter here: this output
    // is already taken and is still handed on.
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the update below, so the record's totals leave out the step that ends at this
    // output.
    output->travelledDistance = travelledDistance_;
    output->travelledDistanceXY = travelledDistanceXY_;
    // With the last counted output at 10.0 s, one at 10.5 s is skipped (0.5 is not greater than
    // 0.5) and one at 10.6 s is counted, with the whole step since 10.0 s. An output older than
    // the last counted one gives a negative difference and is skipped too.
    if (o.time - lastDistanceTime_ > kDistanceUpdateIntervalSeconds) {
      // Measured on the IMU position, not on the converted pose. A step of (3, 4, 12) adds 13 m to
      // the total and 5 m to the horizontal one.
      const Eigen::Vector3d step = o.position - lastDistancePosition_;
      travelledDistance_ += step.norm();
      travelledDistanceXY_ += step.head<2>().norm();
      lastDistanceTime_ = o.time;
      lastDistancePosition_ = o.position;
    }
    // The text has to be finished before the record is handed on, because asJson reads it from the
    // record. The other branch clears what an earlier use of the record may have left.
    if (parameters_.outputJsonExtras) {
      prepareExtras(*output);
    } else {
      output->jsonExtras.clear();
    }
    if (recorder_) {
      // Must come before addOutput, which is given the pointer by move and may leave it empty.
      recorder_->recordOutput(output);
    }
    outputProcessor_.addOutput(std::move(output));
  }

  void releasePool() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The null pointer is also the sign by which convert knows to drop later outputs. Calling this
    // again changes nothing.
    pool_.reset();
  }

 private:
  // Writes into a record that may have been used before, so a new output field must be set here or
  // in convert, or an old value could show through. Clearing the vectors keeps their capacity for
  // the next use.
  void fill(const odometry::Output& o, InternalAPI::Output& output) const {
    output.frameVisualization = o.visualization;
    output.tag = o.tag;
    // Set before globalPose runs below, which reads the cameras from the record.
    output.cameras = cameras_();

    output.poseTrail.clear();
    const size_t trailSize = o.poseTrailSize();
    output.poseTrail.reserve(trailSize);
    for (size_t i = 0; i < trailSize; ++i) {
      output.poseTrail.push_back(toOutputPose(
          imuToOutput_, o.poseTrailPosition(i), o.poseTrailOrientation(i), o.poseTrailTime(i)));
    }
    output.pose = toOutputPose(imuToOutput_, o.position, o.orientation, o.time);

    output.points.clear();
    // Without a point list the output simply has no points.
    if (o.points) {
      output.points.reserve(o.points->size());
      for (const odometry::VisualUpdatePoint& point : *o.points) {
        output.points.push_back({point.trackId, toVector3d(point.point), point.kind});
      }
    }
    // The cast is unchecked: trackingStatusToApi has to return the numeric values of the public
    // enum. statusName stops on any other value when the output is written as JSON.
    output.status = static_cast<quillmere::TrackingStatus>(odometry::trackingStatusToApi(o.status));

    const Eigen::Vector3d angularVelocity = o.angularVelocity.cast<double>();
    output.angularVelocity = toVector3d(angularVelocity);
    // A point of the output frame away from the IMU moves with the rotation too, and feels the
    // centripetal acceleration of that rotation.
    Eigen::Vector3d velocity = o.velocity;
    if (!identityOutput_) {
      // For a rotation of (0, 0, 2) rad/s and a translation of (0.5, 0, 0) m this adds (0, 1, 0)
      // m/s.
      velocity += angularVelocity.cross(outputTranslation_);
    }
    output.velocity = toVector3d(velocity);
    Eigen::Vector3d acceleration = o.acceleration.cast<double>();
    // Tests the translation rather than identityOutput_, because a pure rotation is not the
    // identity yet would make the division below 0/0. With the numbers above, the cross product
    // has squared norm 1, divided by 0.25 gives 4, so (2, 0, 0) m/s² is subtracted.
    if (!outputTranslation_.isZero(0.0)) {
      acceleration -=
          outputTranslation_ * (angularVelocity.cross(outputTranslation_).squaredNorm() /
                                outputTranslation_.squaredNorm());
    }
    output.acceleration = toVector3d(acceleration);

    output.focalLength = o.focalLength;
    // The covariances and biases below are copied without applying imuToOutput_, unlike the poses.
    output.positionCovariance = toMatrix3(o.positionCovariance);
    output.velocityCovariance = toMatrix3(o.velocityCovariance);
    output.gyroscopeAdditiveMean = toVector3d(o.biasMean.gyroscopeAdditive);
    output.accelerometerAdditiveMean = toVector3d(o.biasMean.accelerometerAdditive);
    output.accelerometerTransformMean = toVector3d(o.biasMean.accelerometerTransform);
    output.gyroscopeAdditiveVariance = toVector3d(o.biasCovarianceDiagonal.gyroscopeAdditive);
    output.accelerometerAdditiveVariance =
        toVector3d(o.biasCovarianceDiagonal.accelerometerAdditive);
    output.accelerometerTransformVariance =
        toVector3d(o.biasCovarianceDiagonal.accelerometerTransform);
    output.stationaryVisual = o.stationaryVisual;
    output.stationaryImu = o.stationaryImu;

    output.globalPose = globalPose(o, output);
  }

  std::shared_ptr<const quillmere::GnssVioOutput> globalPose(
      const odometry::Output& o, const InternalAPI::Output& output) const {
    if (!o.gnss) {
      return nullptr;
    }
    const odometry::GnssOutput& gnss = *o.gnss;
    // The GNSS pose has its own position and orientation but takes the time of the odometry
    // output.
    const quillmere::Pose pose =
        toOutputPose(imuToOutput_, gnss.position, gnss.orientation, o.time);
    return createGnssVioOutput(output.cameras,
                               pose,
                               gnss.velocity,
                               gnss.positionCovariance,
                               gnss.velocityCovariance,
                               gnssConverter_);
  }

  // Under mutex_: the extras object is the session's, shared by all outputs.
  void prepareExtras(InternalAPI::Output& output) {
    OutputJsonExtrasValues values;
    values.positionCovariance = output.positionCovariance;
    values.velocityCovariance = output.velocityCovariance;
    values.focalLength = output.focalLength;
    // Read from the session totals after convert has updated them, so the text can be ahead of the
    // record: with 10 m so far and a counted step of 0.5 m, the record says 10 and the text 10.5.
    values.travelledDistance = travelledDistance_;
    values.travelledDistanceXY = travelledDistanceXY_;
    values.gyroscopeAdditiveMean = output.gyroscopeAdditiveMean;
    values.accelerometerAdditiveMean = output.accelerometerAdditiveMean;
    values.accelerometerTransformMean = output.accelerometerTransformMean;
    values.gyroscopeAdditiveVariance = output.gyroscopeAdditiveVariance;
    values.accelerometerAdditiveVariance = output.accelerometerAdditiveVariance;
    values.accelerometerTransformVariance = output.accelerometerTransformVariance;
    values.stationaryImu = output.stationaryImu;
    values.stationaryVisual = output.stationaryVisual;
    extras_->prepare(values, output.poseTrail, output.jsonExtras);
  }

  const odometry::OdometryRunParameters& parameters_;
  // Must stay declared before the two members below, which are computed from it during
  // construction.
  const Eigen::Matrix4d imuToOutput_;
  const bool identityOutput_;
  const Eigen::Vector3d outputTranslation_;
  const std::function<std::shared_ptr<const OutputCameras>()> cameras_;
  util::WgsToLocalConverter& gnssConverter_;
  recorder::Recorder* const recorder_;
  OutputProcessor& outputProcessor_;

  // Guards everything below.
  std::mutex mutex_;
  const std::unique_ptr<OutputJsonExtras> extras_;
  std::unique_ptr<util::Allocator<InternalAPI::Output>> pool_;  // null once released
  double travelledDistance_ = 0.0;
  double travelledDistanceXY_ = 0.0;
  double lastDistanceTime_ = 0.0;
  Eigen::Vector3d lastDistancePosition_ = Eigen::Vector3d::Zero();
};

}  // namespace

quillmere::Pose toOutputPose(const Eigen::Matrix4d& imuToOutput,
                             const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation,
                             double time) {
  quillmere::Pose pose;
  pose.time = time;
  // An exact comparison, so a matrix that differs from the identity only by rounding takes the
  // general path. The conjugate used here is the inverse rotation only for a unit quaternion.
  if (imuToOutput == Eigen::Matrix4d::Identity()) {
    pose.position = toVector3d(position);
    // The conjugate turns the world-to-IMU rotation into the IMU's local-to-world orientation.
    pose.orientation = toQuaternion(
        Eigen::Vector4d(orientation(0), -orientation(1), -orientation(2), -orientation(3)));
    return pose;
  }
  Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d rotation = util::quaternionToRotationMatrix(orientation);
  worldToImu.topLeftCorner<3, 3>() = rotation;
  // Makes the transform carry the IMU's own world position to the origin.
  worldToImu.topRightCorner<3, 1>() = -rotation * position;
  // The product goes from world to IMU to output frame, and its inverse has the output frame's
  // origin in its last column. With no rotation, position (1, 2, 3) and an imuToOutput translation
  // of (0.1, 0, 0), the product's translation is (-0.9, -2, -3) and the result (0.9, 2, 3).
  // imuToOutput must be rigid for the upper-left block to be a rotation.
  const Eigen::Matrix4d outputToWorld = (imuToOutput * worldToImu).inverse();
  pose.position = toVector3d(outputToWorld.topRightCorner<3, 1>());
  pose.orientation =
      toQuaternion(util::rotationMatrixToQuaternion(outputToWorld.topLeftCorner<3, 3>()));
  return pose;
}

quillmere::CameraPose InternalAPI::Output::getCameraPose(std::int32_t cameraId) const {
  return cameras->cameraPose(cameraId, pose);
}

std::string InternalAPI::Output::asJson() const {
  // Builds the document anew on each call; with empty extras it holds just the public members.
  return outputToJson(*this, jsonExtras);
}

std::unique_ptr<OutputConversion> createOutputConversion(const OutputConversionContext& context) {
  return std::make_unique<OutputConversionImpl>(context);
}

std::shared_ptr<const quillmere::VioOutput> unpooledOutput(
    std::shared_ptr<const quillmere::VioOutput> output) {
  const auto* pooled = dynamic_cast<const InternalAPI::Output*>(output.get());
  // A null output also ends here and comes back null.
  if (!pooled) return output;
  // The copy includes the extras text, so its asJson still gives the same members.
  auto copy = std::make_shared<InternalAPI::Output>(*pooled);
  copy->frameVisualization = nullptr;
  return copy;
}

}  // namespace api
