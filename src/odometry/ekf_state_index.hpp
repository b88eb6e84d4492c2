#pragma once

#include "codegen/parameter_enumerations.hpp"
#include "odometry/depth_point.hpp"
#include "odometry/triangulation_pair.hpp"

#include <Eigen/Core>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace odometry {

struct CameraPoseRecord;
struct Parameters;

// One observation slot (pose, camera) of a track for the visual update: `pose` numbers the poses
// of the state index (0 the current frame), `camera` indexes the frame's camera list.
struct PoseCamera {
  int pose;
  std::size_t camera;
};

// Bookkeeping beside the filter: per filter pose, the frame it belongs to and the tracks observed
// there. Pose 0 is the current frame (the filter's current pose), pose k >= 1 the filter's trail
// slot k - 1; at most `cameraTrailLength` + 1 poses. It chooses the trail pose to drop, the
// observations of a track that enter a visual update, and holds the hybrid-map slot table.
//
// Threads: only the back end's processing thread uses it; nothing locks.
class EkfStateIndex {
 public:
  // One camera's view of a track at one pose.
  struct CameraObservation {
    Eigen::Vector2d pixel{-1.0, -1.0};
    // Normalized image coordinates; moved to the time of the frame's middle line when rolling-
    // shutter compensation is on.
    Eigen::Vector2d normalized{-1.0, -1.0};
    Eigen::Vector2d velocity{0.0, 0.0};  // normalized coordinates per second
    Eigen::Vector2d uncorrectedNormalized{-1.0, -1.0};
    // Position along the sensor's readout direction over its extent (0 first line, 1 last).
    double readoutFraction = 0.0;
  };

  // A track seen at one pose by up to two cameras (slot 0 primary, slot 1 the stereo partner).
  struct TrackObservation {
    CameraObservation camera[2];
    int cameraIndex[2] = {-1, -1};  // camera of each slot in the frame's camera list; -1 empty
    // Stereo point in the frame of camera `cameraIndex[0]` as (x/z, y/z, 1/z); a third value
    // <= 0 means no depth.
    Eigen::Vector3d inverseDepthPoint = Eigen::Vector3d::Zero();
    // Derivative of `inverseDepthPoint` with respect to the four normalized coordinates of both
    // slots, and its product with its transpose.
    Eigen::Matrix<double, 3, 4> pointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    Eigen::Matrix3d pointCovariance = Eigen::Matrix3d::Zero();
    bool used = false;    // already served in a visual update
    bool stereo = false;  // the three point fields are valid

    // Both slots were moved along their image velocities from where they were read; a slot
    // without a velocity (a track's first frame, a partner that came or went) stays there.
    bool bothSlotsMoved() const {
      return camera[0].normalized != camera[0].uncorrectedNormalized &&
             camera[1].normalized != camera[1].uncorrectedNormalized;
    }
  };

  struct TrailPose {
    int frameNumber = 0;
    double time = 0.0;  // seconds
    // The filter's IMU-camera time shift when the frame's time was taken, seconds: the shift
    // estimated since moves the frame's observations along their image velocities.
    double timeShift = 0.0;
    // The frame's own time less `time`, seconds: the filter holds the pose of the IMU sample
    // nearest the frame, up to half a sample interval from it.
    double frameOffset = 0.0;
    absl::flat_hash_map<int, TrackObservation> observations;
  };

  struct TrackHistory {
    std::vector<Eigen::Vector2d> pixels;  // newest first
    bool inCurrentFrame = false;
  };

  // Reads its keys for the life of the index, so `parameters` must outlive it. Throws
  // std::runtime_error when the trail-scheme keys leave no pose to drop.
  explicit EkfStateIndex(const Parameters& parameters);

  // Inserts a new, empty pose 0 and returns the pose number dropped to make room, or
  // `cameraTrailLength` while the index is not full. The caller hands result - 1 to the filter's
  // `augmentCameraTrail`.
  int addFrame(int frameNumber, double time);
  // Chooses and erases the trail pose to drop by the trail schemes; returns its number.
  int chooseTrailPoseToDrop();
  // Erases pose i unless SLAM still needs its frame. Throws std::out_of_range for an invalid i.
  bool tryDropPose(int i);
  // Erases pose 0 and the observations of the new pose 0. Needs two poses.
  void dropFirstPose();
  // Frees the hybrid-map slots and erases the older observations of tracks not seen at pose 0;
  // a pose left empty ends the tracks of every older pose.
  void removeLostTracks();
  // Image velocity of a track from poses 0, 1 (and 2) over their frames' times, and the
  // observations of poses 0 and 1 moved along it from when they were read (the frame's time, with
  // rolling-shutter compensation their line's) to their pose's time. `readoutTime` (s) of the
  // track's camera, <= 0 for a global shutter.
  void estimateTrackVelocity(int trackId, double readoutTime);

