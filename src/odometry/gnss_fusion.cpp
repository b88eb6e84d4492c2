/*
 * Ties the filter's world frame to ENU and carries data both ways across that tie. Fixes enter
 * through addSample(), which pairs each with the antenna position the filter predicts at that
 * moment; two such pairs, far enough apart, determine the transform. From then on fixes go back
 * through its inverse to correct the filter, while update() sends the filter's state forward
 * through it. The state only advances, so the transform is computed once. The queue behind
 * popUntil() is filled independently of all this, even when no filter is passed.
 */
#include "odometry/gnss_fusion.hpp"

#include "api/gnss_accuracy.hpp"
#include "codegen/odometry_fusion_parameters.hpp"
#include "odometry/bounded_sample_queue.hpp"
#include "odometry/ekf.hpp"
#include "util/allocator.hpp"
#include "util/pose_math.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace odometry {

namespace {

constexpr std::size_t kMaxQueuedSamples = 10;
constexpr std::size_t kOutputPoolInitialCount = 5;

enum class AlignmentState { NO_REFERENCE, REFERENCE_TAKEN, ALIGNED };

class GnssFusionImpl final : public GnssFusion {
 public:
  GnssFusionImpl(const OdometryFusionParameters& parameters, const Eigen::Vector3d& imuToGnss)
      : parameters_(parameters),
        imuToGnss_(imuToGnss),
        outputPool_(
            [] { return std::make_unique<GnssOutput>(); }, "GNSS output", kOutputPoolInitialCount) {
  }

  void addSample(const GnssSample& sample, EKF* ekf) override {
    const OdometryFusionParameters& p = parameters_;
    const double accuracy = api::gnssAccuracy(sample.covariance);
    // Returning ahead of the push keeps a rejected fix out of the queue as well as out of the
    // alignment. A limit of 0 or less turns the check off.
    if (p.maxGnssUncertainty > 0 && accuracy > p.maxGnssUncertainty) return;
    samples_.push(sample);
    if (!ekf) return;

    // The antenna in the filter's world frame.
    const Eigen::Vector3d antenna =
        (util::poseToMatrix(ekf->getPosition(), ekf->getOrientation()) * imuToGnss_.homogeneous())
            .hnormalized();
    // Each fix takes exactly one branch, so the fix that completes the alignment is not also
    // fused; fusion starts with the next one.
    switch (state_) {
      case AlignmentState::NO_REFERENCE:
        // Both references are taken at the same fix, so that the two travels compared in align()
        // span the same motion.
        gnssReference_ = sample.position;
        vioReference_ = antenna;
        state_ = AlignmentState::REFERENCE_TAKEN;
        break;
      case AlignmentState::REFERENCE_TAKEN:
        if ((sample.position - gnssReference_).norm() > p.gnssFusionInitDistanceMeters) {
          align(sample.position, antenna);
        }
        break;
      case AlignmentState::ALIGNED:
        if (p.useGnssVioFusion) fuse(sample, accuracy, *ekf);
        break;
    }
  }

  std::shared_ptr<GnssOutput> update(const EKF& ekf) override {
    if (state_ != AlignmentState::ALIGNED) return nullptr;
    // ENU to device, inverted into the device pose in ENU.
    const Eigen::Matrix4d enuToDevice =
        util::poseToWorldToCameraMatrix(
            ekf.getPosition(), ekf.getOrientation(), Eigen::Matrix4d::Identity()) *
        alignmentInverse_;
    std::shared_ptr<GnssOutput> output = outputPool_.next();
    util::inverseTimesMatrixToPose(
        enuToDevice, Eigen::Matrix4d::Identity(), output->position, output->orientation);
    const Eigen::Matrix3d rotation = alignment_.topLeftCorner<3, 3>();
    output->velocity = rotation * ekf.getVelocity();
    // A vector turned by R has covariance R P Rᵀ, and the constant offset adds nothing. With a 90°
    // turn, diag(4, 1, 9) becomes diag(1, 4, 9). The uncertainty of the alignment itself is not
    // included.
    output->positionCovariance = rotation * ekf.getPositionCovariance() * rotation.transpose();
    output->velocityCovariance = rotation * ekf.getVelocityCovariance() * rotation.transpose();
    return output;
  }

