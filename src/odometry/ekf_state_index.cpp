/*
 * Keeps the list of poses, newest first, with the track observations made at each, and chooses
 * from it what a visual update works on. `addFrame` puts a new pose in front and, once the trail
 * is full, first lets `chooseTrailPoseToDrop` remove one, returning its index. For a track,
 * `selectTrackObservations` lists pose and camera pairs, `getObservedPixels` and
 * `fillStereoPoints` read the data for those pairs in the same order, and `markTrackUsed` sets the
 * `used` flags that steer the next selection. Pairs hold pose indices, so they go stale as soon as
 * a pose is added or dropped.
 */
#include "odometry/ekf_state_index.hpp"

#include "codegen/parameters.hpp"
#include "odometry/camera_pose_record.hpp"
#include "util/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace odometry {

namespace {

// Hanoi levels beyond the bits of the drop counter cannot occur.
constexpr int kCounterBits = 31;

bool contains(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The update types for which `tryDropPose` spares matched frames; with another type the matched
// list has no effect on dropping.
bool protectsSlamMatches(SlamEkfUpdateType type) {
  return type == SlamEkfUpdateType::KEYFRAMES || type == SlamEkfUpdateType::ORB ||
         type == SlamEkfUpdateType::POSES || type == SlamEkfUpdateType::ICP;
}

// Rejects trail-scheme settings under which a full trail has no pose that a drop may take.
const Parameters& checkedParameters(const Parameters& parameters) {
  const auto& p = parameters.odometry;
  auto fail = [](const std::string& message) { throw std::runtime_error(message); };
  if (p.cameraTrailHanoiLength < 0) {
    fail("cameraTrailHanoiLength must not be negative, got " +
         std::to_string(p.cameraTrailHanoiLength));
  }
  if (p.cameraTrailStridedLength < 0) {
    fail("cameraTrailStridedLength must not be negative, got " +
         std::to_string(p.cameraTrailStridedLength));
  }
  if (p.cameraTrailStridedLength > 0 && p.cameraTrailStridedStride < 1) {
    fail("cameraTrailStridedStride must be at least 1 when cameraTrailStridedLength is set, got " +
         std::to_string(p.cameraTrailStridedStride));
  }
  // What remains for the plain, newest part of the trail. Length 20 with 4 Hanoi and 5 strided
  // poses leaves 11. At least 1 is required because `chooseTrailPoseToDrop` falls back to erasing
  // index `base`, and index 0 is the newest pose.
  const int base = p.cameraTrailLength - p.cameraTrailHanoiLength - p.cameraTrailStridedLength;
  if (base < 1) {
    fail("cameraTrailLength " + std::to_string(p.cameraTrailLength) +
         " leaves no trail pose to drop with cameraTrailHanoiLength " +
         std::to_string(p.cameraTrailHanoiLength) + " and cameraTrailStridedLength " +
         std::to_string(p.cameraTrailStridedLength) +
         ": cameraTrailLength must exceed their sum by at least 1");
  }
  if (p.hybridMapSize < 0) {
    fail("hybridMapSize must not be negative, got " + std::to_string(p.hybridMapSize));
  }
  return parameters;
}

}  // namespace

EkfStateIndex::EkfStateIndex(const Parameters& parameters)
    : hybridMapSlots(checkedParameters(parameters).odometry.hybridMapSize, -1),
      params_(parameters) {
  // Seeds one pose, so that `poses[0]` exists before the first real frame arrives.
  addFrame(0, 0.0);
}

const EkfStateIndex::TrackObservation* EkfStateIndex::find(std::size_t pose, int trackId) const {
  if (pose >= poses.size()) return nullptr;
  const auto& observations = poses[pose].observations;
  const auto it = observations.find(trackId);
  return it == observations.end() ? nullptr : &it->second;
}

EkfStateIndex::TrackObservation* EkfStateIndex::find(std::size_t pose, int trackId) {
  // Reuses the const search. Casting the const away is legitimate because this overload runs on a
  // non-const object, whose observations are themselves mutable.
  return const_cast<TrackObservation*>(std::as_const(*this).find(pose, trackId));
}

// Returns the index of the pose that was removed, in the numbering before the new pose went in
// front, or the trail length when there was still room. The drop comes first, so the list never
// grows here beyond the trail length plus the current pose.
int EkfStateIndex::addFrame(int frameNumber, double time) {
  const int trailLength = params_.odometry.cameraTrailLength;
  int dropped = trailLength;
  if (static_cast<int>(poses.size()) > trailLength) dropped = chooseTrailPoseToDrop();
  TrailPose pose;
  pose.frameNumber = frameNumber;
  pose.time = time;
  poses.insert(poses.begin(), std::move(pose));
  return dropped;
}

// Picks a pose, erases it and returns its index. It first looks for poses without observations,
// then follows the Hanoi and strided scheme driven by `dropCounter_`, and finally erases one
// regardless of protection. Called with more than `cameraTrailLength` poses, so indices up to L
// exist.
int EkfStateIndex::chooseTrailPoseToDrop() {
  const auto& p = params_.odometry;
  const int L = p.cameraTrailLength;
  const int H = p.cameraTrailHanoiLength;
  const int S = p.cameraTrailStridedLength;

  // A pose without observations carries nothing for the visual update: drop the oldest droppable
  // pose from there on.
  if (!p.cameraTrailFixedScheme && poses.size() > 1) {
    for (int i = 1; i < static_cast<int>(poses.size()); ++i) {
      if (!poses[i].observations.empty()) continue;
      if (i <= L) {
        // Starts at the oldest pose and moves toward the first empty one, passing over protected
        // frames. With the first empty pose at 5 and L = 8, the order tried is 8, 7, 6, 5. If all
        // are protected, the scheme below decides.
        for (int j = L; j >= i; --j) {
          if (tryDropPose(j)) return j;
        }
      }
      break;
    }
  }

  const int base = L - H - S;
  // Stays 1 without a strided part, where the configured stride is not validated and could be
  // zero, which the modulo below cannot take.
  const int stride = S > 0 ? p.cameraTrailStridedStride : 1;
  // Each attempt advances the counter, so a protected candidate leads to the next step of the
  // scheme instead of the same pose again. The number of attempts is bounded because all
  // candidates may be protected.
  for (std::size_t attempt = 0; attempt < poses.size(); ++attempt) {
    const int c = ++dropCounter_;
    if (H != 0 && c % stride == 0) {
      // Hanoi step: level k, the lowest set bit of the step number, keeps poses 2^k steps apart.
      const int q = c / stride;
      // Used when none of the H lowest bits is set. With L = 20, H = 4 and no strided part, odd
      // steps drop index 16, steps 2, 6, 10 drop 17, steps 4 and 12 drop 18, step 8 drops 19 and
      // step 16 drops the oldest, 20. Older poses are thus replaced ever more rarely.
      int candidate = L;
      for (int k = 0; k < std::min(H, kCounterBits); ++k) {
        if (q & (1 << k)) {
          candidate = L - H + k;
          break;
        }
      }
      if (tryDropPose(candidate)) return candidate;
    } else {
      // Steps between the Hanoi ones drop at the end of the plain part, or the nearest newer pose
      // that is not protected. The loop ends at 2, keeping index 1 out of this choice.
      for (int j = base; j >= 2; --j) {
        if (tryDropPose(j)) return j;
      }
    }
  }
  // Last resort when the attempts found nothing to drop: the pose goes even if its frame is
  // protected, since the new frame needs the room.
  poses.erase(poses.begin() + base);
  return base;
}

// Erases pose i unless its frame must stay: frames pending for SLAM are kept unconditionally,
// matched ones just while the settings use the matches. On false nothing has changed; on true the
// older poses have moved down by one index.
bool EkfStateIndex::tryDropPose(int i) {
  const int frameNumber = poses.at(static_cast<std::size_t>(i)).frameNumber;
  if (contains(pendingSlamFrames_, frameNumber)) return false;
  const auto& slam = params_.slam;
  if ((slam.fixedMap || slam.alwaysDoSlamVisualUpdates) &&
      protectsSlamMatches(slam.slamEkfUpdateType) && contains(slamMatchedFrames_, frameNumber)) {
    return false;
  }
  poses.erase(poses.begin() + i);
  return true;
}

// Undoes the newest frame. The pose behind it becomes the current one and keeps its frame number
// and time but loses its observations. Two poses are required so that a current pose remains.
void EkfStateIndex::dropFirstPose() {
  QUILLMERE_CHECK(poses.size() >= 2);
  poses.erase(poses.begin());
  poses.front().observations.clear();
}

// Makes the current frame decide which tracks live on: map slots and older observations of tracks
// it lacks are released. Run it after the current frame's observations are in, as an empty current
// frame wipes them all.
void EkfStateIndex::removeLostTracks() {
  const auto& current = poses.at(0).observations;
  for (int& slot : hybridMapSlots) {
    if (slot != -1 && !current.contains(slot)) slot = -1;
  }
  for (std::size_t k = 1; k < poses.size(); ++k) {
    auto& observations = poses[k].observations;
    absl::erase_if(observations,
                   [&current](const auto& entry) { return !current.contains(entry.first); });
    if (!observations.empty()) continue;
    // A gap ends every track: nothing older can connect to the current frame.
    for (std::size_t older = k + 1; older < poses.size(); ++older)
      poses[older].observations.clear();
    // Everything older has just been cleared, so there is nothing left to filter.
    return;
  }
}

// Estimates image velocities of the track at the two newest poses by finite differences, then uses
// them to move both observations to the time of their pose. Does nothing unless the track is seen
// at both.
void EkfStateIndex::estimateTrackVelocity(int trackId, double readoutTime) {
  if (poses.size() < 2) return;
  const double t0 = poses[0].time + poses[0].frameOffset;
  const double t1 = poses[1].time + poses[1].frameOffset;
  // Written as a negation so that a NaN time is rejected along with equal or reversed ones.
  if (!(t1 < t0)) return;
  TrackObservation* o0 = find(0, trackId);
  TrackObservation* o1 = find(1, trackId);
  if (o0 == nullptr || o1 == nullptr) return;
  const TrackObservation* o2 = find(2, trackId);
  const double t2 = o2 != nullptr ? poses[2].time + poses[2].frameOffset : 0.0;
  const bool rollingShutter = params_.odometry.useRollingShutterCompensation && readoutTime > 0.0;
  auto readoutShift = [&](const TrackObservation& a, const TrackObservation& b, int s) {
    return rollingShutter
               ? (a.camera[s].readoutFraction - b.camera[s].readoutFraction) * readoutTime
               : 0.0;
  };

  for (int s = 0; s < 2; ++s) {
    // A slot one of the two poses lacks holds no pixel to difference: the track's stereo partner
    // came or went, and its observation stays where it was read.
    if (o0->cameraIndex[s] < 0 || o1->cameraIndex[s] < 0) {
      o0->camera[s].velocity.setZero();
      continue;
    }
    // A time step that is not positive gives no usable velocity.
    const double dt = t0 - t1 + readoutShift(*o0, *o1, s);
    // Leaves the whole method, so the correction of `normalized` at the end is skipped for both
    // poses as well.
    if (dt <= 0.0) return;
    const Eigen::Vector2d v =
        (o0->camera[s].uncorrectedNormalized - o1->camera[s].uncorrectedNormalized) / dt;
    o0->camera[s].velocity = v;
    if (o2 == nullptr || o2->cameraIndex[s] < 0) {
      o1->camera[s].velocity = v;
      continue;
    }
    if (t2 >= t0) return;
    const double dt2 = t0 - t2 + readoutShift(*o0, *o2, s);
    if (dt2 <= 0.0) return;
    // With a third pose the middle observation gets the difference across its two neighbours,
    // which represents the motion at its own time better than the one-sided step kept for the
    // newest.
    o1->camera[s].velocity =
        (o0->camera[s].uncorrectedNormalized - o2->camera[s].uncorrectedNormalized) / dt2;
  }

  // The frame time stands for its middle line, and the filter's pose for the frame is at its IMU
  // sample's time: each observation moves from its read time to the pose's.
  for (const auto& [o, pose] : {std::pair(o0, &poses[0]), std::pair(o1, &poses[1])}) {
    for (CameraObservation& c : o->camera) {
      // Time from the pose to the moment the pixel was read. For a fraction of 0.75, a 20 ms
      // readout and no frame offset it is +5 ms, so the point is moved back by 5 ms of its
      // velocity. Starting from `uncorrectedNormalized` lets a repeated call replace the
      // correction instead of adding to it.
      const double read =
          pose->frameOffset + (rollingShutter ? (c.readoutFraction - 0.5) * readoutTime : 0.0);
      c.normalized = c.uncorrectedNormalized - read * c.velocity;
    }
  }
}

// Fills `pairs` with the pose and camera combinations an update should use and `count` with the
// poses behind them. The result tells the kind: 2 for one camera, 1 for two cameras with all
// first-camera pairs before the second-camera ones, 0 for mixed tracks, where poses may differ in
// their cameras. The `used` flags are read but not set; that is left to `markTrackUsed`.
int EkfStateIndex::selectTrackObservations(int trackId,
                                           std::vector<PoseCamera>& pairs,
                                           TrackSampling sampling,
                                           std::mt19937& engine,
                                           bool useStereo,
                                           std::size_t& count) {
  pairs.clear();
  selectedPoses_.clear();
  candidatePoses_.clear();
  count = 0;
  const bool mixedTracks = params_.tracker.mixedTracks;
  const std::size_t oldest = sampling == TrackSampling::GAP ? oldestObservingPose(trackId) : 0;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const TrackObservation* observation = find(k, trackId);
    if (observation == nullptr) {
      // Mixed tracks may have holes, so the search goes on past a pose without the track.
      // Otherwise the first hole ends it.
      if (mixedTracks) continue;
      break;
    }
    switch (sampling) {
      case TrackSampling::ALL:
        selectedPoses_.push_back(static_cast<int>(k));
        break;
      case TrackSampling::GAP:
        // The oldest observation is always kept, newer ones while unused.
        if (!observation->used || k == oldest) selectedPoses_.push_back(static_cast<int>(k));
        break;
      case TrackSampling::RANDOM:
        if (!observation->used) candidatePoses_.push_back(static_cast<int>(k));
        break;
      default:
        QUILLMERE_CHECK(false);
    }
  }

