/*
 * Turns a map, or the chosen part of it, into a least-squares problem, has a ProblemAdapter solve
 * it, and reports how well each measurement fits. A build resolves the problem, registers poses,
 * points and cameras as parameter blocks, then adds residuals that point straight into the map's
 * own records, so the map must keep those records in place until the solve is over. While
 * residuals are added, handles are recorded beside the ids they belong to. The visit methods read
 * costs through these handles, so they describe the last build and must follow optimize or
 * evaluateProblem.
 */
#include "slam/map_optimizer.hpp"

#include "codegen/slam_landmark_parameters.hpp"
#include "codegen/slam_map_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/camera_model.hpp"
#include "slam/map.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimization_weights.hpp"
#include "slam/optimizer/problem_adapter.hpp"
#include "slam/optimizer/problem_adapter_ceres.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace slam {

namespace {

// The values create takes as backendKind. kAutomatic is replaced by one of the other two according
// to useNextGen, and kCeres is the one create goes on to build.
constexpr int kAutomatic = 0;
constexpr int kCeres = 1;
constexpr int kNextGen = 2;
// Residual dimensions by which the reprojection costs are normalised.
constexpr double kDepthDof = 3.0;
// Stays 2 even when a plain reprojection is padded with a zero row (plainWithZeroRow_), because
// that row adds nothing to the cost.
constexpr double kPlainDof = 2.0;
// With fixedMap the VIO constraints hold the map together more loosely.
constexpr float kFixedMapPositionWeightScale = 0.2f;

using Entry = OptimizationProblem::Entry;
using ResidualHandle = ProblemAdapter::ResidualHandle;
using Residual = ProblemAdapter::ResidualBlock;
// The projection of one camera whose intrinsics are optimised.
using ProjectionHook = ProblemAdapter::ProjectionFunction;

// One residual per key point, so an observation seen by two cameras gives two records. The handle
// belongs to the adapter's current problem; buildProblem resets the adapter and clears these
// records together.
struct ReprojectionResidualRecord {
  std::int32_t keyFrameId = 0;
  std::int32_t mapPointId = 0;
  std::int32_t cameraId = 0;
  bool withDepth = false;
  ResidualHandle handle = nullptr;
};

// One group per landmark observation. It exists even when none of its corners could be added, and
// its handles are then empty.
struct LandmarkResidualGroup {
  std::int32_t keyFrameId = 0;
  std::int32_t landmarkId = 0;
  std::int32_t cameraId = 0;
  std::vector<ResidualHandle> handles;  // one per corner that was added
};

// Kept for links between a key frame and its predecessor only; the handles of loop-closure links
// are not recorded.
struct OdometryLinkResidualRecord {
  std::int32_t previousKeyFrameId = 0;
  std::int32_t keyFrameId = 0;
  ResidualHandle handle = nullptr;
};

// Eigen stores the coefficients as x, y, z, w, so the solver's four values come in that order. The
// pointer leads into the quaternion itself: what is written through it changes the key frame,
// camera or prior that owns it.
double* data(Eigen::Quaterniond& orientation) {
  return orientation.coeffs().data();
}

// The outlier threshold is squared in single precision, then widened.
double squaredThreshold(float value) {
  return static_cast<double>(value * value);
}

class MapOptimizerImpl final : public MapOptimizer {
 public:
  // The three parameter sets are kept by reference, so they must outlive the optimizer. A value
  // changed between calls takes effect at the next build or visit; the adapter is owned.
  MapOptimizerImpl(const odometry::SlamMapParameters& map,
                   const odometry::SlamOptimizerParameters& optimization,
                   const odometry::SlamLandmarkParameters& landmarks,
                   std::unique_ptr<ProblemAdapter> adapter,
                   int backendKind)
      : map_(map),
        optimization_(optimization),
        landmarks_(landmarks),
        adapter_(std::move(adapter)),
        backendKind_(backendKind) {}

