/*
 * Corrects key-frame poses by aligning the merged clouds of key-frame groups that are not
 * neighbours. run merges each group's clouds in its first key frame's frame, and registerGroups
 * turns each pair that ICP accepts into an entry of links_. The builder then selects key frames
 * and cameras but no map points, the optimizer solves on workingMap_, and applyResults carries the
 * outcome into the caller's map, which stays untouched until the solve has succeeded.
 * writtenLinks_ passes from one run to the next, so that a run can replace the links of the run
 * before.
 */
#include "slam/multiway_registration.hpp"

#include "codegen/slam_icp_parameters.hpp"
#include "codegen/slam_loop_closure_parameters.hpp"
#include "codegen/slam_optimizer_parameters.hpp"
#include "slam/icp.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization_problem.hpp"
#include "slam/optimization_problem_builder.hpp"
#include "tracker/point_cloud.hpp"
#include "util/diagnostics.hpp"

#include <optional>
#include <utility>

namespace slam {

namespace {

struct KeyFrameGroup {
  std::vector<const KeyFrame*> keyFrames;
  // In the frame of the group's first key frame; its centre is the mean of its points.
  std::shared_ptr<tracker::PointCloud> cloud;
};

struct Link {
  std::int32_t later = 0;        // first key frame of the later group
  std::int32_t earlier = 0;      // first key frame of the earlier group
  util::RigidPose relativePose;  // later in earlier's frame
  PoseUncertainty uncertainty = PoseUncertainty::Zero();
};

// first_from_k for key frame k of a group: chained VIO constraints, each inverse rounded to single
// precision. Without a constraint to its predecessor, k is placed by the map poses instead.
util::RigidPose stepFromPrevious(const Map& map,
                                 const KeyFrame& first,
                                 const KeyFrame& keyFrame,
                                 const util::RigidPose& firstFromPrevious) {
  const VioConstraint* constraint = keyFrame.previous == nullptr
                                        ? nullptr
                                        : map.findVioConstraint(keyFrame.previous->id, keyFrame.id);
  // The fallback drops what was chained so far and starts again from the map poses; the next key
  // frame chains on from this result.
  if (constraint == nullptr) return first.pose.inverse() * keyFrame.pose;
  const util::RigidPose previousFromKeyFrame = constraint->relativePose.inverse();
  util::RigidPoseF rounded;
  rounded.position = previousFromKeyFrame.position.cast<float>();
  rounded.orientation = previousFromKeyFrame.orientation.cast<float>();
  return firstFromPrevious * rounded;
}

std::shared_ptr<tracker::PointCloud> buildGroupCloud(const Map& map,
                                                     const std::vector<const KeyFrame*>& group) {
  auto cloud = std::make_shared<tracker::PointCloud>();
  util::RigidPose firstFromKeyFrame = util::RigidPose::identity();
  for (const KeyFrame* keyFrame : group) {
    if (keyFrame != group.front()) {
      // Must come before the cloud test below: a key frame without a cloud adds no points but
      // still carries the chain on to its successor.
      firstFromKeyFrame = stepFromPrevious(map, *group.front(), *keyFrame, firstFromKeyFrame);
    }
    if (!keyFrame->pointCloud) continue;
    const tracker::PointCloud& source = *keyFrame->pointCloud;
    const Eigen::Matrix3d rotation = firstFromKeyFrame.rotationMatrix();
    for (const Eigen::Vector3f& point : source.points) {
      cloud->points.push_back(
          (rotation * point.cast<double>() + firstFromKeyFrame.position).cast<float>());
    }
    for (const Eigen::Vector3f& normal : source.normals) {
      cloud->normals.push_back((rotation * normal.cast<double>()).cast<float>());
    }
  }
  // A normal belongs to the point at the same index. If one cloud brings 100 points with normals
  // and another 50 without, the pairing is lost, so all normals go.
  if (cloud->normals.size() != cloud->points.size()) cloud->normals.clear();
  // Summed in double to limit rounding over many points. An empty cloud keeps its default centre,
  // and registerGroups skips such clouds before reading it.
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f& point : cloud->points) sum += point.cast<double>();
  if (!cloud->points.empty()) {
    cloud->center = sum.cast<float>() / static_cast<float>(cloud->points.size());
  }
  return cloud;
}

// The uncertainty of the VIO constraint that ends at `keyFrame`, if any.
std::optional<PoseUncertainty> incomingUncertainty(const Map& map, const KeyFrame& keyFrame) {
  if (keyFrame.previous == nullptr) return std::nullopt;
  const VioConstraint* constraint = map.findVioConstraint(keyFrame.previous->id, keyFrame.id);
  if (constraint == nullptr) return std::nullopt;
  return constraint->uncertainty;
}

// One object serves many runs: optimizer, search, working map and builder are reused, while
// groups, links_ and the ICP are made afresh.
class MultiwayRegistrationImpl final : public MultiwayRegistration {
 public:
  MultiwayRegistrationImpl(const odometry::SlamMapParameters& parameters,
                           const odometry::SlamIcpParameters& icp,
                           const odometry::SlamLoopClosureParameters& loopClosure,
                           const odometry::SlamOptimizerParameters& optimization,
                           const odometry::SlamLandmarkParameters& landmarks,
                           const NoiseParameters& noise,
                           IcpFactory makeIcp)
      : p_(parameters),
        icp_(icp),
        loopClosure_(loopClosure),
        optimization_(optimization),
        makeIcp_(std::move(makeIcp)),
        optimizer_(MapOptimizer::create(parameters, optimization, landmarks, noise, 0)),
        search_(MapSearch::create()),
        workingMap_(Map::create()),
        builder_(OptimizationProblemBuilder::create()) {
    // The working map is never replaced, so this pointer holds for the object's life; only
    // targetMap is set per run. The movement thresholds stay at 0, so small moves drag points too.
    applyOptions_.solvedMap = workingMap_.get();
    applyOptions_.rigid = true;
  }

