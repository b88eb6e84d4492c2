/*
 * Keeps one pose track per source, together with the drawing styles, behind a single mutex.
 * Outputs, single poses and whole reference tracks are written by id, GNSS fixes after conversion
 * to local metres, and readers get copies they can use without the lock. Adding an output also
 * trims: when the OUR track passes its limit, its oldest block is dropped and the other tracks are
 * cut by the time of its new first sample.
 */
#include "views/pose_track_store.hpp"

#include "api/gnss_accuracy.hpp"
#include "util/wgs_to_local_converter.hpp"

#include <Eigen/Core>

#include <mutex>
#include <utility>

namespace api {

namespace {

// OUR keeps at most this many samples and drops this many oldest ones at a time, so that the
// erase happens once per block of outputs.
constexpr std::size_t kMaxOurSamples = 7500;
constexpr std::size_t kTrimBlock = 200;
// The converter's accuracy gate is off for the drawing: every fix gives a sample.
constexpr double kNoAccuracyLimit = -1.0;
constexpr double kOutputAccuracy = 1.0;

const cv::Scalar kBlue(0, 0, 255);
const cv::Scalar kOrange(255, 165, 0);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kSlate(110, 110, 140);
const cv::Scalar kDarkRed(170, 0, 0);
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kAmber(255, 128, 0);

// The orientation stays at Pose's default, since a local position carries none.
quillmere::Pose positionSample(double time, const Eigen::Vector3d& local) {
  quillmere::Pose pose;
  pose.time = time;
  pose.position = {local.x(), local.y(), local.z()};
  return pose;
}

class PoseTrackStoreImpl final : public PoseTrackStore {
 public:
  // Indexing creates the empty OUR entry up front, because alignPoseTracks looks up its anchor
  // with at(), which throws for an absent id.
  PoseTrackStoreImpl() : styles_(defaultPoseTrackStyles()) { tracks_[PoseHistory::OUR]; }

  void setVisible(PoseHistory id, bool visible) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // REALSENSE and ZED share the "External" label and colour but are not switched here; each
    // follows its own id.
    if (id == PoseHistory::EXTERNAL_POSE) {
      for (PoseHistory member : {PoseHistory::EXTERNAL_POSE,
                                 PoseHistory::ARKIT,
                                 PoseHistory::ARCORE,
                                 PoseHistory::ARENGINE}) {
        styles_.styles.at(member).visible = visible;
      }
    } else {
      styles_.styles.at(id).visible = visible;
    }
  }

  // Uses find() rather than indexing, so a query never adds a style entry.
  bool isVisible(PoseHistory id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = styles_.styles.find(id);
    return found != styles_.styles.end() && found->second.visible;
  }

  bool wasSeen(PoseHistory id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = styles_.styles.find(id);
    return found != styles_.styles.end() && found->second.seen;
  }

  void setAlignmentDisabled(bool disabled) override {
    std::lock_guard<std::mutex> lock(mutex_);
    styles_.alignmentDisabled = disabled;
  }

  void setTrack(PoseHistory id, const std::vector<quillmere::Pose>& track) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[id] = track;
  }