  if (sampling == TrackSampling::RANDOM) {
    // Rounds half away from zero: 10 candidates at a ratio of 0.25 give 2.5 and so 3 draws.
    const double wanted = std::round(static_cast<double>(candidatePoses_.size()) *
                                     params_.odometry.randomTrackSamplingRatio);
    // A ratio above 1 (or below 0) cannot draw more candidates than there are (or fewer than 0).
    const std::size_t draws = static_cast<std::size_t>(
        std::clamp(wanted, 0.0, static_cast<double>(candidatePoses_.size())));
    for (std::size_t i = 0; i < draws; ++i) {
      // Draws without replacement: the chosen entry is overwritten by the last one and the list
      // shortened. This disturbs the order, hence the sort further down. The selection is
      // reproducible for the same engine state.
      const std::size_t j = engine() % candidatePoses_.size();
      selectedPoses_.push_back(candidatePoses_[j]);
      candidatePoses_[j] = candidatePoses_.back();
      candidatePoses_.pop_back();
    }
    // The current frame always takes part, unless nothing was drawn at all.
    if (!selectedPoses_.empty() && !contains(selectedPoses_, 0)) selectedPoses_.front() = 0;
    std::sort(selectedPoses_.begin(), selectedPoses_.end());
  }

  // Here `pairs` is empty and `count` is 0 whatever the return value, so a caller must look at
  // those and not at the kind alone.
  if (selectedPoses_.empty()) return useStereo && mixedTracks ? 0 : 2;