  // A map without key frames returns before anything is built, so the records of the previous
  // build stay as they were. Otherwise the problem is built anew on each call.
  int optimize(Map& map, const OptimizationProblem& problem) override {
    if (map.keyFrameCount() == 0) {
      util::warn("empty problem\n");
      return NOT_IMPROVED;
    }
    buildProblem(map, problem);
    const int result = adapter_->solve(static_cast<int>(optimization_.optimizerMaxIterations),
                                       static_cast<double>(optimization_.optimizerInitialLambda));
    // A failed solve leaves without acceptSolution. NOT_IMPROVED does reach it, and a result code
    // other than the two known ones is turned into FAILED afterwards.
    if (result == FAILED) return FAILED;
    adapter_->acceptSolution();
    return result == IMPROVED || result == NOT_IMPROVED ? result : FAILED;
  }

  void visitReprojectionResiduals(const Map& map, const ReprojectionVisitor& visitor) override {
    const double threshold = squaredThreshold(optimization_.pixelWhitenedOutlierThreshold);
    for (const ReprojectionResidualRecord& record : reprojectionResiduals_) {
      // The map may have lost observations since the build, for instance when the caller removes
      // outliers between visits. Their records remain here and are passed over.
      if (!map.hasObservation(record.keyFrameId, record.mapPointId)) continue;
      const double dof = record.withDepth ? kDepthDof : kPlainDof;
      // Twice the cost per residual dimension, so both forms share one threshold. A cost of 4.5
      // gives 2 * 4.5 / 2 = 4.5 in the plain form and 2 * 4.5 / 3 = 3.0 with depth; a
      // pixelWhitenedOutlierThreshold of 2 becomes 4, and only the plain one is an outlier.
      const double value = 2.0 * adapter_->residualCost(record.handle) / dof;
      visitor(record.keyFrameId, record.mapPointId, record.cameraId, value > threshold, value);
    }
  }

  void visitOdometryLinkResiduals(const Map&, const OdometryLinkVisitor& visitor) override {
    const double threshold = static_cast<double>(optimization_.odometryLinkChi2Threshold);
    for (const OdometryLinkResidualRecord& record : odometryLinkResiduals_) {
      const double value = 2.0 * adapter_->residualCost(record.handle);
      // The flag is true when the link fits, at the threshold included, which is the reverse of
      // the outlier flag given by visitReprojectionResiduals. The value is not divided by a
      // dimension count, and odometryLinkChi2Threshold is used as it is, without squaring.
      visitor(record.previousKeyFrameId, record.keyFrameId, threshold >= value, value);
    }
  }

  void visitLandmarkResiduals(const Map& map, const LandmarkVisitor& visitor) override {
    const double threshold = squaredThreshold(optimization_.pixelWhitenedOutlierThreshold);
    for (const LandmarkResidualGroup& group : landmarkResiduals_) {
      if (!map.hasLandmarkObservation(group.keyFrameId, group.landmarkId)) continue;
      // One corner above the threshold marks the whole landmark observation. A group without
      // handles is still visited and counts as no outlier, since any_of is false for an empty
      // range.
      const bool outlier =
          std::any_of(group.handles.begin(), group.handles.end(), [&](ResidualHandle handle) {
            return adapter_->residualCost(handle) > threshold;
          });
      visitor(group.keyFrameId, group.landmarkId, outlier);
    }
  }

  void emptyHook() override {}

  void optimizerHook(void* a, void* b, void* c, void* d, void* e) override {
    adapter_->optimizerHook(a, b, c, d, e);
  }

  // Builds just as optimize does but only evaluates at the map's current values: neither solve nor
  // acceptSolution is called. It replaces the records of an earlier optimize, so later visits
  // report on this problem.
  double evaluateProblem(Map& map,
                         const OptimizationProblem& problem,
                         Eigen::MatrixXd* jacobian,
                         Eigen::VectorXd* residuals,
                         Eigen::MatrixXd* jacobianTransposeJacobian,
                         Eigen::VectorXd* negativeGradient) override {
    buildProblem(map, problem);
    return adapter_->evaluate(jacobian, residuals, jacobianTransposeJacobian, negativeGradient);
  }

  int backendKind() const override { return backendKind_; }

