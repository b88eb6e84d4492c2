/*
 * Checks tracked features against the motion a moving camera could cause and gives those that
 * disagree the status RANSAC. A call to process() first gathers tracks that were stereo in both
 * frame sets, pair by pair, then the remaining tracked features, camera by camera. Each group
 * becomes the current candidate set in shared member buffers, which rejectOutliers() hands to one
 * of several estimators and answers with a mask by candidate. process() then maps the mask back to
 * feature indices and writes the statuses. Since the buffers are refilled for each set, a result
 * has to be consumed before the next set is gathered.
 */
#include "tracker/outlier_rejector.hpp"

#include "codegen/tracker_ransac_parameters.hpp"
#include "tracker/absolute_pose_estimator.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/five_point.hpp"
#include "tracker/frame.hpp"
#include "tracker/pixel_to_normalized.hpp"
#include "tracker/tracker_input.hpp"
#include "tracker/two_point_ransac.hpp"
#include "tracker/upright_stereo_ransac.hpp"
#include "util/two_view_triangulation.hpp"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>

#include <random>

namespace tracker {
namespace {

using Kind = RansacResult::Kind;
using Status = Feature::Status;

// Clearing the statuses matters because the three-point path never writes them: without it
// lastResult() would show an earlier set's statuses beside the new kind.
void resetResult(RansacResult& result) {
  result.kind = Kind::NONE;
  result.inlierCount = 0;
  result.statuses.clear();
}

Eigen::Vector2d toVector(const cv::Point2f& pixel) {
  return {pixel.x, pixel.y};
}

// Holds buffers and random engines that process() changes as it goes, so one instance can serve
// only one call at a time. Results also depend on the calls made before, because the engines carry
// on from where they stopped.
class OutlierRejectorImpl final : public OutlierRejector {
 public:
  explicit OutlierRejectorImpl(const odometry::TrackerRansacParameters& parameters)
      : parameters_(parameters),
        rng_(static_cast<std::mt19937::result_type>(parameters.ransacRngSeed)) {
    const odometry::TrackerRansacParameters& tracker = parameters;
    const unsigned seed = static_cast<unsigned>(tracker.ransacRngSeed);
    // The five-point and three-point solvers get separate engines with the same seed, so the
    // number of draws one makes does not shift the samples of the other.
    fivePointParameters_.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
    fivePointParameters_.errorThreshold = tracker.theiaRansac5ErrorThresh;
    fivePointParameters_.failureProbability = tracker.theiaRansac5FailureProbability;
    // The same fraction goes to both solvers and is applied again in rejectOutliers() when the
    // two-point and five-point results are compared.
    fivePointParameters_.minInlierRatio = tracker.ransacMinInlierFraction;
    fivePointParameters_.minIterations = tracker.theiaRansac5MinIterations;
    fivePointParameters_.maxIterations = tracker.theiaRansac5MaxIterations;
    fivePointParameters_.useMle = tracker.theiaRansac5UseMle;
    fivePointParameters_.useVerificationSample = false;

    threePointParameters_.rng = std::make_shared<theia::RandomNumberGenerator>(seed);
    threePointParameters_.errorThreshold = tracker.ransac3ErrorThresh;
    threePointParameters_.failureProbability = tracker.ransac3FailureProbability;
    threePointParameters_.minInlierRatio = tracker.ransacMinInlierFraction;
    threePointParameters_.minIterations = tracker.ransac3MinIterations;
    threePointParameters_.maxIterations = tracker.ransac3MaxIterations;
    threePointParameters_.useMle = tracker.ransac3UseMle;
    threePointParameters_.useVerificationSample = false;

    if (tracker.useStereoUpright2p) upright_ = UprightStereoRansac::create(parameters);
    twoPoint_ = TwoPointRansac::create(parameters);
  }

