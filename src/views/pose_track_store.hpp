#pragma once

#include "api/types.hpp"
#include "util/wgs_coordinates.hpp"

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace util {
class WgsToLocalConverter;
}

namespace api {

// The sources of the pose tracks the pose view draws. The dataset keys say where the replay's
// reference loaders find each source in `data.jsonl`.
enum class PoseHistory : std::int32_t {
  OUR = 0,            // this session's outputs
  GROUND_TRUTH = 1,   // "groundTruth"
  OUR_ENU = 2,        // this session's GNSS-fused pose, in local metres
  ARKIT = 3,          // "ARKit"
  OUR_PREVIOUS = 4,   // "output": the outputs an earlier run recorded
  GPS = 5,            // GNSS fixes "gps"
  RTK_GPS = 6,        // GNSS fixes "rtkgps", or else the local positions "gnssEnu"
  EXTERNAL_POSE = 7,  // "externalPose"
  ARENGINE = 8,       // "arengine"
  ARCORE = 9,         // "arcore"
  REALSENSE = 10,     // "realsense"
  VARJO = 11,         // "varjo"
  VIVE = 12,          // "vive"
  ROBOT_ARM = 13,     // "robotArm"
  ZED = 14,           // "zed"
  UNKNOWN = 15,       // "quest" and "unknownPose"
};

// Samples of each track oldest first. A sample whose orientation is all zeros has a position only.
using PoseTracks = std::map<PoseHistory, std::vector<quillmere::Pose>>;

// One GNSS fix of a dataset.
struct GnssReading {
  quillmere::WgsCoordinates coordinates;
  double time = 0.0;  // seconds
  // East, north, up position covariance, square metres.
  quillmere::Matrix3 covariance{};
};

using GnssTracks = std::map<PoseHistory, std::vector<GnssReading>>;

// How the pose view shows one source. Colours are channel values in the target's channel order
// (red, green, blue on the view's RGB target).
struct TrackStyle {
  cv::Scalar color;
  std::string label;  // legend text; not drawn
  bool visible = true;
  bool seen = false;  // set by the drawing once the track held samples
};

struct PoseTrackStyles {
  std::map<PoseHistory, TrackStyle> styles;
  // Set by the drawing once it has aligned the reference tracks to this session's track.
  bool aligned = false;
  // While set the drawing does not align reference tracks.
  bool alignmentDisabled = false;
};

// A style for each of the 16 sources, all visible and unseen, both flags clear.
PoseTrackStyles defaultPoseTrackStyles();

// The index of the first sample at or after `time`; 0 when the track is empty or no sample
// reaches it.
std::size_t firstSampleAtOrAfter(const std::vector<quillmere::Pose>& track, double time);

// The pose view's state: one track per source and the styles. Writers (the view's update, the
// replay) and the drawing run on different threads: every operation takes the store's lock, and
// the drawing works on copies.
class PoseTrackStore {
 public:
  virtual ~PoseTrackStore() = default;

  // Sets the visibility of `id`; for EXTERNAL_POSE also of ARKIT, ARCORE and ARENGINE, in that
  // order. An id without a style throws std::out_of_range; the ids set before it stay set.
  virtual void setVisible(PoseHistory id, bool visible) = 0;
  // False for an id without a style.
  virtual bool isVisible(PoseHistory id) = 0;
  virtual bool wasSeen(PoseHistory id) = 0;
  virtual void setAlignmentDisabled(bool disabled) = 0;

  // The track of `id` becomes a copy of `track`.
  virtual void setTrack(PoseHistory id, const std::vector<quillmere::Pose>& track) = 0;
  // For GPS and RTK_GPS only (other ids do nothing): the track becomes one position-only sample
  // per reading, converted to local metres through the session's `converter`, which must be safe
  // to call from this thread.
  virtual void setGnssTrack(PoseHistory id,
                            const std::vector<GnssReading>& readings,
                            util::WgsToLocalConverter& converter) = 0;
  // A copy; empty for an absent id, which stays absent.
  virtual std::vector<quillmere::Pose> getTrack(PoseHistory id) = 0;
  virtual void addArkitPose(const quillmere::Pose& pose) = 0;
  virtual void addArcorePose(const quillmere::Pose& pose) = 0;
  virtual void addArenginePose(const quillmere::Pose& pose) = 0;

  // Appends the output's pose to OUR and, when it has a global pose, that pose's local position to
  // OUR_ENU. Past 7500 samples OUR loses its 200 oldest, and every other track the samples before
  // the new oldest one's time.
  virtual void addOutput(const quillmere::VioOutput& output,
                         util::WgsToLocalConverter& converter) = 0;

  virtual PoseTracks getTracks() = 0;
  virtual PoseTrackStyles getStyles() = 0;
  // Replaces the styles and both flags.
  virtual void setStyles(const PoseTrackStyles& styles) = 0;
};

// A store with the default styles and an empty OUR track.
std::unique_ptr<PoseTrackStore> createPoseTrackStore();

}  // namespace api