  auto observationAt = [this, trackId](int pose) -> const TrackObservation& {
    const auto& observations = poses.at(static_cast<std::size_t>(pose)).observations;
    const auto it = observations.find(trackId);
    if (it == observations.end()) {
      throw std::out_of_range("track " + std::to_string(trackId) + " not observed at pose " +
                              std::to_string(pose));
    }
    return it->second;
  };

  if (!useStereo || !mixedTracks) {
    count = selectedPoses_.size();
    const TrackObservation& first = observationAt(selectedPoses_.front());
    // The camera comes from the newest selected pose and is applied to all the others.
    for (int k : selectedPoses_)
      pairs.push_back({k, static_cast<std::size_t>(first.cameraIndex[0])});
    // A single selected pose without a second camera makes the whole track fall back to the
    // one-camera form.
    if (!useStereo || !allObservationsStereo(trackId, selectedPoses_)) return 2;
    for (int k : selectedPoses_)
      pairs.push_back({k, static_cast<std::size_t>(first.cameraIndex[1])});
    return 1;
  }

  // Groups the pairs by camera slot, first slot first, and leaves out slots a pose does not have.
  // Poses 0 and 2 with both cameras and pose 1 with just the first give 0, 1, 2 for slot 0, then
  // 0, 2 for slot 1.
  for (int s = 0; s < 2; ++s) {
    for (int k : selectedPoses_) {
      if (observationAt(k).cameraIndex[s] >= 0) pairs.push_back({k, static_cast<std::size_t>(s)});
    }
  }
  for (int k : selectedPoses_) {
    // For mixed tracks `count` covers the poses seen by both cameras, 2 in an example of three
    // poses where one lacks a camera; it is not the number of pairs.
    const TrackObservation& observation = observationAt(k);
    if (observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0) ++count;
  }
  return 0;
}