  // The two feature lists are index-aligned, and a shorter previous list throws std::out_of_range
  // once a candidate past its end is read. Only statuses in `currentFeatures` change, and only
  // towards RANSAC; no entry is removed, so indices stay valid for the caller.
  void process(const std::vector<Feature>& previousFeatures,
               std::vector<Feature>& currentFeatures,
               const std::vector<Frame*>& previousFrames,
               const std::vector<Frame*>& currentFrames,
               const std::vector<FramePairIndex>& cameraPairs,
               const std::array<Eigen::Matrix4d, 2>* posePrior) override {
    const odometry::TrackerRansacParameters& tracker = parameters_;
    // With all three switches off the statuses stay as they came, and lastResult() keeps what an
    // earlier call left.
    if (!tracker.useRansac3 && !tracker.useStereoUpright2p && !tracker.useHybridRansac) return;

    stereoHandled_.assign(currentFeatures.size(), false);
    for (const FramePairIndex& pair : cameraPairs) {
      // A list with both orders of a pair would otherwise verify it twice: of (0, 1) and (1, 0)
      // only the first passes. A track whose view 0 lies in the higher-numbered camera therefore
      // matches no pair here and is left to the single-camera pass.
      if (pair.first >= pair.second) continue;
      clearCandidates();
      for (std::size_t i = 0; i < currentFeatures.size(); ++i) {
        const Feature& current = currentFeatures[i];
        if (!isCamera(current.cameras[0], pair.first) ||
            !isCamera(current.cameras[1], pair.second) || !current.isStereo()) {
          continue;
        }
        const Feature& previous = previousFeatures.at(i);
        // Without a stereo view at the previous moment there are no second pixels to compare, so
        // the track stays unmarked in `stereoHandled_` and the single-camera pass takes it up.
        if (!previous.isStereo()) continue;
        candidates_.push_back(i);
        pixels_[0].previous.emplace_back(previous.pixels[0][0], previous.pixels[0][1]);
        pixels_[0].current.emplace_back(current.pixels[0][0], current.pixels[0][1]);
        pixels_[1].previous.emplace_back(previous.pixels[1][0], previous.pixels[1][1]);
        pixels_[1].current.emplace_back(current.pixels[1][0], current.pixels[1][1]);
        // Set before the verdict is known: a track judged with its pair is not judged again alone,
        // whatever the outcome.
        stereoHandled_[i] = true;
      }
      if (candidates_.empty()) continue;
      const bool verified =
          rejectOutliers(2,
                         {previousFrames.at(pair.first), previousFrames.at(pair.second)},
                         {currentFrames.at(pair.first), currentFrames.at(pair.second)},
                         posePrior);
      // `mask_` is indexed by candidate, so k goes through `candidates_` to reach the feature.
      // With candidates {4, 7, 9} and mask {1, 0, 1}, feature 7 loses both views; an unverified
      // set loses all three.
      for (std::size_t k = 0; k < candidates_.size(); ++k) {
        if (verified && mask_[k]) continue;
        currentFeatures[candidates_[k]].status = {Status::RANSAC, Status::RANSAC};
      }
    }

    // Reads `stereoHandled_`, so it has to follow the pair loop.
    for (std::size_t camera = 0; camera < previousFrames.size(); ++camera) {
      clearCandidates();
      for (std::size_t i = 0; i < currentFeatures.size(); ++i) {
        const Feature& current = currentFeatures[i];
        if (!isCamera(current.cameras[0], camera) || !Feature::isTracked(current.status[0]) ||
            stereoHandled_[i]) {
          continue;
        }
        candidates_.push_back(i);
        const std::array<float, 2>& previousPixel = previousFeatures.at(i).pixels[0];
        pixels_[0].previous.emplace_back(previousPixel[0], previousPixel[1]);
        pixels_[0].current.emplace_back(current.pixels[0][0], current.pixels[0][1]);
      }
      if (candidates_.empty()) continue;
      const bool verified = rejectOutliers(
          1, {previousFrames.at(camera), nullptr}, {currentFrames.at(camera), nullptr}, posePrior);
      for (std::size_t k = 0; k < candidates_.size(); ++k) {
        if (verified && mask_[k]) continue;
        // Only view 0 was tested, so the status of a second view is left alone.
        currentFeatures[candidates_[k]].status[0] = Status::RANSAC;
      }
    }
  }

  // Describes the last candidate set verified, not the whole call: after several cameras, only the
  // final one with candidates is visible here.
  const RansacResult& lastResult() const override { return finalResult_; }

 private:
  // The sign is tested before the cast, since a negative camera number would turn into a huge
  // unsigned index.
  static bool isCamera(std::int32_t camera, std::size_t index) {
    return camera >= 0 && static_cast<std::size_t>(camera) == index;
  }

  // Both pixel sets are emptied, so a single-camera set does not carry the second-camera pixels of
  // the last pair.
  void clearCandidates() {
    candidates_.clear();
    for (CandidatePixels& pixels : pixels_) {
      pixels.previous.clear();
      pixels.current.clear();
    }
  }