  bool run(Map& map) override {
    std::vector<KeyFrameGroup> groups;
    for (auto& keyFrames : groupKeyFrames(map, icp_.multiwayRegistrationKeyFrameGroupSize)) {
      KeyFrameGroup group;
      group.cloud = buildGroupCloud(map, keyFrames);
      group.keyFrames = std::move(keyFrames);
      groups.push_back(std::move(group));
    }
    // Two groups pass this test but form no pair, as pairs are at least two apart; they end at the
    // links_ test.
    if (groups.size() < 2) return false;
    registerGroups(map, groups);
    if (links_.empty()) return false;

    builder_->reset(map);
    builder_->addFixedCameras();
    // The pending key frame belongs to no group but is solved with the others. With no points
    // selected, applyResults moves the map's points along with their key frames.
    builder_->addAllKeyFrames(true);
    // Links and VIO constraints only tie key frames to each other, so without an absolute prior
    // the whole map could shift freely; holding the first key frame stops that. Mark it before
    // exportProblem, which copies the fixed set.
    if (!optimization_.useAbsolutePosePrior)
      builder_->setKeyFrameFixed(groups.front().keyFrames.front()->id, true);
    builder_->exportProblem(problem_);
    OptimizationProblem::copyVariables(problem_, map, *workingMap_);
    // Changes the working copies only: applyResults writes back poses, points and links, so the
    // map's own flags stay.
    for (auto& entry : workingMap_->keyFrames()) entry.second.vioPrior = false;
    // The last run's registrations give way to this run's: its groups may have begun at other key
    // frames (a full map drops its oldest), and writing back renews only the weight of a link the
    // map holds already.
    for (const KeyFramePair& pair : writtenLinks_) {
      workingMap_->removeKeyFrameLink(pair.first, pair.second);
    }
    for (const Link& link : links_) {
      KeyFrameLink& record = workingMap_->addKeyFrameLink(link.later, link.earlier);
      record.relativePose = link.relativePose;
      record.uncertainty = link.uncertainty;
      record.weight = 1.0;
    }
    if (optimizer_->optimize(*workingMap_, problem_) == MapOptimizer::FAILED) return false;
    // Removed only after the solve, so a failed run keeps the old links. It must also precede the
    // test below: an old registration still in the map would pass for a loop-closure link, and
    // applyResults would renew only its weight.
    for (const KeyFramePair& pair : writtenLinks_) map.removeKeyFrameLink(pair.first, pair.second);
    writtenLinks_.clear();
    // Must run before applyResults, which adds these links: afterwards each pair would be found in
    // the map and none recorded.
    for (const Link& link : links_) {
      // A loop-closure link between the same key frames stays the map's own.
      if (!map.hasKeyFrameLink(link.later, link.earlier)) {
        writtenLinks_.emplace_back(link.later, link.earlier);
      }
    }
    applyOptions_.targetMap = &map;
    OptimizationProblem::applyResults(problem_, applyOptions_);
    return true;
  }

