/*
 * Plugs a three-point pose solver into the generic sample consensus. The reusable wrapper hands
 * all correspondences to the consensus object, which gets candidate poses from `EstimateModel` and
 * scores correspondences against them with `Error`. Both use the same pose form, rotation plus
 * camera centre, while the solver itself works with rotation plus translation.
 */
#include "tracker/absolute_pose_estimator.hpp"

#include "tracker/p3p.hpp"

#include <Eigen/Geometry>

#include <array>

namespace theia {
namespace {

constexpr int kSampleSize = 3;

class CalibratedAbsolutePoseEstimator final
    : public Estimator<FeatureCorrespondence2D3D, CalibratedAbsolutePose> {
 public:
  int SampleSize() const override { return kSampleSize; }

  // Reads just the first three entries, so `data` must hold at least that many. One sample can
  // yield several poses, each appended as a separate model.
  bool EstimateModel(const std::vector<FeatureCorrespondence2D3D>& data,
                     std::vector<CalibratedAbsolutePose>* models) const override {
    std::array<Eigen::Vector2d, kSampleSize> imagePoints;
    std::array<Eigen::Vector3d, kSampleSize> worldPoints;
    for (int i = 0; i < kSampleSize; ++i) {
      imagePoints[i] = data[i].imagePoint;
      worldPoints[i] = data[i].worldPoint;
    }
    if (!PoseFromThreePoints(imagePoints, worldPoints, &rotations_, &translations_)) return false;
    for (size_t i = 0; i < rotations_.size(); ++i) {
      // The solver's R X + t equals R (X - c) for the centre c = -Rᵀ t; with R the identity and t
      // = (0, 0, 5), c is (0, 0, -5).
      models->push_back({rotations_[i], -rotations_[i].transpose() * translations_[i]});
    }
    return true;
  }

  double Error(const FeatureCorrespondence2D3D& datum,
               const CalibratedAbsolutePose& model) const override {
    // A point at (1, 2, 4) in the camera projects to (0.25, 0.5); seen at (0.25, 0.4), it scores
    // 0.01.
    const Eigen::Vector3d inCamera = model.rotation * (datum.worldPoint - model.position);
    return (inCamera.hnormalized() - datum.imagePoint).squaredNorm();
  }

 private:
  // Work lists of the solver, kept between samples.
  mutable std::vector<Eigen::Matrix3d> rotations_;
  // Paired by index with `rotations_`. Mutable because `EstimateModel` is const, so calls on one
  // estimator must not overlap.
  mutable std::vector<Eigen::Vector3d> translations_;
};

class ReusableCalibratedAbsolutePoseEstimatorImpl final
    : public ReusableCalibratedAbsolutePoseEstimator {
 public:
  ReusableCalibratedAbsolutePoseEstimatorImpl(const RansacParameters& parameters, RansacType type)
      : consensus_(CreateSampleConsensusEstimator(parameters, type, estimator_)) {}

  bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                CalibratedAbsolutePose* pose,
                RansacSummary* summary) override {
    pose->rotation.setIdentity();
    pose->position.setZero();
    return consensus_->Estimate(correspondences, pose, summary);
  }

 private:
  // Must stay declared before `consensus_`: members are built in this order, and the constructor
  // passes the estimator on to create the consensus.
  CalibratedAbsolutePoseEstimator estimator_;
  std::unique_ptr<SampleConsensusEstimator<CalibratedAbsolutePoseEstimator>> consensus_;
};

}  // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
ReusableCalibratedAbsolutePoseEstimator::build(const RansacParameters& parameters,
                                               const RansacType& type) {
  return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, type);
}

}  // namespace theia