  // Verifies the current candidates with the frames of one camera (`frameCount` 1) or of a stereo
  // pair (2). True when an estimator ran: the inliers then have their mask entry set. False when
  // none could, which rejects every candidate.
  bool rejectOutliers(std::size_t frameCount,
                      const std::array<const Frame*, 2>& previousFrames,
                      const std::array<const Frame*, 2>& currentFrames,
                      const std::array<Eigen::Matrix4d, 2>* posePrior) {
    const odometry::TrackerRansacParameters& tracker = parameters_;
    const std::size_t n = candidates_.size();
    // Starts with every candidate as an outlier; estimators only need to set the inliers.
    mask_.assign(n, false);
    resetResult(finalResult_);

    // The estimators are tried in a fixed order, and this one is final for a pair: if it fails,
    // the set is rejected without trying the later ones.
    if (tracker.useRansac3 && frameCount == 2) {
      runAbsolutePoseRansac(previousFrames, currentFrames);
      return finalResult_.kind != Kind::NONE;
    }
    // A pair without a pose prior goes on to the hybrid branch, which looks at the first camera's
    // pixels only.
    if (tracker.useStereoUpright2p && upright_ && frameCount == 2 && posePrior != nullptr) {
      upright_->estimate(previousFrames, currentFrames, pixels_, *posePrior, finalResult_, mask_);
      return finalResult_.kind != Kind::NONE;
    }
    if (!tracker.useHybridRansac) return true;

    // Index 0 is the only frame read from here on, because single-camera sets pass null for the
    // second.
    const Camera& previousCamera = *previousFrames[0]->camera;
    const Camera& currentCamera = *currentFrames[0]->camera;
    twoPointResult_.kind = Kind::NONE;
    twoPointResult_.inlierCount = 0;
    twoPointResult_.statuses.assign(n, Status::TRACKED);
    // A lone candidate can run neither this nor the five-point estimator, so it ends up rejected
    // below.
    const bool ranTwoPoint = n >= 2;
    if (ranTwoPoint) {
      twoPoint_->estimate(pixels_[0].previous,
                          pixels_[0].current,
                          previousCamera,
                          currentCamera,
                          twoPointResult_.statuses,
                          twoPointResult_.inlierCount,
                          rng_);
      twoPointResult_.kind = Kind::TWO_POINT;
    }
    const double twoPointInliers = static_cast<double>(twoPointResult_.inlierCount);
    // The five-point RANSAC is only worth its cost when rotation alone leaves many tracks out.
    bool ranFivePoint = false;
    // The comparison is strict. With a factor of 0.75 and 40 candidates the limit is 30: 31
    // two-point inliers skip the five-point run, 30 do not.
    if (!(twoPointInliers > tracker.ransac2InliersToSkipRansac5 * static_cast<double>(n))) {
      ranFivePoint = runFivePointRansac(previousCamera, currentCamera);
    }
    // When the five-point run was skipped this count still belongs to an earlier set;
    // `ranFivePoint` keeps it out of the decision.
    const double fivePointInliers = static_cast<double>(fivePointResult_.inlierCount);

    // Measured against all candidates, including those whose pixels could not be normalised. A
    // fraction of 0.25 with 40 candidates asks for 10 inliers.
    const double minInliers = tracker.ransacMinInlierFraction * static_cast<double>(n);
    const bool twoPointAcceptable = ranTwoPoint && twoPointInliers >= minInliers;
    const bool fivePointAcceptable = ranFivePoint && fivePointInliers >= minInliers;
    if (!twoPointAcceptable && !fivePointAcceptable) return false;
    // When both results are acceptable, rotation alone wins if it explains nearly as much, as set
    // by the factor. With a factor of 0.75 and 30 five-point inliers the limit is 22.5, so 23
    // two-point inliers win and 22 lose.
    const bool takeTwoPoint =
        twoPointAcceptable &&
        (!fivePointAcceptable ||
         twoPointInliers > tracker.ransac2InliersOverRansac5Needed * fivePointInliers);
    const RansacResult& taken = takeTwoPoint ? twoPointResult_ : fivePointResult_;
    finalResult_.kind = taken.kind;
    finalResult_.inlierCount = taken.inlierCount;
    finalResult_.statuses.assign(taken.statuses.begin(), taken.statuses.end());
    for (std::size_t k = 0; k < n; ++k) mask_[k] = finalResult_.statuses[k] == Status::TRACKED;
    return true;
  }