// Records that an update consumed the track. GAP marks every observation, including those not in
// `pairs`, so the next selection takes newer frames plus the oldest one. RANDOM marks just the
// drawn poses and leaves the rest as candidates. ALL needs no marks.
void EkfStateIndex::markTrackUsed(int trackId,
                                  const std::vector<PoseCamera>& pairs,
                                  TrackSampling sampling) {
  if (sampling == TrackSampling::GAP) {
    for (std::size_t k = 0; k < poses.size(); ++k) {
      if (TrackObservation* observation = find(k, trackId)) observation->used = true;
    }
  } else if (sampling == TrackSampling::RANDOM) {
    for (const PoseCamera& pair : pairs) {
      poses.at(static_cast<std::size_t>(pair.pose)).observations.at(trackId).used = true;
    }
  }
}

float EkfStateIndex::trackLength(int trackId, TrackSampling sampling) const {
  const bool mixedTracks = params_.tracker.mixedTracks;
  const std::size_t oldest = sampling == TrackSampling::GAP ? oldestObservingPose(trackId) : 0;
  int count = 0;
  double step = 0.0;
  const TrackObservation* previous = nullptr;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const TrackObservation* observation = find(k, trackId);
    if (observation == nullptr) {
      if (mixedTracks) continue;
      break;
    }
    // True when exactly one of the two cameras saw the track; such an observation is weighted by
    // `monoScoreWeight` when mixed tracks are on.
    const bool mono = (observation->cameraIndex[0] >= 0) != (observation->cameraIndex[1] >= 0);
    double weight = mixedTracks && mono ? params_.tracker.monoScoreWeight : 1.0;
    bool counted = false;
    switch (sampling) {
      case TrackSampling::ALL:
        counted = true;
        break;
      case TrackSampling::GAP:
        if (!observation->used) {
          counted = true;
        } else if (k == oldest && !mixedTracks) {
          counted = true;
          weight = 1.0;
        }
        break;
      case TrackSampling::RANDOM:
        counted = !observation->used;
        break;
      default:
        QUILLMERE_CHECK(false);
    }
    if (!counted) {
      previous = observation;
      continue;
    }
    ++count;
    const int cameraIndex = observation->cameraIndex[0];
    if (previous != nullptr && cameraIndex >= 0 && previous->cameraIndex[0] == cameraIndex) {
      step = weight * (observation->camera[0].pixel - previous->camera[0].pixel).cwiseAbs().sum();
      break;
    }
    previous = observation;
  }
  if (sampling == TrackSampling::RANDOM) {
    return static_cast<float>(std::round(count * params_.odometry.randomTrackSamplingRatio));
  }
  return static_cast<float>(step);
}