  void setGnssTrack(PoseHistory id,
                    const std::vector<GnssReading>& readings,
                    util::WgsToLocalConverter& converter) override {
    if (id != PoseHistory::GPS && id != PoseHistory::RTK_GPS) return;
    // Converted outside the lock: the converter has its own.
    std::vector<quillmere::Pose> samples;
    samples.reserve(readings.size());
    for (const GnssReading& reading : readings) {
      Eigen::Matrix3d covariance;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) covariance(r, c) = reading.covariance[r][c];
      }
      // gnssAccuracy turns the covariance into the single accuracy value that toLocal takes; with
      // the limit off, each reading yields exactly one sample, in the order of the readings.
      const Eigen::Vector3d local =
          converter.toLocal(reading.coordinates, gnssAccuracy(covariance), kNoAccuracyLimit);
      samples.push_back(positionSample(reading.time, local));
    }
    // Held only to put the finished track in place, so a reader gets either the old track or the
    // complete new one.
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[id] = std::move(samples);
  }

  std::vector<quillmere::Pose> getTrack(PoseHistory id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tracks_.find(id);
    return found == tracks_.end() ? std::vector<quillmere::Pose>() : found->second;
  }

  void addArkitPose(const quillmere::Pose& pose) override { append(PoseHistory::ARKIT, pose); }
  void addArcorePose(const quillmere::Pose& pose) override { append(PoseHistory::ARCORE, pose); }
  void addArenginePose(const quillmere::Pose& pose) override {
    append(PoseHistory::ARENGINE, pose);
  }

  void addOutput(const quillmere::VioOutput& output,
                 util::WgsToLocalConverter& converter) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<quillmere::Pose>& ours = tracks_[PoseHistory::OUR];
    ours.push_back(output.pose);
    // The 7501st sample starts a trim that leaves 7301, so the next trim comes 200 outputs later.
    if (ours.size() > kMaxOurSamples) {
      // Read before the erase, while index 200 still names the sample that is about to become the
      // oldest.
      const double cutTime = ours[kTrimBlock].time;
      ours.erase(ours.begin(), ours.begin() + kTrimBlock);
      for (auto& [id, track] : tracks_) {
        if (id == PoseHistory::OUR) continue;
        // For times 1, 2, 3 and a cut at 2.5 this is index 2, so two samples go. Index 0 erases
        // nothing, which also covers empty tracks and tracks that end before the cut.
        const std::size_t keepFrom = firstSampleAtOrAfter(track, cutTime);
        track.erase(track.begin(), track.begin() + static_cast<std::ptrdiff_t>(keepFrom));
      }
    }
    // Done after the trim, so the cut never touches the new sample. The sample takes its time from
    // output.pose, which keeps OUR_ENU on the same clock as OUR, as trimming by time needs.
    if (output.globalPose) {
      const Eigen::Vector3d local =
          converter.toLocal(output.globalPose->coordinates, kOutputAccuracy, kNoAccuracyLimit);
      tracks_[PoseHistory::OUR_ENU].push_back(positionSample(output.pose.time, local));
    }
  }

  PoseTracks getTracks() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_;
  }

  PoseTrackStyles getStyles() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return styles_;
  }

  void setStyles(const PoseTrackStyles& styles) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (&styles != &styles_) styles_ = styles;
  }

 private:
  // Indexing starts the track with its first pose. Poses must arrive in time order: nothing here
  // sorts them, and both trimming and alignment expect the oldest first.
  void append(PoseHistory id, const quillmere::Pose& pose) {
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_[id].push_back(pose);
  }

  std::mutex mutex_;
  // Both under mutex_.
  PoseTracks tracks_;
  PoseTrackStyles styles_;
};

}  // namespace

// Each entry gives only colour and label; visibility and the seen flag come from TrackStyle's
// defaults. A source added to PoseHistory needs an entry here too, or setVisible throws for it.
PoseTrackStyles defaultPoseTrackStyles() {
  PoseTrackStyles result;
  const std::pair<PoseHistory, TrackStyle> entries[] = {
      {PoseHistory::OUR, {kBlue, "Our"}},
      {PoseHistory::OUR_ENU, {kBlack, "Our ENU"}},
      {PoseHistory::GROUND_TRUTH, {kOrange, "Ground truth"}},
      {PoseHistory::EXTERNAL_POSE, {kGreen, "External"}},
      {PoseHistory::ARKIT, {kGreen, "External"}},
      {PoseHistory::ARCORE, {kGreen, "External"}},
      {PoseHistory::ARENGINE, {kGreen, "External"}},
      {PoseHistory::REALSENSE, {kGreen, "External"}},
      {PoseHistory::ZED, {kGreen, "External"}},
      {PoseHistory::OUR_PREVIOUS, {kSlate, "Our prev"}},
      {PoseHistory::ROBOT_ARM, {kGreen, "robot"}},
      {PoseHistory::GPS, {kDarkRed, "GPS"}},
      {PoseHistory::RTK_GPS, {kWhite, "RTK-GPS"}},
      {PoseHistory::VARJO, {kAmber, "Varjo"}},
      {PoseHistory::VIVE, {kWhite, "VIVE tracker"}},
      {PoseHistory::UNKNOWN, {kWhite, "Unknown"}},
  };
  for (const auto& [id, style] : entries) result.styles.emplace(id, style);
  return result;
}

// Scans from the oldest sample, so on a sorted track everything before the returned index is
// earlier than `time`. Callers cannot tell a match at index 0 from no match at all.
std::size_t firstSampleAtOrAfter(const std::vector<quillmere::Pose>& track, double time) {
  for (std::size_t i = 0; i < track.size(); ++i) {
    if (track[i].time >= time) return i;
  }
  return 0;
}

std::unique_ptr<PoseTrackStore> createPoseTrackStore() {
  return std::make_unique<PoseTrackStoreImpl>();
}

}  // namespace api