  // Three-point RANSAC on the candidates' points triangulated from the previous stereo pair and
  // observed again in the current first camera.
  void runAbsolutePoseRansac(const std::array<const Frame*, 2>& previousFrames,
                             const std::array<const Frame*, 2>& currentFrames) {
    // Leaves `finalResult_.kind` at NONE on each early return, which rejectOutliers() reports as
    // failure. The solved pose is dropped; only its inlier list is used.
    const Frame& first = *previousFrames[0];
    const Frame& second = *previousFrames[1];
    // Goes from the second camera to the IMU and on to the first camera. Without rotations,
    // translations of 0 for the first and (-0.1, 0, 0) for the second give (0.1, 0, 0), the second
    // camera's place in the first one's coordinates.
    const Eigen::Matrix4d firstFromSecond =
        first.getImuToCamera() * second.getImuToCamera().inverse();
    correspondences2d3d_.clear();
    correspondencePositions_.clear();
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      Eigen::Vector2d firstPoint;
      Eigen::Vector2d secondPoint;
      Eigen::Vector3d inverseDepth;
      Eigen::Vector2d currentPoint;
      // A candidate that fails any step is left out and keeps its false mask entry, so it counts
      // as an outlier. The negated comparison also catches NaN, and it keeps zero out of the
      // division below.
      if (!pixelToNormalized(*first.camera, toVector(pixels_[0].previous[k]), firstPoint) ||
          !pixelToNormalized(*second.camera, toVector(pixels_[1].previous[k]), secondPoint) ||
          !util::triangulateTwoView(firstPoint, secondPoint, firstFromSecond, inverseDepth) ||
          !(inverseDepth.z() > 0.0) ||
          !pixelToNormalized(
              *currentFrames[0]->camera, toVector(pixels_[0].current[k]), currentPoint)) {
        continue;
      }
      // Turns normalised coordinates and inverse depth into a point in the previous first camera:
      // (0.2, -0.1, 0.5) becomes (0.4, -0.2, 2).
      const Eigen::Vector3d point =
          Eigen::Vector3d(inverseDepth.x(), inverseDepth.y(), 1.0) / inverseDepth.z();
      correspondences2d3d_.push_back({currentPoint, point});
      correspondencePositions_.push_back(k);
    }
    if (correspondences2d3d_.size() < 3) return;

    // Built at the first set with enough points, then kept for later ones.
    if (!absolutePoseEstimator_) {
      absolutePoseEstimator_ = theia::ReusableCalibratedAbsolutePoseEstimator::build(
          threePointParameters_, theia::RansacType::RANSAC);
    }
    theia::CalibratedAbsolutePose pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()};
    if (!absolutePoseEstimator_->estimate(correspondences2d3d_, &pose, &summary_)) return;
    finalResult_.inlierCount = summary_.inliers.size();
    // Solver indices count only the kept correspondences. If candidate 1 of four was dropped, the
    // positions are {0, 2, 3} and solver index 1 means candidate 2.
    for (int index : summary_.inliers) mask_[correspondencePositions_[index]] = true;
    finalResult_.kind = Kind::THREE_POINT;
  }

  // Five-point relative pose of the first camera's candidates; false when there are too few.
  bool runFivePointRansac(const Camera& previousCamera, const Camera& currentCamera) {
    const std::size_t n = candidates_.size();
    // Statuses start as TRACKED and are struck out in two steps: pixels that cannot be normalised,
    // then the solver's outliers. On a false return they are incomplete and must not be used.
    fivePointResult_.kind = Kind::NONE;
    fivePointResult_.inlierCount = 0;
    fivePointResult_.statuses.assign(n, Status::TRACKED);
    correspondences2d2d_.clear();
    correspondencePositions_.clear();
    for (std::size_t k = 0; k < n; ++k) {
      Eigen::Vector2d previousPoint;
      Eigen::Vector2d currentPoint;
      if (!pixelToNormalized(previousCamera, toVector(pixels_[0].previous[k]), previousPoint) ||
          !pixelToNormalized(currentCamera, toVector(pixels_[0].current[k]), currentPoint)) {
        fivePointResult_.statuses[k] = Status::RANSAC;
        continue;
      }
      correspondences2d2d_.push_back({previousPoint, currentPoint});
      correspondencePositions_.push_back(k);
    }
    const std::size_t count = correspondences2d2d_.size();
    if (count < 5) return false;

    // Both solver paths only mark inliers or return early, so the flags of the previous set have
    // to be cleared here.
    correspondenceInlier_.assign(count, false);
    if (parameters_.useTheiaRansac5) {
      // A failed estimation lists no inliers, which rejects every candidate.
      theia::RelativePose pose;
      theia::EstimateRelativePose(
          fivePointParameters_, theia::RansacType::RANSAC, correspondences2d2d_, &pose, &summary_);
      for (int index : summary_.inliers) correspondenceInlier_[index] = true;
    } else {
      findEssentialMatInliers();
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (!correspondenceInlier_[j]) {
        fivePointResult_.statuses[correspondencePositions_[j]] = Status::RANSAC;
      }
    }
    // Counted from the statuses, so both solver paths share it: 12 candidates with 2 not
    // normalised and 3 outliers give 7.
    for (Status status : fivePointResult_.statuses) {
      if (Feature::isTracked(status)) ++fivePointResult_.inlierCount;
    }
    fivePointResult_.kind = Kind::FIVE_POINT;
    return true;
  }