  std::optional<GnssSample> popUntil(double t) override { return samples_.popUntil(t); }

 private:
  // The heading of the GNSS track minus that of the filter's track since the references gives
  // the turn; the current fix and antenna position give the offset.
  void align(const Eigen::Vector3d& fix, const Eigen::Vector3d& antenna) {
    const Eigen::Vector3d gnssTravel = fix - gnssReference_;
    const Eigen::Vector3d vioTravel = antenna - vioReference_;
    // The difference may leave ±π, which is harmless because it is only used as a rotation angle.
    // GNSS travel (0, 10) against filter travel (10, 0) gives π/2.
    const double theta =
        std::atan2(gnssTravel.y(), gnssTravel.x()) - std::atan2(vioTravel.y(), vioTravel.x());
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    alignment_.setIdentity();
    alignment_.topLeftCorner<3, 3>() = rotation;
    // Chosen so that the current antenna position lands exactly on the fix. With a 90° turn, fix
    // (100, 50, 0) and antenna (10, 0, 0), the turned antenna is (0, 10, 0) and the offset (100,
    // 40, 0).
    alignment_.topRightCorner<3, 1>() = fix - rotation * antenna;
    alignmentInverse_ = alignment_.inverse();
    state_ = AlignmentState::ALIGNED;
  }

  // Measures the device position at which the antenna would sit at the fix.
  void fuse(const GnssSample& sample, double accuracy, EKF& ekf) {
    const Eigen::Vector3d fix = (alignmentInverse_ * sample.position.homogeneous()).hnormalized();
    const Eigen::Matrix4d worldToDevice = util::poseToWorldToCameraMatrix(
        ekf.getPosition(), ekf.getOrientation(), Eigen::Matrix4d::Identity());
    // The lever arm is given in IMU axes, so it has to be subtracted in the device frame, using
    // the filter's current orientation, before going back to the world.
    const Eigen::Vector3d fixInDevice = (worldToDevice * fix.homogeneous()).head<3>();
    const Eigen::Vector3d device =
        (worldToDevice.inverse() * (fixInDevice - imuToGnss_).homogeneous()).head<3>();
    // The filter is handed a variance, hence the square: accuracy 2 with factor 1.5 gives sigma 3
    // and passes 9.
    const double sigma = accuracy * parameters_.gnssUncertaintyFactor;
    ekf.positionUpdate(device, -1, sigma * sigma);
  }

  const OdometryFusionParameters& parameters_;
  const Eigen::Vector3d imuToGnss_;
  AlignmentState state_ = AlignmentState::NO_REFERENCE;
  Eigen::Vector3d gnssReference_ = Eigen::Vector3d::Zero();  // ENU, the reference fix
  Eigen::Vector3d vioReference_ = Eigen::Vector3d::Zero();   // antenna in the filter's world
  Eigen::Matrix4d alignment_ = Eigen::Matrix4d::Identity();  // filter world to ENU
  // Written together with alignment_ in align(); the two must stay inverses of each other.
  Eigen::Matrix4d alignmentInverse_ = Eigen::Matrix4d::Identity();
  BoundedSampleQueue<GnssSample, kMaxQueuedSamples> samples_;
  util::Allocator<GnssOutput> outputPool_;
};

}  // namespace

std::unique_ptr<GnssFusion> GnssFusion::create(const OdometryFusionParameters& parameters,
                                               const Eigen::Vector3d& imuToGnss) {
  return std::make_unique<GnssFusionImpl>(parameters, imuToGnss);
}

}  // namespace odometry
