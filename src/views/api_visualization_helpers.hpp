#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace quillmere {
class Bitmap;
class VioOutput;
}  // namespace quillmere

namespace tracker {
struct FrameSet;
}

namespace api {

struct FrameVisualizationData;
class PoseTrackStore;

// What the video and pose views draw, set by a host as a whole (the session's
// setInternalSettings). Its 16-byte layout is fixed: hosts write it as raw bytes.
struct InternalSettings {
  // 1 the picture only; 2 the picture with the overlays the flags below choose; 3, 4, 6, 7 the
  // processed image's own diagnostic pictures; any other value the picture only.
  std::int32_t mode = 2;
  bool showTrackOverlay = false;        // overlay lines and points, the frame's tracked features
  bool showVisualUpdateTracks = false;  // what the visual update did with each track
  bool showHighlightBoxes = false;
  bool showCameraMasks = false;
  bool showFlaggedTrails = false;  // track trails whose flag is set
  bool showAllTrails = false;      // all track trails, flagged ones white
  bool showOpticalFlow = false;    // optical-flow motion and predictions
  bool showTrackStatus = false;    // optical-flow motion coloured by track status
  bool showStereoMatches = false;  // stereo matches with their epipolar curves
  bool wideLines = false;          // the pose view draws its tracks 2 pixels wide
};
static_assert(sizeof(InternalSettings) == 16, "hosts write the settings as 16 bytes");
static_assert(offsetof(InternalSettings, showTrackOverlay) == 4, "the flags follow the mode");
static_assert(offsetof(InternalSettings, wideLines) == 13, "wideLines is byte 13");

// The session's drawing helper: builds the frame visualization records of the frame inputs (the
// picture of the frame's cameras and their regions in it), makes the video view's render target
// and draws the video and pose views. `width` x `height` is the size of one camera picture as the
// helper knows it: the panel size of feature records. The other records take their regions from
// their pictures, so a helper made before the first frame (at 320 x 200) still places them right.
//
// Threads: the builders run on the frame-input thread (one at a time), the drawing on the host's
// drawing thread. The helper's lock guards its scratch pictures and the video template (the size
// and type of the render target) against createRenderTarget; the drawing reads only its record
// and the settings, which have their own lock.
class VisualizationHelper {
 public:
  virtual ~VisualizationHelper() = default;

  // A zeroed bitmap of the latest record's picture size, RGBA for four channels and RGB for
  // three. Throws std::runtime_error before any record has been built.
  virtual std::unique_ptr<quillmere::Bitmap> createRenderTarget() = 0;

  // Copies the record's picture into `target` (an engine bitmap, resized when needed) and draws
  // over it what the settings ask for. std::out_of_range for a record whose members refer to a
  // camera region, overlay point or flow entry it lacks; the target then holds what was drawn.
  virtual void drawVideo(const FrameVisualizationData& record, quillmere::Bitmap& target) = 0;

  // Builders. Pictures are 8-bit with 1, 3 or 4 channels; each record gets its own copy.
  // One camera's picture.
  virtual std::unique_ptr<FrameVisualizationData> createFrameData(const cv::Mat& picture) = 0;
  // Two cameras' pictures of one size and type, joined as the parameter `rot` says.
  virtual std::unique_ptr<FrameVisualizationData> createStereoFrameData(const cv::Mat& first,
                                                                        const cv::Mat& second) = 0;
  // Up to 9 frames (the tracked ones when the frame set has any) in a grid of cells of the
  // largest frame's size, 3 channels; a frame of another size stays black. More than 9 frames
  // throw std::out_of_range.
  virtual std::unique_ptr<FrameVisualizationData> createFrameDataFromFrameSet(
      const tracker::FrameSet& frameSet) = 0;
  // A colour picture beside its depth image (single-channel; `depthScale` metres per unit, 0 to
  // 4 m shown black to white). `aligned`: the depth is registered to the colour picture, and its
  // region is empty. Only with `useStereo` (a broken invariant otherwise).
  virtual std::unique_ptr<FrameVisualizationData> createDepthFrameData(const cv::Mat& colour,
                                                                       const cv::Mat& depth,
                                                                       bool aligned,
                                                                       double depthScale) = 0;
  // The depth image of a feature input (may be empty) cropped to the helper's size, with the
  // input's pictures (may be empty) on top when SLAM sees them.
  virtual std::unique_ptr<FrameVisualizationData> createFeatureFrameData(const cv::Mat& depth,
                                                                         bool aligned,
                                                                         const cv::Mat& first,
                                                                         const cv::Mat& second,
                                                                         double depthScale) = 0;

  // The pose view (see drawPoseHistory) with the settings' line width.
  virtual void drawPoses(cv::Mat& target,
                         const quillmere::VioOutput* newest,
                         PoseTrackStore& store) = 0;

  virtual void setInternalSettings(const InternalSettings& settings) = 0;
};

// `parameters` must outlive the helper.
std::unique_ptr<VisualizationHelper> createVisualizationHelper(
    int width,
    int height,
    const odometry::Parameters& parameters,
    const InternalSettings& settings);

}  // namespace api