 private:
  void buildProblem(Map& map, const OptimizationProblem& given);
  void addBlocks(Map& map, std::int32_t firstCameraId);
  void addKeyFrameResiduals(Map& map, KeyFrame& keyFrame);
  void addLandmarkObservations(Map& map, KeyFrame& keyFrame);
  void addAbsolutePosePrior(KeyFrame& keyFrame);
  void addPointObservations(Map& map, MapPoint& point);
  bool pointsSeenWithAndWithoutDepth(const Map& map) const;
  ResidualHandle addObservation(Map& map,
                                KeyFrame& keyFrame,
                                double* point,
                                std::int32_t cameraId,
                                const Eigen::Vector2f& pixel,
                                float depth,
                                bool withDepth,
                                const ProjectionHook* hook);
  ResidualHandle addVioLink(KeyFrame& a,
                            KeyFrame& b,
                            const util::RigidPose& relativePose,
                            const PoseUncertainty& uncertainty,
                            double* switchVariable);
  ProjectionHook makeHook(CameraModel& model);
  const ProjectionHook* hookFor(std::int32_t cameraId) const;

  // Looks in the resolved problem's fixed set, not at the blocks: the gauge key frame's held
  // position does not show here, nor do the first camera's held extrinsics.
  bool isFixed(std::int32_t kind, std::int32_t id) const {
    return problem_.fixed.contains(Entry{kind, id});
  }
  bool isMember(std::int32_t kind, std::int32_t id) const {
    return members_.contains(Entry{kind, id});
  }

