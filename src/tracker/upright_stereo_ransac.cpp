/*
 * Checks the tracks of a stereo pair over time against a motion that turns about one known axis
 * and translates freely. Each track's previous stereo match is triangulated to a point and its
 * current pixel becomes a ray, both turned into the common frame by the prior rotations. The
 * consensus loop then draws pairs of tracks, solves for candidate motions and scores them by
 * reprojection into the current first camera. Only the inliers and their count leave this code;
 * the motion itself is dropped.
 */
#include "tracker/upright_stereo_ransac.hpp"

#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/pixel_to_normalized.hpp"
#include "tracker/ransac.hpp"
#include "tracker/upright_two_point.hpp"
#include "util/two_view_triangulation.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

// Model: a rotation R(q) about the common frame's third axis and a translation t with
// R(q)·(R1·X) + t ∝ R2·r, X the triangulated point in the previous first-camera frame and r the
// current ray in the current first-camera frame. Its error maps the predicted point back into the
// current camera, P = R2⁻¹·(R(q)·R1·X + t), and compares (P.x/P.z, P.y/P.z) with the observation.

namespace tracker {
namespace {

// One usable track. The point and the ray are in the common frame for the solver, while the
// observation stays in the current camera's normalized coordinates for the error.
struct UprightStereoDatum {
  Eigen::Vector3d point;  // R1·X
  Eigen::Vector3d ray;    // R2·r
  Eigen::Vector2d observation;
};

struct UprightStereoModel {
  Eigen::Quaterniond rotation;
  Eigen::Vector3d translation;
};

// Supplies the consensus loop with its solver and its error measure. It holds the current call's
// rotation as state, so that must be set before the loop runs.
class UprightStereoEstimator final
    : public theia::Estimator<UprightStereoDatum, UprightStereoModel> {
 public:
  // R2⁻¹ of the current call.
  void setCurrentFromCommon(const Eigen::Matrix3d& currentFromCommon) {
    currentFromCommon_ = currentFromCommon;
  }

  // The motion has four unknowns, one angle and three translation components, and each
  // point-to-ray match fixes two of them, so two tracks suffice.
  int SampleSize() const override { return 2; }

  // Reads the first two entries of `data` as the sample. The solver can yield two motions for one
  // sample; each is handed on as a candidate, and false means the sample gave none.
  bool EstimateModel(const std::vector<UprightStereoDatum>& data,
                     std::vector<UprightStereoModel>* models) const override {
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    const int count = theia::TwoPointPosePartialRotation(Eigen::Vector3d::UnitZ(),
                                                         data[0].point,
                                                         data[1].point,
                                                         data[0].ray,
                                                         data[1].ray,
                                                         rotations,
                                                         translations);
    for (int i = 0; i < count; ++i) models->push_back({rotations[i], translations[i]});
    return count > 0;
  }

  double Error(const UprightStereoDatum& datum, const UprightStereoModel& model) const override {
    const Eigen::Vector3d p =
        currentFromCommon_ * (model.rotation * datum.point + model.translation);
    // A squared distance in normalized coordinates, not pixels: an offset of (0.003, 0.004) gives
    // 0.000025. The configured error threshold is on this scale.
    return (p.hnormalized() - datum.observation).squaredNorm();
  }

 private:
  Eigen::Matrix3d currentFromCommon_ = Eigen::Matrix3d::Identity();
};

class UprightStereoRansacImpl final : public UprightStereoRansac {
 public:
  // Initialization runs once here, and its outcome is kept so that a failure is reported by
  // `estimate` rather than by the constructor.
  explicit UprightStereoRansacImpl(const odometry::TrackerRansacParameters& parameters)
      : ransacParameters_(makeRansacParameters(parameters)),
        ransac_(ransacParameters_, estimator_),
        initialized_(ransac_.Initialize()) {}