  // The observations of a track that enter an update, as (pose, camera) pairs in `pairs`; `count`
  // is compared with the minimum track length. Returns the layout: 2 one camera, 1 both cameras
  // of every pose (stereo), 0 mixed. A selection without poses leaves `pairs` empty and `count` 0.
  int selectTrackObservations(int trackId,
                              std::vector<PoseCamera>& pairs,
                              TrackSampling sampling,
                              std::mt19937& engine,
                              bool useStereo,
                              std::size_t& count);
  void markTrackUsed(int trackId, const std::vector<PoseCamera>& pairs, TrackSampling sampling);
  // Length factor of the track scoring: for RANDOM the number of observations it would draw, for
  // GAP and ALL the pixel step between the two newest counted observations of one camera.
  float trackLength(int trackId, TrackSampling sampling) const;
  // Per pair, the normalized coordinates (also stacked into `measured`, two entries per pair) and
  // the velocity of the slot of that camera. Throws std::out_of_range for an invalid pose.
  void getObservedPixels(int trackId,
                         const std::vector<PoseCamera>& pairs,
                         std::vector<Eigen::Vector2d>& normalized,
                         std::vector<Eigen::Vector2d>& velocities,
                         Eigen::VectorXd& measured) const;
  // For each pair whose pose holds a stereo point of the track, copies that point, its derivative
  // and covariance into the record at the same position of `records` and sets its flag. True when
  // every pair had one (also for no pairs). Throws std::out_of_range for a pose outside the index
  // or a missing record.
  bool fillStereoPoints(int trackId,
                        const std::vector<PoseCamera>& pairs,
                        std::vector<CameraPoseRecord>& records) const;
  // True when the list is empty or every listed pose sees the track with both cameras.
  bool allObservationsStereo(int trackId, const std::vector<int>& poses) const;
  // The oldest pose that observes the track; the pose count when none does.
  std::size_t oldestObservingPose(int trackId) const;
  void listAllPoses(std::vector<PoseCamera>& pairs, std::size_t camera) const;

  // The track's primary pixel at pose 0, else pose 1. On failure `pose` holds the number of poses
  // searched.
  bool findObservation(int trackId, Eigen::Vector2f& pixel, std::size_t& pose, int& camera) const;
  // A stereo point of the track at a pose in [first, end) (end 0: all poses).
  bool findDepthPoint(int trackId, DepthPoint& found, std::size_t first, std::size_t end) const;
  // The newest and the oldest pose seeing the track with a primary camera, and their normalized
  // coordinates; false unless the two differ.
  bool findTriangulationPair(int trackId, TriangulationPair& pair) const;
  // Stereo depth of the track at pose 0, -1 without one.
  float getDepth(int trackId) const;

  // Range-checked (std::out_of_range).
  int getFrameNumber(int pose) const;
  double getTime(int pose) const;
  // The first pose holding the frame, -1 when none does.
  int findFrameNumber(int frameNumber) const;
  // The pose whose time is nearest to t; the lower number on a tie, 0 when empty.
  int findClosestTime(double t) const;
  void collectTrackHistories(std::map<int, TrackHistory>& histories) const;
  // Replaces `trackIds` with the tracks observed at pose 0.
  void currentTrackIds(absl::btree_set<int>& trackIds) const;

  // The first free hybrid-map slot, now held by the track; -1 when all are taken.
  int allocateHybridMapSlot(int trackId);
  void clearHybridMap();
  void setSlamMatchedFrames(const std::vector<int>& frameNumbers);
  void addPendingSlamFrame(int frameNumber);
  void removePendingSlamFramesBefore(int frameNumber);

  // Pose 0 is the current frame; the back end writes its frame number and time.
  std::vector<TrailPose> poses;
  // Entry j: the track whose point occupies hybrid-map point j of the filter, -1 free.
  std::vector<int> hybridMapSlots;

 private:
  const TrackObservation* find(std::size_t pose, int trackId) const;
  TrackObservation* find(std::size_t pose, int trackId);

  const Parameters& params_;
  int dropCounter_ = 0;
  std::vector<int> slamMatchedFrames_;
  std::vector<int> pendingSlamFrames_;  // ascending
  std::vector<int> selectedPoses_;
  std::vector<int> candidatePoses_;
};

}  // namespace odometry