  const odometry::SlamMapParameters& map_;
  const odometry::SlamOptimizerParameters& optimization_;
  const odometry::SlamLandmarkParameters& landmarks_;
  const std::unique_ptr<ProblemAdapter> adapter_;
  const int backendKind_;
  // What the last build solved: the given problem or the whole map.
  OptimizationProblem problem_;
  // The entries addBlocks has registered. Residual code asks here before it links to another key
  // frame, because one outside the problem has no pose block of its own.
  absl::flat_hash_set<Entry> members_;
  // The projection hooks' save area for the model's own parameters.
  std::vector<double> scratch_;
  // These three lists are refilled by each build in the order the residuals are added, and the
  // visitors report in that order.
  std::vector<ReprojectionResidualRecord> reprojectionResiduals_;
  std::vector<LandmarkResidualGroup> landmarkResiduals_;
  std::vector<OdometryLinkResidualRecord> odometryLinkResiduals_;
  // Node storage: residuals keep the address of their camera's hook until the next build.
  absl::node_hash_map<std::int32_t, ProjectionHook> hooks_;
  // Weight of the depth-form residuals. It is computed once per build from the map and the noise
  // parameters, before the first residual needs it.
  Eigen::Matrix3f depthWeight_ = Eigen::Matrix3f::Zero();
  // The build's plain reprojections get the depth form's row count (Reprojection::withZeroRow).
  bool plainWithZeroRow_ = false;
};

// The order of steps matters: old residuals go before the hooks they point to, blocks come before
// the residuals that use them, and depthWeight_ and plainWithZeroRow_ are set before
// addObservation reads them. finishProblem comes last, when every block and residual is in.
void MapOptimizerImpl::buildProblem(Map& map, const OptimizationProblem& given) {
  OptimizationProblem::resolve(problem_, map, &given);
  adapter_->reset();
  // Erased rather than cleared, which would give a large table's storage back: builds follow one
  // another at much the same size.
  members_.erase(members_.begin(), members_.end());
  reprojectionResiduals_.clear();
  landmarkResiduals_.clear();
  odometryLinkResiduals_.clear();
  hooks_.clear();

  const std::vector<std::int32_t> cameraIds = map.cameraIds();
  // With no cameras -1 is only a filler, as there is then no camera in the map for addBlocks to
  // compare it with.
  const std::int32_t firstCameraId = cameraIds.empty() ? -1 : cameraIds.front();
  depthWeight_ = depthSqrtInformation(
      map, optimization_.pixelNoiseNormalizedSigma, optimization_.optimizerDepthErrorScale);

  if (members_.capacity() < problem_.entries.size()) members_.reserve(problem_.entries.size());
  addBlocks(map, firstCameraId);
  // All landmarks of the map enter, not just those listed in the problem, and their corners are
  // held fixed. Landmark observations therefore pull on key frames and cameras without moving the
  // landmarks.
  if (landmarks_.useLandmarks) {
    for (auto& [id, landmark] : map.landmarks()) {
      for (Eigen::Vector3d& corner : landmark.corners) adapter_->addPoint({corner.data(), true});
    }
  }
  plainWithZeroRow_ = pointsSeenWithAndWithoutDepth(map);
  for (const Entry& entry : problem_.entries) {
    if (entry.kind == OptimizationProblem::KEY_FRAME) {
      addKeyFrameResiduals(map, map.keyFrame(entry.id, true));
    }
  }
  for (const Entry& entry : problem_.entries) {
    if (entry.kind == OptimizationProblem::POINT) {
      addPointObservations(map, map.findMapPoint(entry.id, true));
    }
  }
  adapter_->finishProblem();
}

void MapOptimizerImpl::addBlocks(Map& map, std::int32_t firstCameraId) {
  for (const Entry& entry : problem_.entries) {
    const bool fixed = problem_.fixed.contains(entry);
    members_.insert(entry);
    switch (entry.kind) {
      case OptimizationProblem::KEY_FRAME: {
        KeyFrame& keyFrame = map.keyFrame(entry.id, true);
        // The gauge key frame has its position held but its orientation left free, unless it is
        // fixed anyway. The gravity and gauge terms added in addKeyFrameResiduals then act on that
        // orientation.
        const bool isGauge = entry.id == problem_.gaugeKeyFrameId;
        adapter_->addPose({keyFrame.pose.position.data(),
                           data(keyFrame.pose.orientation),
                           fixed || isGauge,
                           fixed});
        AbsolutePosePrior& prior = keyFrame.absolutePosePrior;
        // A prior with an orientation is tied to the key frame by a relative-pose residual, which
        // takes two pose addresses. The prior's pose is therefore registered as a block of its
        // own, held fixed so that only the key frame gives way.
        if (optimization_.useAbsolutePosePrior && prior.present && prior.hasOrientation) {
          adapter_->addPose({prior.position.data(), data(prior.orientation), true, true});
        }
        break;
      }
      case OptimizationProblem::POINT:
        adapter_->addPoint({map.findMapPoint(entry.id, true).position.data(), fixed});
        break;
      case OptimizationProblem::CAMERA: {
        Camera& camera = map.camera(entry.id);
        // The first camera's extrinsics define the key frame's frame and never move.
        const bool extrinsicsFree = !fixed && entry.id != firstCameraId;
        ProblemAdapter::CameraBlock block;
        block.position = camera.pose.position.data();
        block.orientation = data(camera.pose.orientation);
        block.fixPosition = !(optimization_.optimizeExtrinsicTranslation && extrinsicsFree);
        block.fixOrientation = !(optimization_.optimizeExtrinsicRotation && extrinsicsFree);
        // Intrinsics are freed only for a model that has parameters. This same condition decides
        // whether a hook is made, so hookFor returns null for a camera whose intrinsics stay
        // constant.
        const bool intrinsicsFree = optimization_.optimizeIntrinsics && !fixed &&
                                    camera.model != nullptr && camera.model->parameterCount() > 0;
        if (intrinsicsFree) {
          block.intrinsics = camera.model->parameters();
          block.intrinsicsCount = camera.model->parameterCount();
        } else {
          block.withoutIntrinsics = true;
        }
        adapter_->addCamera(block);
        if (intrinsicsFree) hooks_[entry.id] = makeHook(*camera.model);
        break;
      }
      default:
        break;
    }
  }
}

void MapOptimizerImpl::addKeyFrameResiduals(Map& map, KeyFrame& keyFrame) {
  if (landmarks_.useLandmarks) addLandmarkObservations(map, keyFrame);

  // The link is looked up under (previous id, own id), so each key frame adds the one leading to
  // it. A missing constraint, or a predecessor outside the problem, just leaves the link out.
  if (!map_.visualOnlyMode && keyFrame.previous != nullptr) {
    const std::int32_t previousId = keyFrame.previous->id;
    const VioConstraint* constraint = map.findVioConstraint(previousId, keyFrame.id);
    if (constraint != nullptr) {
      QUILLMERE_CHECK(constraint->valid == 1);
      if (isMember(OptimizationProblem::KEY_FRAME, previousId)) {
        const ResidualHandle handle = addVioLink(
            map.keyFrame(previousId, true),
            keyFrame,
            constraintPose(*constraint),
            constraintUncertainty(*constraint) * optimization_.odometryLinkUncertaintyFactor,
            nullptr);
        odometryLinkResiduals_.push_back({previousId, keyFrame.id, handle});
      }
    }
  }

  // Loop-closure links hand over the address of their own weight as the switch variable, through
  // which the solver can weaken a link that disagrees with the rest. The link record must
  // therefore stay in the map until the solve ends. Odometry links pass null instead.
  for (auto& [otherId, link] : map.keyFrameLinks(keyFrame.id)) {
    if (!isMember(OptimizationProblem::KEY_FRAME, otherId)) continue;
    addVioLink(keyFrame,
               map.keyFrame(otherId, true),
               constraintPose(link),
               constraintUncertainty(link) * optimization_.loopClosureLinkUncertaintyFactor,
               &link.weight);
  }

  if (optimization_.useAbsolutePosePrior && keyFrame.absolutePosePrior.present) {
    addAbsolutePosePrior(keyFrame);
  }

  // The odometry pose prior gives way to absolute pose priors and to landmarks, as makeOptimizer
  // warns. This condition is what actually turns it off.
  if (optimization_.useVioAbsolutePrior && !optimization_.useAbsolutePosePrior &&
      !landmarks_.useLandmarks && keyFrame.vioPrior && !map_.visualOnlyMode) {
    Residual::PosePrior prior;
    prior.position = keyFrame.pose.position.data();
    prior.orientation = data(keyFrame.pose.orientation);
    prior.priorPosition = keyFrame.vioPose.position;
    prior.priorOrientation = keyFrame.vioPose.orientation;
    prior.sqrtInformation.setZero();
    // Position fills the first three diagonal entries and orientation the last three, each as one
    // over its sigma: a position sigma of 0.5 gives a weight of 2. Both sigmas must be non-zero.
    prior.sqrtInformation.diagonal()
        << Eigen::Vector3f::Constant(1.0f / optimization_.vioPriorPositionSigma),
        Eigen::Vector3f::Constant(1.0f / optimization_.vioPriorOrientationSigma);
    adapter_->addPosePrior(prior);
  }

  // The odometry's orientation: its roll and pitch are observable through gravity, so the gravity
  // terms hold them, and the gauge key frame also keeps its heading.
  const Eigen::Matrix3f odometryRotation =
      keyFrame.vioPose.orientation.cast<float>().toRotationMatrix();
  if (optimization_.vioGravitySigma > 0.0f && !map_.visualOnlyMode) {
    Residual::GravityDirection gravity;
    gravity.orientation = data(keyFrame.pose.orientation);
    // The transposed rotation takes the world's z axis into the body frame as the odometry saw it.
    // The basis spans the two directions across that axis, so the residual has two rows and a turn
    // about the vertical costs nothing. The sigma test above also keeps the division below from
    // meeting zero.
    gravity.basis = tangentBasis(odometryRotation.transpose() * Eigen::Vector3f::UnitZ());
    gravity.reference = Eigen::Vector3f::UnitZ();
    gravity.sqrtInformation = Eigen::Matrix2f::Identity() / optimization_.vioGravitySigma;
    adapter_->addGravityDirection(gravity);
  }

  if (keyFrame.id == problem_.gaugeKeyFrameId) {
    Residual::GaugeFix gauge;
    gauge.orientation = data(keyFrame.pose.orientation);
    // This is the body direction that the odometry's rotation maps onto world x. While the heading
    // is kept, the pose still maps it to (1, 0, 0), whose product with the y reference is 0; a
    // turn of 0.1 rad about z gives about 0.1. Unlike gravity, this term is added in visual-only
    // mode too.
    gauge.direction = odometryRotation.transpose() * Eigen::Vector3f::UnitX();
    gauge.reference = Eigen::Vector3f::UnitY();
    adapter_->addGaugeFix(gauge);
  }
}

void MapOptimizerImpl::addLandmarkObservations(Map& map, KeyFrame& keyFrame) {
  for (const LandmarkObservation& observation : map.keyFrameLandmarkObservations(keyFrame.id)) {
    Landmark& landmark = map.landmark(observation.landmarkId);
    LandmarkResidualGroup& group = landmarkResiduals_.emplace_back();
    group.keyFrameId = keyFrame.id;
    group.landmarkId = observation.landmarkId;
    group.cameraId = observation.cameraId;
    for (std::size_t i = 0; i < observation.corners.size(); ++i) {
      // The -1 is a placeholder that addObservation does not read without depth. With depth, each
      // corner needs its own entry in cornerDepths; at throws when one is missing, as it does
      // below when the landmark has fewer corners than the observation.
      const float depth = observation.hasDepth ? observation.cornerDepths.at(i) : -1.0f;
      const ResidualHandle handle = addObservation(map,
                                                   keyFrame,
                                                   landmark.corners.at(i).data(),
                                                   observation.cameraId,
                                                   observation.corners[i],
                                                   depth,
                                                   observation.hasDepth,
                                                   hookFor(observation.cameraId));
      if (handle != nullptr) group.handles.push_back(handle);
    }
  }
}

void MapOptimizerImpl::addAbsolutePosePrior(KeyFrame& keyFrame) {
  const odometry::SlamOptimizerParameters& p = optimization_;
  AbsolutePosePrior& prior = keyFrame.absolutePosePrior;
  const Eigen::Matrix3f positionCovariance =
      prior.positionCovariance.cast<float>() * p.absolutePosePriorPositionUncertaintyFactor;

  // With an orientation the prior becomes a full relative pose between the block registered in
  // addBlocks and the key frame. Otherwise only the position is constrained, by the second form
  // below, although the prior's pose block may have been registered all the same.
  if (p.absolutePosePriorOrientationEnabled && prior.hasOrientation) {
    PoseUncertainty uncertainty;
    // PoseUncertainty is a flat run of floats: the 3x3 orientation covariance takes the first nine
    // and the position covariance the nine from index 9.
    Eigen::Map<Eigen::Matrix3f>(uncertainty.data()) =
        prior.orientationCovariance.cast<float>() * p.absolutePosePriorOrientationUncertaintyFactor;
    Eigen::Map<Eigen::Matrix3f>(uncertainty.data() + 9) = positionCovariance;
    Residual::RelativePose residual;
    residual.position1 = prior.position.data();
    residual.orientation1 = data(prior.orientation);
    residual.position2 = keyFrame.pose.position.data();
    residual.orientation2 = data(keyFrame.pose.orientation);
    const util::RigidPose priorToBody = util::RigidPose::fromMatrix(prior.transform.cast<double>());
    residual.relativePosition = priorToBody.position;
    residual.relativeOrientation = priorToBody.orientation;
    residual.sqrtInformation = vioLinkInformation(uncertainty, 1.0f, 1.0f);
    // Zeroing the third row removes that residual component from the cost, whatever its error; the
    // position-only form below does it through the (2, 2) entry.
    if (p.absolutePosePriorForce2d) residual.sqrtInformation.row(2).setZero();
    residual.switchPriorCovariance = 0.0;
    adapter_->addRelativePose(residual);
    return;
  }

  Residual::AbsolutePositionPrior residual;
  residual.position = keyFrame.pose.position.data();
  residual.orientation = data(keyFrame.pose.orientation);
  residual.priorPosition = prior.position;
  residual.offset = prior.transform.block<3, 1>(0, 3);
  residual.sqrtInformation = covarianceSqrtInformation3(positionCovariance);
  if (p.absolutePosePriorForce2d) residual.sqrtInformation(2, 2) = 0.0f;
  adapter_->addAbsolutePositionPrior(residual);
}

void MapOptimizerImpl::addPointObservations(Map& map, MapPoint& point) {
  for (const std::int32_t keyFrameId : map.sortedObservers(point.id)) {
    // An observer outside the problem adds no residual at all, not even with its pose held
    // constant.
    if (!isMember(OptimizationProblem::KEY_FRAME, keyFrameId)) continue;
    const Observation& observation = map.observation(keyFrameId, point.id);
    KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
    // Every key point of the observation gets its own residual, and all of them share the
    // observation's single depth and depth flag.
    for (const KeyPoint& keyPoint : observation.keyPoints) {
      const ResidualHandle handle = addObservation(map,
                                                   keyFrame,
                                                   point.position.data(),
                                                   keyPoint.cameraId,
                                                   Eigen::Vector2f(keyPoint.x, keyPoint.y),
                                                   observation.depth,
                                                   observation.stereoDepth,
                                                   hookFor(keyPoint.cameraId));
      if (handle == nullptr) continue;
      reprojectionResiduals_.push_back(
          {keyFrameId, point.id, keyPoint.cameraId, observation.stereoDepth, handle});
    }
  }
}

// Whether the problem's points have observations of both forms; those of key frames outside the
// problem count too, which at worst costs the zero rows' work.
bool MapOptimizerImpl::pointsSeenWithAndWithoutDepth(const Map& map) const {
  // Scans until both forms have turned up, so a mixed map usually costs little, while a uniform
  // one is read to the end. Landmark observations are not looked at.
  bool withDepth = false;
  bool withoutDepth = false;
  for (const Entry& entry : problem_.entries) {
    if (entry.kind != OptimizationProblem::POINT) continue;
    for (const std::int32_t keyFrameId : map.observers(entry.id)) {
      (map.observation(keyFrameId, entry.id).stereoDepth ? withDepth : withoutDepth) = true;
      if (withDepth && withoutDepth) return true;
    }
  }
  return false;
}

// Adds one measurement in one of three forms: with depth, plain with free intrinsics, or plain
// with constant intrinsics. It returns null when the model cannot unproject the pixel; callers
// must then record nothing, since there is no residual to ask for a cost.
ResidualHandle MapOptimizerImpl::addObservation(Map& map,
                                                KeyFrame& keyFrame,
                                                double* point,
                                                std::int32_t cameraId,
                                                const Eigen::Vector2f& pixel,
                                                float depth,
                                                bool withDepth,
                                                const ProjectionHook* hook) {
  Camera& camera = map.camera(cameraId);
  QUILLMERE_CHECK(camera.model != nullptr);
  CameraModel& model = *camera.model;
  const bool variableIntrinsics = hook != nullptr && model.parameterCount() > 0;
  Eigen::Vector2d normalized;
  if (!model.unproject(pixel, normalized)) return nullptr;

  if (withDepth) {
    // The depth form measures in the key frame's normalized coordinates; it has no intrinsics.
    QUILLMERE_CHECK(!variableIntrinsics);
    const BearingRotation bearing = bearingRotation(normalized, depth);
    Residual::ReprojectionWithDepth residual;
    residual.rayRotation = bearing.rotation;
    residual.inverseDepth = bearing.inverseDepth;
    residual.sqrtInformation = depthWeight_;
    residual.position = keyFrame.pose.position.data();
    residual.orientation = data(keyFrame.pose.orientation);
    residual.point = point;
    return adapter_->addReprojectionWithDepth(residual);
  }

  Residual::Reprojection residual;
  // For a normalized measurement this turns the error into pixels and then into sigmas. With 400
  // on the focal diagonal and a sigma of 2, an error of 0.01 is 4 pixels, or 2 after whitening.
  residual.whitening = model.focalMatrix() / optimization_.pixelNoiseNormalizedSigma;
  residual.position = keyFrame.pose.position.data();
  residual.orientation = data(keyFrame.pose.orientation);
  residual.point = point;
  residual.cameraPosition = camera.pose.position.data();
  residual.cameraOrientation = data(camera.pose.orientation);
  if (variableIntrinsics) {
    // With free intrinsics the raw pixel is the measurement, because a normalized point would
    // depend on the very parameters being changed. The residual projects through the hook instead,
    // with whatever intrinsics the solver is trying.
    residual.measurement = pixel;
    residual.intrinsics = model.parameters();
    residual.intrinsicsCount = model.parameterCount();
    residual.projection = hook;
  } else {
    residual.measurement = normalized.cast<float>();
    residual.withZeroRow = plainWithZeroRow_;
  }
  return adapter_->addReprojection(residual);
}

ResidualHandle MapOptimizerImpl::addVioLink(KeyFrame& a,
                                            KeyFrame& b,
                                            const util::RigidPose& relativePose,
                                            const PoseUncertainty& uncertainty,
                                            double* switchVariable) {
  float positionWeight = optimization_.vioPositionWeight;
  // Applies to loop-closure links as well as odometry links, as both come through here: a
  // vioPositionWeight of 1 becomes 0.2. The orientation weight is left alone.
  if (map_.fixedMap) positionWeight *= kFixedMapPositionWeightScale;
  Residual::RelativePose residual;
  residual.position1 = a.pose.position.data();
  residual.orientation1 = data(a.pose.orientation);
  residual.position2 = b.pose.position.data();
  residual.orientation2 = data(b.pose.orientation);
  residual.relativePosition = relativePose.position;
  residual.relativeOrientation = relativePose.orientation;
  residual.sqrtInformation =
      vioLinkInformation(uncertainty, positionWeight, optimization_.vioOrientationWeight);
  residual.switchVariable = switchVariable;
  residual.switchPriorCovariance =
      static_cast<double>(optimization_.optimizerLoopClosureSwitchPriorCovariance);
  return adapter_->addRelativePose(residual);
}

// The solver hands candidate intrinsics in its own array; the model projects with its own, so the
// hook swaps the candidates in for the call and restores the model's values afterwards.
ProjectionHook MapOptimizerImpl::makeHook(CameraModel& model) {
  // The hook keeps a reference to the model, and all hooks of this optimizer share scratch_. The
  // camera's model must outlive the build's residuals, and hook calls must run one at a time,
  // since the model holds foreign values during a call.
  return [this, &model](const Eigen::Vector2d& normalized,
                        const double* intrinsics,
                        Eigen::Vector2d& pixel,
                        double* pixelByNormalized,
                        double* pixelByIntrinsics) {
    const int count = model.parameterCount();
    double* own = model.parameters();
    // When the solver evaluates at the model's own array there is nothing to swap, and projecting
    // directly avoids copying that array onto itself.
    if (count == 0 || intrinsics == own) {
      return model.project(normalized, pixel, pixelByNormalized, pixelByIntrinsics);
    }
    scratch_.assign(own, own + count);
    std::copy(intrinsics, intrinsics + count, own);
    const bool projected = model.project(normalized, pixel, pixelByNormalized, pixelByIntrinsics);
    // Restored whether or not the projection succeeded. If the model holds 400 and the solver
    // tries 410, the projection and its derivatives are taken at 410 and the model reads 400 again
    // on return.
    std::copy(scratch_.begin(), scratch_.end(), own);
    return projected;
  };
}

// Null tells addObservation to treat the intrinsics as constant. That covers the option being off,
// a fixed camera, one that is not part of the problem, and a model without parameters. Any other
// pointer is good until the next build clears hooks_.
const ProjectionHook* MapOptimizerImpl::hookFor(std::int32_t cameraId) const {
  if (!optimization_.optimizeIntrinsics || isFixed(OptimizationProblem::CAMERA, cameraId)) {
    return nullptr;
  }
  const auto hook = hooks_.find(cameraId);
  return hook == hooks_.end() ? nullptr : &hook->second;
}

std::unique_ptr<MapOptimizer> makeOptimizer(const odometry::SlamMapParameters& map,
                                            const odometry::SlamOptimizerParameters& optimization,
                                            const odometry::SlamLandmarkParameters& landmarks,
                                            std::unique_ptr<ProblemAdapter> adapter,
                                            int backendKind) {
  auto optimizer = std::make_unique<MapOptimizerImpl>(
      map, optimization, landmarks, std::move(adapter), backendKind);
  // This only reports the conflict and leaves the parameters unchanged.
  if (optimization.useVioAbsolutePrior &&
      (optimization.useAbsolutePosePrior || landmarks.useLandmarks)) {
    util::warn(
        "Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, "
        "-useLandmarks\n");
  }
  return optimizer;
}

}  // namespace

std::unique_ptr<MapOptimizer> MapOptimizer::create(
    const odometry::SlamMapParameters& map,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    const NoiseParameters& noise,
    int backendKind) {
  // With backendKind 0, useNextGen turns the kind into 2, which ends in the fatal error below just
  // as an explicit 2 does; without it the kind is 1 and the Ceres adapter is created.
  int kind = backendKind;
  if (kind == kAutomatic) kind = map.useNextGen ? kNextGen : kCeres;
  if (kind != kCeres) util::fatal("built without support %d", kind);
  return makeOptimizer(
      map, optimization, landmarks, createCeresProblemAdapter(optimization, noise), kind);
}

// Takes an adapter supplied by the caller and skips the choice of backend, so useNextGen is not
// consulted. backendKind() then reports kCeres whatever the adapter is.
std::unique_ptr<MapOptimizer> MapOptimizer::createWithAdapter(
    const odometry::SlamMapParameters& map,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    std::unique_ptr<ProblemAdapter> adapter) {
  return makeOptimizer(map, optimization, landmarks, std::move(adapter), kCeres);
}

}  // namespace slam