// Reads the observations in the order of `pairs`: pair k fills entries 2k and 2k + 1 of `measured`
// and element k of both lists. A pair whose pose lacks the track makes `at` throw.
void EkfStateIndex::getObservedPixels(int trackId,
                                      const std::vector<PoseCamera>& pairs,
                                      std::vector<Eigen::Vector2d>& normalized,
                                      std::vector<Eigen::Vector2d>& velocities,
                                      Eigen::VectorXd& measured) const {
  normalized.clear();
  velocities.clear();
  measured = Eigen::VectorXd::Zero(2 * static_cast<Eigen::Index>(pairs.size()));
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const PoseCamera& pair = pairs[k];
    const TrackObservation& observation =
        poses.at(static_cast<std::size_t>(pair.pose)).observations.at(trackId);
    // Pairs name a camera while the data is stored by slot. A camera other than the one in slot 0
    // is taken to be slot 1.
    const int slot = static_cast<std::int64_t>(pair.camera) == observation.cameraIndex[0] ? 0 : 1;
    const CameraObservation& camera = observation.camera[slot];
    measured.segment<2>(2 * static_cast<Eigen::Index>(k)) = camera.normalized;
    normalized.push_back(camera.normalized);
    velocities.push_back(camera.velocity);
  }
}

// Copies stereo points into the records that match `pairs` by position, so `records` needs at
// least as many elements. It does not stop at a pose without one: the others are still filled,
// that record is left as it was, and the result is false.
bool EkfStateIndex::fillStereoPoints(int trackId,
                                     const std::vector<PoseCamera>& pairs,
                                     std::vector<CameraPoseRecord>& records) const {
  bool all = true;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    CameraPoseRecord& record = records.at(k);
    const auto& observations = poses.at(static_cast<std::size_t>(pairs[k].pose)).observations;
    const auto it = observations.find(trackId);
    if (it == observations.end() || !it->second.stereo) {
      all = false;
      continue;
    }
    record.hasStereoPoint = true;
    record.stereoPoint = it->second.inverseDepthPoint;
    record.stereoPointJacobian = it->second.pointJacobian;
    record.stereoPointCovariance = it->second.pointCovariance;
  }
  return all;
}

