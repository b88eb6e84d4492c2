/*
 * Each incoming pose passes a time check and an accuracy check, is queued, and may then act on the
 * filter. Rejection at either check leaves both the queue and the filter untouched. A single flag,
 * set by the first alignment, switches later samples from moving the filter to correcting its
 * position, and isPoseSet reports it.
 */
#include "odometry/external_pose_fusion.hpp"

#include "api/gnss_accuracy.hpp"
#include "codegen/odometry_fusion_parameters.hpp"
#include "odometry/bounded_sample_queue.hpp"
#include "odometry/ekf.hpp"
#include "odometry/ekf_state_index.hpp"
#include "util/diagnostics.hpp"
#include "util/pose_math.hpp"

#include <cmath>

namespace odometry {

namespace {

constexpr std::size_t kMaxQueuedSamples = 10;

class ExternalPoseFusionImpl final : public ExternalPoseFusion {
 public:
  explicit ExternalPoseFusionImpl(const OdometryFusionParameters& parameters)
      : parameters_(parameters) {}

  void addSample(const SampleSync::PoseSample& sample,
                 EKF* ekf,
                 const EkfStateIndex* stateIndex) override {
    const OdometryFusionParameters& p = parameters_;
    int trailIndex = -1;
    if (ekf) {
      QUILLMERE_CHECK(stateIndex);
      const int pose = stateIndex->findClosestTime(sample.time);
      if (pose == ekf->getCameraTrailLength()) return;
      // Pose indices are one ahead of trail indices: pose 0 gives -1, pose 1 gives 0.
      trailIndex = pose - 1;
    }
    const double accuracy = api::gnssAccuracy(sample.positionCovariance);
    // A limit of zero or less turns this check off.
    if (p.maxExternalPoseUncertainty > 0 && accuracy > p.maxExternalPoseUncertainty) return;
    // Queued before the fusion switch is tested, so popUntil has poses to return even when the
    // filter is not to be touched.
    samples_.push(sample);
    if (!p.useExternalPoseVioFusion || !ekf) return;

    if (!poseSet_ || p.fixToExternalPose) {
      // The public orientation maps the other way round from the filter's.
      const Eigen::Vector4d& q = sample.orientation;
      const Eigen::Vector4d conjugate(q(0), -q(1), -q(2), -q(3));
      const Eigen::Vector4d aligned =
          util::alignYaw(conjugate, ekf->getTrailOrientation(trailIndex));
      ekf->setPose(sample.position, aligned, trailIndex);
      poseSet_ = true;
      return;
    }
    const double factor = p.externalPoseUncertaintyFactor;
    // The factor scales the standard deviation, hence its square on the covariance: 3 makes the
    // covariance 9 times larger. The sample's orientation plays no part here.
    ekf->positionCovarianceUpdate(
        sample.position, sample.positionCovariance * factor * factor, trailIndex);
  }

  bool isPoseSet() const override { return poseSet_; }

  std::optional<SampleSync::PoseSample> popUntil(double t) override { return samples_.popUntil(t); }

 private:
  const OdometryFusionParameters& parameters_;
  BoundedSampleQueue<SampleSync::PoseSample, kMaxQueuedSamples> samples_;
  bool poseSet_ = false;
};

}  // namespace

std::unique_ptr<ExternalPoseFusion> ExternalPoseFusion::create(
    const OdometryFusionParameters& parameters) {
  return std::make_unique<ExternalPoseFusionImpl>(parameters);
}

}  // namespace odometry