  // Fills `inlierMask` by setting entries to true and never clears one, so the caller passes it
  // all false and long enough for every track position. On a false return neither `result` nor the
  // mask has been touched.
  bool estimate(const std::array<const Frame*, 2>& previousFrames,
                const std::array<const Frame*, 2>& currentFrames,
                const std::array<CandidatePixels, 2>& pixels,
                const std::array<Eigen::Matrix4d, 2>& posePrior,
                RansacResult& result,
                std::vector<bool>& inlierMask) override {
    const Frame& previousFirst = *previousFrames[0];
    const Frame& previousSecond = *previousFrames[1];
    const Frame& currentFirst = *currentFrames[0];
    // Goes from the second camera to the IMU and on into the first camera, using the previous
    // moment's frames.
    const Eigen::Matrix4d firstFromSecond =
        previousFirst.getImuToCamera() * previousSecond.getImuToCamera().inverse();
    const Eigen::Matrix3d previousToCommon = posePrior[0].topLeftCorner<3, 3>();
    const Eigen::Matrix3d currentToCommon = posePrior[1].topLeftCorner<3, 3>();

    data_.clear();
    positions_.clear();
    for (std::size_t i = 0; i < pixels[0].previous.size(); ++i) {
      const cv::Point2f& previousPixel = pixels[0].previous[i];
      const cv::Point2f& secondPixel = pixels[1].previous.at(i);
      const cv::Point2f& currentPixel = pixels[0].current.at(i);
      Eigen::Vector2d first;
      Eigen::Vector2d second;
      Eigen::Vector3d inverseDepth;
      Eigen::Vector3d ray;
      // The order matters: triangulation needs both normalized pixels filled in by the tests
      // before it. The depth test is written as a negated comparison so that NaN is rejected along
      // with zero and negative values.
      if (!pixelToNormalized(
              *previousFirst.camera, Eigen::Vector2d(previousPixel.x, previousPixel.y), first) ||
          !pixelToNormalized(
              *previousSecond.camera, Eigen::Vector2d(secondPixel.x, secondPixel.y), second) ||
          !util::triangulateTwoView(first, second, firstFromSecond, inverseDepth) ||
          !(inverseDepth.z() > 0.0) ||
          !currentFirst.camera->pixelToRay(Eigen::Vector2d(currentPixel.x, currentPixel.y), ray)) {
        continue;
      }
      // The triangulation result holds normalized x and y and the inverse depth: (0.5, 0.25, 0.5)
      // becomes the point (1, 0.5, 2).
      const Eigen::Vector3d point =
          Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) / inverseDepth.z();
      // r.z = 0 makes an infinite observation, which no model explains.
      data_.push_back({previousToCommon * point, currentToCommon * ray, ray.hnormalized()});
      // Skipped tracks make `data_` shorter than the input, so the original position is kept
      // beside each entry.
      positions_.push_back(i);
    }
    // Fewer than two usable tracks cannot fill a sample.
    if (data_.size() < 2) return false;
    if (!initialized_) {
      theia::ReportFailedInitialization();
      return false;
    }

    // The estimator is shared with the loop by reference, so this rotation takes effect in the
    // call to Estimate below.
    estimator_.setCurrentFromCommon(currentToCommon.inverse());
    UprightStereoModel model{Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()};
    if (!ransac_.Estimate(data_, &model, &summary_)) return false;
    result.inlierCount = summary_.inliers.size();
    // Inlier indices count entries of `data_`. If track 1 of 0, 1, 2 was skipped, `positions_` is
    // {0, 2} and inlier index 1 marks mask entry 2.
    for (int index : summary_.inliers) inlierMask.at(positions_[index]) = true;
    result.kind = RansacResult::Kind::STEREO_UPRIGHT_2P;
    return true;
  }

 private:
  static theia::RansacParameters makeRansacParameters(
      const odometry::TrackerRansacParameters& parameters) {
    const odometry::TrackerRansacParameters& tracker = parameters;
    theia::RansacParameters ransacParameters;
    // The generator is seeded once per object and `estimate` does not reseed it, so repeatable
    // results need the same sequence of calls as well as the same seed.
    ransacParameters.rng = std::make_shared<theia::RandomNumberGenerator>(
        static_cast<unsigned>(tracker.ransacRngSeed));
    ransacParameters.errorThreshold = tracker.ransacStereoUpright2pErrorThresh;
    ransacParameters.failureProbability = tracker.ransacStereoUpright2pFailureProbability;
    ransacParameters.minInlierRatio = tracker.ransacMinInlierFraction;
    ransacParameters.minIterations = tracker.ransacStereoUpright2pMinIterations;
    ransacParameters.maxIterations = tracker.ransacStereoUpright2pMaxIterations;
    ransacParameters.useMle = tracker.ransacStereoUpright2pUseMle;
    ransacParameters.useVerificationSample = false;
    return ransacParameters;
  }

  // The consensus loop keeps references to both, so they are declared before it.
  const theia::RansacParameters ransacParameters_;
  UprightStereoEstimator estimator_;
  theia::Ransac<UprightStereoEstimator> ransac_;
  const bool initialized_;
  // Work lists reused between calls; `data_` and `positions_` are index-aligned and must be
  // cleared and filled together.
  std::vector<UprightStereoDatum> data_;
  std::vector<std::size_t> positions_;
  theia::RansacSummary summary_;
};

}  // namespace

std::unique_ptr<UprightStereoRansac> UprightStereoRansac::create(
    const odometry::TrackerRansacParameters& parameters) {
  return std::make_unique<UprightStereoRansacImpl>(parameters);
}

}  // namespace tracker