bool EkfStateIndex::allObservationsStereo(int trackId, const std::vector<int>& poseList) const {
  for (int pose : poseList) {
    const auto& observations = poses.at(static_cast<std::size_t>(pose)).observations;
    const auto it = observations.find(trackId);
    if (it == observations.end()) return false;
    if (it->second.cameraIndex[0] < 0 || it->second.cameraIndex[1] < 0) return false;
  }
  return true;
}

// Returns the number of poses when the track is not observed at all. No pose has that index, so
// the comparison with `oldest` in the GAP cases then never matches.
std::size_t EkfStateIndex::oldestObservingPose(int trackId) const {
  for (std::size_t k = poses.size(); k-- > 0;) {
    if (find(k, trackId) != nullptr) return k;
  }
  return poses.size();
}

void EkfStateIndex::listAllPoses(std::vector<PoseCamera>& pairs, std::size_t camera) const {
  pairs.clear();
  for (std::size_t i = 0; i < poses.size(); ++i) pairs.push_back({static_cast<int>(i), camera});
}

// Looks at the two newest poses only. On failure `pose` is set to the number of poses searched,
// while `pixel` and `camera` keep their old values.
bool EkfStateIndex::findObservation(int trackId,
                                    Eigen::Vector2f& pixel,
                                    std::size_t& pose,
                                    int& camera) const {
  const std::size_t searched = std::min<std::size_t>(2, poses.size());
  for (std::size_t k = 0; k < searched; ++k) {
    const TrackObservation* observation = find(k, trackId);
    if (observation == nullptr || observation->cameraIndex[0] < 0) continue;
    pixel = observation->camera[0].pixel.cast<float>();
    camera = observation->cameraIndex[0];
    pose = k;
    return true;
  }
  pose = searched;
  return false;
}