 private:
  void registerGroups(const Map& map, const std::vector<KeyFrameGroup>& groups) {
    links_.clear();
    // A fresh ICP per run: its cache keys clouds by key-frame id, and a group's content changes
    // between runs while its first key frame stays.
    const std::unique_ptr<ICP> icp = makeIcp_(search_.get());
    const float maxDistance = icp_.multiwayRegistrationIcpMaxPointCloudCenterDistance;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // Starting two on leaves out neighbouring groups: four groups give the pairs 0-2, 0-3 and
      // 1-3.
      for (std::size_t j = i + 2; j < groups.size(); ++j) {
        const KeyFrameGroup& earlier = groups[i];
        const KeyFrameGroup& later = groups[j];
        if (earlier.cloud->points.empty() || later.cloud->points.empty()) continue;
        const KeyFrame& earlierFirst = *earlier.keyFrames.front();
        const KeyFrame& laterFirst = *later.keyFrames.front();
        const util::RigidPose& earlierPose = earlierFirst.pose;
        const util::RigidPose& laterPose = laterFirst.pose;
        // Each centre is relative to its group's first key frame, so that key frame's map pose
        // brings both into one frame.
        const Eigen::Vector3d earlierCentre =
            earlierPose.rotationMatrix() * earlier.cloud->center.cast<double>() +
            earlierPose.position;
        const Eigen::Vector3d laterCentre =
            laterPose.rotationMatrix() * later.cloud->center.cast<double>() + laterPose.position;
        // Compares squares, so no root is needed. With a limit of 5, centres 3 and 4 apart along
        // two axes give 25, which is not above 25, so the pair is kept.
        if ((earlierCentre - laterCentre).squaredNorm() >
            static_cast<double>(maxDistance) * maxDistance) {
          continue;
        }
        std::optional<PoseUncertainty> uncertainty = incomingUncertainty(map, laterFirst);
        if (!uncertainty) uncertainty = incomingUncertainty(map, earlierFirst);
        if (!uncertainty) {
          util::warn("no multiway uncertainty available for key frames %d and %d, pair skipped\n",
                     earlierFirst.id,
                     laterFirst.id);
          continue;
        }
        const ICP::Result result = icp->compute(groupRecord(earlierFirst, earlier.cloud),
                                                groupRecord(laterFirst, later.cloud),
                                                *uncertainty,
                                                false,
                                                icp_.multiwayRegistrationIcpMinOverlapRatio,
                                                icp_.multiwayRegistrationIcpMinCovarianceRatio);
        if (!result.success) continue;
        links_.push_back({laterFirst.id,
                          earlierFirst.id,
                          result.relativePose,
                          result.uncertainty * loopClosure_.loopClosureLinkUncertaintyWeight});
      }
    }
  }

  // A key frame standing for its group: the first key frame's id and pose, the group's cloud.
  static KeyFrame groupRecord(const KeyFrame& first,
                              const std::shared_ptr<tracker::PointCloud>& cloud) {
    KeyFrame record;
    // The id is the ICP's cache key for the cloud, and the pose must match the frame the cloud is
    // expressed in. The cloud is shared, not copied.
    record.id = first.id;
    record.time = first.time;
    record.pose = first.pose;
    record.pointCloud = cloud;
    return record;
  }

  const odometry::SlamMapParameters& p_;
  const odometry::SlamIcpParameters& icp_;
  const odometry::SlamLoopClosureParameters& loopClosure_;
  const odometry::SlamOptimizerParameters& optimization_;
  const IcpFactory makeIcp_;
  const std::unique_ptr<MapOptimizer> optimizer_;
  const std::unique_ptr<MapSearch> search_;
  const std::unique_ptr<Map> workingMap_;
  OptimizationProblem problem_;
  ApplyResultsOptions applyOptions_;
  std::vector<Link> links_;
  // The registrations the last written solution added to the map (later, earlier).
  using KeyFramePair = std::pair<std::int32_t, std::int32_t>;
  // The ids belong to the map of that run, so successive runs must be given the same map.
  std::vector<KeyFramePair> writtenLinks_;
  const std::unique_ptr<OptimizationProblemBuilder> builder_;
};

}  // namespace

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(
    const odometry::SlamMapParameters& parameters,
    const odometry::SlamIcpParameters& icp,
    const odometry::SlamLoopClosureParameters& loopClosure,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    const NoiseParameters& noise) {
  return create(parameters,
                icp,
                loopClosure,
                optimization,
                landmarks,
                noise,
                [&parameters, &icp, &loopClosure](MapSearch* search) {
                  return ICP::create(icp, loopClosure, parameters, search);
                });
}

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(
    const odometry::SlamMapParameters& parameters,
    const odometry::SlamIcpParameters& icp,
    const odometry::SlamLoopClosureParameters& loopClosure,
    const odometry::SlamOptimizerParameters& optimization,
    const odometry::SlamLandmarkParameters& landmarks,
    const NoiseParameters& noise,
    IcpFactory makeIcp) {
  return std::make_unique<MultiwayRegistrationImpl>(
      parameters, icp, loopClosure, optimization, landmarks, noise, std::move(makeIcp));
}

std::vector<std::vector<const KeyFrame*>> groupKeyFrames(const Map& map, std::size_t groupSize) {
  const std::size_t count = map.keyFrameCount();
  // A group size of 0 counts as 1, which keeps the division below defined.
  const std::size_t size = std::max<std::size_t>(groupSize, 1);
  std::vector<std::vector<const KeyFrame*>> groups;
  groups.reserve((count + size - 1) / size);
  std::size_t index = 0;
  for (const auto& entry : map.keyFrames()) {
    // A full group is closed only if enough key frames remain to fill another. With 7 key frames
    // and size 3, index 3 opens a group (7 >= 6) but index 6 does not (7 >= 9 fails), so the
    // groups hold 3 and 4.
    if (groups.empty() || (groups.back().size() >= size && count >= index + size)) {
      groups.emplace_back();
    }
    groups.back().push_back(&entry.second);
    ++index;
  }
  return groups;
}

}  // namespace slam