  // OpenCV's five-point RANSAC on normalised points (focal length 1, principal point 0), so that
  // `ransac5Threshold` is a distance in normalised coordinates.
  void findEssentialMatInliers() {
    const odometry::TrackerRansacParameters& tracker = parameters_;
    const int count = static_cast<int>(correspondences2d2d_.size());
    // create() keeps the existing buffer when size and type already match. One column of
    // two-channel doubles lets at() take a single index.
    previousPoints_.create(count, 1, CV_64FC2);
    currentPoints_.create(count, 1, CV_64FC2);
    for (int j = 0; j < count; ++j) {
      const theia::FeatureCorrespondence& correspondence = correspondences2d2d_[j];
      previousPoints_.at<cv::Vec2d>(j) =
          cv::Vec2d(correspondence.feature1.x(), correspondence.feature1.y());
      currentPoints_.at<cv::Vec2d>(j) =
          cv::Vec2d(correspondence.feature2.x(), correspondence.feature2.y());
    }
    // The returned matrix is ignored, as only the inlier mask is needed.
    cv::findEssentialMat(previousPoints_,
                         currentPoints_,
                         1.0,
                         cv::Point2d(0.0, 0.0),
                         cv::RANSAC,
                         tracker.ransac5Prob,
                         tracker.ransac5Threshold,
                         tracker.ransacMaxIters,
                         cvMask_);
    // Degenerate input can leave no mask at all: then nothing is an inlier.
    if (cvMask_.total() != static_cast<std::size_t>(count) || cvMask_.type() != CV_8U) return;
    for (int j = 0; j < count; ++j) correspondenceInlier_[j] = cvMask_.at<std::uint8_t>(j) != 0;
  }

  // Kept by reference, so the parameters must outlive this object. The switches and acceptance
  // factors are read anew in each call, while the values copied into the solver parameters stay as
  // they were at construction.
  const odometry::TrackerRansacParameters& parameters_;
  // Feeds the two-point RANSAC only; the solver kit draws from its own engine.
  std::mt19937 rng_;
  std::unique_ptr<TwoPointRansac> twoPoint_;
  // Null if the switch was off at construction, hence the extra test before use.
  std::unique_ptr<UprightStereoRansac> upright_;
  RansacResult finalResult_;
  RansacResult twoPointResult_;
  RansacResult fivePointResult_;
  // The estimators keep references to these.
  theia::RansacParameters fivePointParameters_;
  theia::RansacParameters threePointParameters_;
  // Declared after the parameters it refers to, so it is destroyed before them.
  std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> absolutePoseEstimator_;

  // Work storage, cleared and refilled for every candidate set.
  std::vector<bool> stereoHandled_;  // by feature index
  std::vector<std::size_t> candidates_;
  // Index 0 is the pair's first camera or the single camera; index 1 is filled for pairs only.
  std::array<CandidatePixels, 2> pixels_;
  std::vector<bool> mask_;  // by candidate
  std::vector<theia::FeatureCorrespondence2D3D> correspondences2d3d_;
  std::vector<theia::FeatureCorrespondence> correspondences2d2d_;
  // Candidate index by correspondence, shared by the three-point and five-point runs, each of
  // which refills it.
  std::vector<std::size_t> correspondencePositions_;
  std::vector<bool> correspondenceInlier_;
  theia::RansacSummary summary_;
  cv::Mat previousPoints_;
  cv::Mat currentPoints_;
  cv::Mat cvMask_;
};

}  // namespace

// The caller keeps ownership of `parameters` and must keep them alive as long as the returned
// object.
std::unique_ptr<OutlierRejector> OutlierRejector::create(
    const odometry::TrackerRansacParameters& parameters) {
  return std::make_unique<OutlierRejectorImpl>(parameters);
}

}  // namespace tracker