// Searches from `first` up to but excluding `end` for the newest observation with a usable depth;
// an `end` of 0 means through to the oldest pose.
bool EkfStateIndex::findDepthPoint(int trackId,
                                   DepthPoint& found,
                                   std::size_t first,
                                   std::size_t end) const {
  if (end == 0) end = poses.size();
  for (std::size_t k = first; k < end; ++k) {
    // Set before the test, so after a failed search it names the last pose looked at and not a
    // match.
    found.pose = k;
    const TrackObservation* observation = find(k, trackId);
    if (observation == nullptr) {
      // Only the current frame may lack the track; an older gap ends it.
      if (k != 0) return false;
      continue;
    }
    const Eigen::Vector3d& inverseDepth = observation->inverseDepthPoint;
    const double w = inverseDepth.z();
    // A third component that is not positive has no finite depth in front of the camera; an older
    // pose may still provide one.
    if (w <= 0.0) continue;
    // Turns (x/z, y/z, 1/z) back into a point: (0.2, -0.1, 0.5) becomes (0.4, -0.2, 2.0).
    found.point = Eigen::Vector3d(inverseDepth.x() / w, inverseDepth.y() / w, 1.0 / w);
    found.camera = observation->cameraIndex[0];
    return true;
  }
  return false;
}

// Pairs the newest and the oldest pose that saw the track with the first camera slot, the widest
// span in time the trail offers.
bool EkfStateIndex::findTriangulationPair(int trackId, TriangulationPair& pair) const {
  if (poses.size() <= 1) return false;
  auto usable = [this, trackId](std::size_t k) -> const TrackObservation* {
    const TrackObservation* observation = find(k, trackId);
    return observation != nullptr && observation->cameraIndex[0] >= 0 ? observation : nullptr;
  };
  const TrackObservation* first = nullptr;
  for (std::size_t k = 0; k < poses.size() && first == nullptr; ++k) {
    if ((first = usable(k))) pair.firstPose = static_cast<int>(k);
  }
  if (first == nullptr) return false;
  const TrackObservation* second = nullptr;
  // Cannot end empty-handed, because the pose found from the front is usable from the back too.
  // `second` is therefore not null below.
  for (std::size_t k = poses.size(); k-- > 0 && second == nullptr;) {
    if ((second = usable(k))) pair.secondPose = static_cast<int>(k);
  }
  pair.camera = first->cameraIndex[0];
  pair.firstPoint = first->camera[0].normalized;
  pair.secondPoint = second->camera[0].normalized;
  // Seen at a single pose, both searches meet there; `pair` is filled but has no baseline, and the
  // result is false.
  return pair.firstPose != pair.secondPose;
}

// Depth at the current pose, or -1 when the track is not seen there or its inverse depth is not
// positive.
float EkfStateIndex::getDepth(int trackId) const {
  const auto& observations = poses.at(0).observations;
  const auto it = observations.find(trackId);
  if (it == observations.end()) return -1.0f;
  const double w = it->second.inverseDepthPoint.z();
  return w > 0.0 ? static_cast<float>(1.0 / w) : -1.0f;
}

int EkfStateIndex::getFrameNumber(int pose) const {
  return poses.at(static_cast<std::size_t>(pose)).frameNumber;
}

double EkfStateIndex::getTime(int pose) const {
  return poses.at(static_cast<std::size_t>(pose)).time;
}

int EkfStateIndex::findFrameNumber(int frameNumber) const {
  for (std::size_t k = 0; k < poses.size(); ++k) {
    if (poses[k].frameNumber == frameNumber) return static_cast<int>(k);
  }
  return -1;
}

int EkfStateIndex::findClosestTime(double t) const {
  int best = 0;
  double bestDistance = 0.0;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const double distance = std::abs(poses[k].time - t);
    // The strict comparison lets the newer of two equally distant poses win. Without any poses the
    // result is still 0.
    if (k == 0 || distance < bestDistance) {
      best = static_cast<int>(k);
      bestDistance = distance;
    }
  }
  return best;
}

// Walks the poses from the newest, so each track's pixels are listed newest first. Poses that miss
// the track leave no placeholder, so a position in the list is not a pose index.
void EkfStateIndex::collectTrackHistories(std::map<int, TrackHistory>& histories) const {
  histories.clear();
  if (poses.empty()) return;
  const auto& current = poses[0].observations;
  for (const TrailPose& pose : poses) {
    for (const auto& [trackId, observation] : pose.observations) {
      const auto [it, inserted] = histories.try_emplace(trackId);
      if (inserted) it->second.inCurrentFrame = current.contains(trackId);
      it->second.pixels.push_back(observation.camera[0].pixel);
    }
  }
}

void EkfStateIndex::currentTrackIds(absl::btree_set<int>& trackIds) const {
  trackIds.clear();
  if (poses.empty()) return;
  for (const auto& entry : poses[0].observations) trackIds.insert(entry.first);
}

// Hands out the lowest free slot, -1 marking a free one, and returns -1 when the map is full. It
// does not look for a slot the track already has, so callers must check that themselves.
int EkfStateIndex::allocateHybridMapSlot(int trackId) {
  for (std::size_t j = 0; j < hybridMapSlots.size(); ++j) {
    if (hybridMapSlots[j] != -1) continue;
    hybridMapSlots[j] = trackId;
    return static_cast<int>(j);
  }
  return -1;
}

void EkfStateIndex::clearHybridMap() {
  std::fill(hybridMapSlots.begin(), hybridMapSlots.end(), -1);
}

// Replaces the whole list, unlike `addPendingSlamFrame`, which appends. Both lists hold frame
// numbers, which stay valid while pose indices shift.
void EkfStateIndex::setSlamMatchedFrames(const std::vector<int>& frameNumbers) {
  slamMatchedFrames_ = frameNumbers;
}

void EkfStateIndex::addPendingSlamFrame(int frameNumber) {
  pendingSlamFrames_.push_back(frameNumber);
}

// Erases the leading entries up to the first frame number that is not smaller, which presumes
// frames were added in ascending order. With 4, 9, 12 pending and a bound of 9, 4 goes and 9 stays
// protected.
void EkfStateIndex::removePendingSlamFramesBefore(int frameNumber) {
  const auto end = std::find_if(pendingSlamFrames_.begin(),
                                pendingSlamFrames_.end(),
                                [frameNumber](int pending) { return pending >= frameNumber; });
  pendingSlamFrames_.erase(pendingSlamFrames_.begin(), end);
}

}  // namespace odometry
