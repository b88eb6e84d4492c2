/*
 * Draws the diagnostic layers of one record over a picture: depending on the mode nothing, a
 * chosen set of overlays, or the processed image's own pictures, in two modes with tracks on top.
 * Regions turns a camera number into that camera's rectangle of the canvas, and its views share
 * the canvas's pixels, so helpers that work in camera coordinates change the picture directly. The
 * layers have a fixed order, and a later one covers or alters what an earlier one left.
 * drawTrackOverlay builds its own Regions and can therefore run alone, on the whole picture or on
 * the first camera's view.
 */
#include "views/video_overlay.hpp"

#include "codegen/tracker_stereo_parameters.hpp"
#include "codegen/tracker_video_parameters.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "tracker/tracker_image.hpp"
#include "views/api_visualization_helpers.hpp"
#include "views/drawing_pixels.hpp"
#include "views/track_statistics_drawing.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace api {

// Indexed by match number in drawStereoMatches, so kMaxStereoMatches must not exceed the 20
// entries here.
const std::array<cv::Scalar, 20> videoColorTable = {
    cv::Scalar(255, 255, 255), cv::Scalar(0, 0, 0),      cv::Scalar(255, 0, 0),
    cv::Scalar(0, 255, 0),     cv::Scalar(0, 0, 255),    cv::Scalar(255, 255, 0),
    cv::Scalar(255, 0, 255),   cv::Scalar(0, 255, 255),  cv::Scalar(128, 0, 0),
    cv::Scalar(0, 128, 0),     cv::Scalar(0, 0, 128),    cv::Scalar(128, 255, 0),
    cv::Scalar(128, 0, 255),   cv::Scalar(255, 128, 0),  cv::Scalar(0, 128, 255),
    cv::Scalar(255, 0, 128),   cv::Scalar(0, 255, 128),  cv::Scalar(128, 255, 255),
    cv::Scalar(255, 128, 255), cv::Scalar(255, 255, 128)};

namespace {

// Components run red, green, blue, not in OpenCV's customary blue-first order.
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kGrey(153, 153, 153);
const cv::Scalar kRed(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kCyan(0, 255, 255);
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kYellow(255, 255, 0);
const cv::Scalar kOrange(255, 128, 0);
const cv::Scalar kDarkRed(170, 0, 0);
const cv::Scalar kPink(255, 192, 203);

// The processed image's diagnostic pictures by mode.
constexpr int kModePictureOnly = 1;
constexpr int kModeOverlays = 2;
constexpr int kModePyramid = 3;
constexpr int kModeDetector = 4;
constexpr int kModeDisparity = 6;
constexpr int kModeDepth = 7;

// Marker sizes scale with the picture against these sizes, in pixels.
constexpr double kReferenceWidth = 1280.0;
constexpr int kRowsPerFlowRadius = 120;
// At most this many stereo matches are drawn, one colour each.
constexpr std::size_t kMaxStereoMatches = 20;
// A feature reaches its full colour at this age.
constexpr double kFadeAges = 10.0;
// Eight mask bytes of 1.
constexpr std::uint64_t kEightOnes = 0x0101010101010101;

// A radius that rounds halves up.
int roundedRadius(double value) {
  return static_cast<int>(std::floor(value + 0.5));
}

// The cases are the numeric values of tracker::Feature::Status, so renumbering that enumeration
// changes the colours without a compile error. A value with no case, such as 2, comes out black.
const cv::Scalar& statusColor(tracker::Feature::Status status) {
  switch (static_cast<int>(status)) {
    case 1:
      return kWhite;
    case 3:
      return kCyan;
    case 4:
      return kGreen;
    case 5:
      return kRed;
    case 6:
      return kDarkRed;
    case 7:
      return kMagenta;
    case 8:
      return kPink;
    default:
      return kBlack;
  }
}

// `side` picks one of the feature's two views. The result is relative to that camera's region, so
// it belongs on the matrix from Regions::view, not on the whole canvas.
cv::Point pixelOf(const tracker::Feature& feature, std::size_t side) {
  return toPoint(feature.pixels[side][0], feature.pixels[side][1]);
}

// The regions of one record's picture; positions of camera c are drawn in region(c).
class Regions {
 public:
  Regions(cv::Mat& canvas, const FrameVisualizationData& record)
      : canvas_(canvas), regions_(record.cameraRegions) {}

  std::size_t count() const { return regions_.size(); }

  // Lookups by camera number all pass through here, so a camera the record lacks ends in an
  // exception, not in a read beyond the list.
  const cv::Rect& rect(std::int64_t camera) const {
    if (camera < 0 || static_cast<std::size_t>(camera) >= regions_.size()) {
      throw std::out_of_range("the record has no region for camera " + std::to_string(camera));
    }
    return regions_[static_cast<std::size_t>(camera)];
  }

  // The part of the canvas of `camera`'s region, sharing its pixels; a region reaching beyond the
  // picture is cut at its edge.
  cv::Mat view(std::int64_t camera) const {
    // A region at x = 640 of width 640 on a picture 1000 wide gives a view 360 wide; one entirely
    // outside gives an empty view. Without the cut, OpenCV would reject the rectangle.
    return canvas_(rect(camera) & cv::Rect(0, 0, canvas_.cols, canvas_.rows));
  }

 private:
  // Both members are references: the canvas and the record must outlive this object.
  cv::Mat& canvas_;
  const std::vector<cv::Rect>& regions_;
};

// Brightens channel `channel` of `area`: v becomes v / 2 + 128.
void tint(cv::Mat area, int channel) {
  const int channels = area.channels();
  // On a single-channel picture only channel 0 exists, so boxes that ask for another channel leave
  // it unchanged.
  if (channel >= channels) return;
  for (int r = 0; r < area.rows; ++r) {
    std::uint8_t* row = area.ptr<std::uint8_t>(r);
    for (int c = 0; c < area.cols; ++c) {
      std::uint8_t& value = row[c * channels + channel];
      value = cv::saturate_cast<std::uint8_t>(value * 0.5 + 128.0);
    }
  }
}

void drawHighlightBoxes(const Regions& regions,
                        cv::Mat& canvas,
                        const FrameVisualizationData& record) {
  if (!record.highlightBoxes) return;
  const cv::Rect picture(0, 0, canvas.cols, canvas.rows);
  for (const HighlightBox& box : record.highlightBoxes->boxes) {
    // The box moves from its camera's coordinates to those of the canvas and is then cut at the
    // picture's edge, because taking a submatrix that reaches outside throws. A box without width
    // or height ends up empty and is skipped.
    const cv::Rect& region = regions.rect(static_cast<std::int64_t>(box.camera));
    const cv::Rect area = cv::Rect(region.x + truncatedPixel(box.x0),
                                   region.y + truncatedPixel(box.y0),
                                   truncatedPixel(box.x1 - box.x0),
                                   truncatedPixel(box.y1 - box.y0)) &
                          picture;
    // The kind chooses the channel to brighten, and kinds three apart share one: 1 and 4 both
    // brighten the second.
    if (!area.empty()) tint(canvas(area), static_cast<int>(box.kind % 3));
  }
}

// A mask value of 0 raises the first channel by 128, 1 leaves it, larger values lower it.
void drawCameraMasks(const Regions& regions, const FrameVisualizationData& record) {
  for (std::size_t i = 0; i < record.cameraMasks.size(); ++i) {
    const cv::Mat& mask = record.cameraMasks[i];
    // The loops below read one byte per mask pixel, so any other element type is passed over.
    if (mask.empty() || mask.type() != CV_8UC1) continue;
    cv::Mat area = regions.view(static_cast<std::int64_t>(i));
    // The same row and column numbers index both matrices, so a mask smaller than the area would
    // be read past its end. A region cut at the picture's edge no longer matches a full-size mask
    // and gets none.
    if (mask.size() != area.size()) continue;
    const int channels = area.channels();
    const int cols = area.cols;
    for (int r = 0; r < area.rows; ++r) {
      std::uint8_t* row = area.ptr<std::uint8_t>(r);
      const std::uint8_t* maskRow = mask.ptr<std::uint8_t>(r);
      int c = 0;
      while (c < cols) {
        // Masks are mostly 1, which leaves the pixel: skipping such runs eight at a time is what
        // keeps this cheap on large pictures.
        std::uint64_t eight = 0;
        // With fewer than eight bytes left in the row, `eight` stays 0 and cannot equal the
        // pattern, so the last pixels are taken one by one and the copy never runs past the row.
        // Copying with memcpy also avoids any demand on the alignment of the mask.
        if (c + 8 <= cols) std::memcpy(&eight, maskRow + c, sizeof(eight));
        if (eight == kEightOnes) {
          c += 8;
          continue;
        }
        if (maskRow[c] != 1) {
          std::uint8_t& value = row[c * channels];
          // A value of 100 becomes 228 under mask 0, and under mask 2 it becomes 0, as 100 - 128
          // is clamped.
          value = cv::saturate_cast<std::uint8_t>(value + 128 * (1 - int(maskRow[c])));
        }
        ++c;
      }
    }
  }
}

void drawTrackTrails(cv::Mat& view, const FrameVisualizationData& record, bool all) {
  // The longer side sets the size: 1280 pixels give 3, 640 give 1.5 and so 2, and tiny pictures
  // are held at 1.
  const int radius =
      std::max(1, roundedRadius(std::max(view.rows, view.cols) / kReferenceWidth * 3.0));
  for (const auto& [id, trail] : record.trackTrails) {
    // Without `all` only flagged trails are drawn; with it the others appear too, in grey beside
    // the white of the flagged ones.
    if (trail.points.empty() || !(all || trail.flag)) continue;
    const cv::Scalar& color = trail.flag ? kWhite : kGrey;
    for (std::size_t k = 1; k < trail.points.size(); ++k) {
      cv::line(view, toPoint(trail.points[k - 1]), toPoint(trail.points[k]), color, 1);
      cv::circle(view, toPoint(trail.points[k]), radius, color, 1);
    }
    // The first point gets a circle of double radius. It is drawn outside the loop, so a trail of
    // a single point still shows.
    cv::circle(view, toPoint(trail.points.front()), 2 * radius, color, 1);
  }
}

// The first camera's region sets the radius for both views: 720 rows give 6, and below 120 rows,
// where the division would give 0, it is 1.
int flowRadius(const Regions& regions) {
  const int rows = regions.rect(0).height;
  return rows >= kRowsPerFlowRadius ? rows / kRowsPerFlowRadius : 1;
}

// Calls `draw` with the region of each view of each flow entry that the flow step reached: the
// entry's start, its end and the view's side.
template <typename Draw>
void forEachFlowView(const Regions& regions, const FrameVisualizationData& record, Draw draw) {
  for (std::size_t n = 0; n < record.flowStarts.size(); ++n) {
    const tracker::Feature& start = record.flowStarts[n];
    // Starts and ends are parallel lists; a missing end throws instead of pairing a start with
    // foreign memory.
    const tracker::Feature& end = record.flowEnds.at(n);
    for (std::size_t side = 0; side < 2; ++side) {
      const int camera = end.cameras[side];
      // The sign is tested before the region is requested, since a view without a camera would
      // throw there. Callbacks can therefore rely on a valid camera number.
      if (camera < 0 || end.status[side] == tracker::Feature::Status::NONE) continue;
      cv::Mat view = regions.view(camera);
      draw(view, start, end, side);
    }
  }
}

void drawOpticalFlow(const Regions& regions,
                     const FrameVisualizationData& record,
                     odometry::OpticalFlowVisualization mode) {
  const int radius = flowRadius(regions);
  forEachFlowView(regions,
                  record,
                  [&](cv::Mat& view,
                      const tracker::Feature& start,
                      const tracker::Feature& end,
                      std::size_t side) {
                    cv::line(view, pixelOf(start, side), pixelOf(end, side), kRed, 1);
                    cv::circle(view, pixelOf(end, side), radius, kRed, 1);
                    // Each prediction mode concerns one side only: PREDICT the first view,
                    // PREDICT_STEREO the second. In other modes just the red flow is drawn.
                    const bool predicted =
                        (side == 0 && mode == odometry::OpticalFlowVisualization::PREDICT) ||
                        (side == 1 && mode == odometry::OpticalFlowVisualization::PREDICT_STEREO);
                    const auto camera = static_cast<std::size_t>(end.cameras[side]);
                    if (!predicted || camera >= record.flowPredictions.size()) return;
                    // Predictions are kept per camera and keyed by the id of the entry's start. An
                    // entry without one keeps its red flow line and gets no white one.
                    const auto found = record.flowPredictions[camera].find(start.id);
                    if (found == record.flowPredictions[camera].end()) return;
                    cv::line(view, pixelOf(start, side), toPoint(found->second), kWhite, 1);
                    cv::circle(view, toPoint(found->second), radius, kWhite, 1);
                  });
}

// A view that had no position before the flow step is left out.
void drawTrackStatus(const Regions& regions, const FrameVisualizationData& record) {
  const int radius = flowRadius(regions);
  forEachFlowView(regions,
                  record,
                  [&](cv::Mat& view,
                      const tracker::Feature& start,
                      const tracker::Feature& end,
                      std::size_t side) {
                    // Both coordinates must be -1 for the position to count as missing. Drawn
                    // anyway, the line would begin at the region's top-left corner.
                    if (start.pixels[side][0] == -1.0f && start.pixels[side][1] == -1.0f) return;
                    const cv::Scalar& color = statusColor(end.status[side]);
                    cv::line(view, pixelOf(start, side), pixelOf(end, side), color, 1);
                    cv::circle(view, pixelOf(end, side), radius, color, 1);
                  });
}

void drawVisualUpdateTracks(const Regions& regions, const FrameVisualizationData& record) {
  for (const VisualUpdateTrack& track : record.visualUpdateTracks) {
    cv::Mat first = regions.view(track.camera[0]);
    drawVisualUpdateTrack(first, track, false);
    // A negative second camera means the track was seen by one camera only. The first camera has
    // no such test and must exist, or the region lookup throws.
    if (track.camera[1] >= 0) {
      cv::Mat second = regions.view(track.camera[1]);
      drawVisualUpdateTrack(second, track, true);
    }
  }
}

void drawStereoMatches(const Regions& regions,
                       cv::Mat& canvas,
                       const FrameVisualizationData& record) {
  if (regions.count() < 2) return;
  // The second region is taken to lie to the right of the first. Its left edge serves both as the
  // limit for x in the first image and as the shift that brings second-image points onto the
  // canvas.
  const int offset = regions.rect(1).x;
  const cv::Point shift(offset, 0);
  const std::size_t count = std::min(kMaxStereoMatches, record.stereoPointsFirst.size());
  for (std::size_t i = 0; i < count; ++i) {
    const cv::Scalar& color = videoColorTable[i];
    const cv::Point2f& first = record.stereoPointsFirst[i];
    const cv::Point2f& second = record.stereoPointsSecond.at(i);
    // Written as a negated conjunction, the test also drops points with a NaN coordinate, for
    // which every comparison is false. A dropped match still uses up its colour, so the others
    // keep theirs.
    if (!(0 <= first.x && first.x < offset && 0 <= first.y && first.y < regions.rect(0).height &&
          0 <= second.x && second.x < canvas.cols && 0 <= second.y &&
          second.y < regions.rect(1).height)) {
      continue;
    }
    cv::circle(canvas, toPoint(first), 6, color, 2);
    cv::circle(canvas, toPoint(second) + shift, 6, color, 2);
    // There may be fewer curves than matches; the remaining matches then show only their two
    // circles.
    if (i >= record.epipolarCurves.size()) continue;
    const std::vector<cv::Point2f>& curve = record.epipolarCurves[i];
    for (std::size_t k = 1; k < curve.size(); ++k) {
      const cv::Point previous = toPoint(curve[k - 1]) + shift;
      cv::line(canvas, previous, toPoint(curve[k]) + shift, color, 1);
      // Marks the start of the segment with a 3 by 3 square: a point at (100, 50) gets corners
      // (99, 49) and (101, 51). The curve's last point starts no segment and has no square.
      cv::rectangle(canvas, previous - cv::Point(1, 1), previous + cv::Point(1, 1), color, 1);
    }
  }
}

// Boxes and masks alter the pixel values they find, so they come before the layers made of lines
// and circles; run later, they would recolour those as well. Trails go to `firstView`, while the
// other layers find their place through the regions or the canvas.
void drawModeOverlays(cv::Mat& canvas,
                      cv::Mat& firstView,
                      const Regions& regions,
                      const FrameVisualizationData& record,
                      const InternalSettings& settings,
                      const odometry::TrackerVideoParameters& parameters) {
  if (settings.showHighlightBoxes) drawHighlightBoxes(regions, canvas, record);
  if (settings.showCameraMasks) drawCameraMasks(regions, record);
  if (settings.showFlaggedTrails || settings.showAllTrails) {
    drawTrackTrails(firstView, record, settings.showAllTrails);
  }
  if (settings.showOpticalFlow) {
    drawOpticalFlow(regions, record, parameters.saveOpticalFlow);
  }
  if (settings.showTrackStatus) drawTrackStatus(regions, record);
  if (settings.showTrackOverlay) drawTrackOverlay(canvas, record);
  if (settings.showVisualUpdateTracks) drawVisualUpdateTracks(regions, record);
  if (settings.showStereoMatches) drawStereoMatches(regions, canvas, record);
}

// (-1, -1) marks a map point that does not project into the camera: neither it nor a link to it is
// drawn, or every such point would pile up in the region's corner.
bool isShown(const cv::Point2f& point) {
  return point.x != -1.0f || point.y != -1.0f;
}

}  // namespace

void drawVideoOverlays(cv::Mat& target,
                       const FrameVisualizationData& record,
                       const InternalSettings& settings,
                       const odometry::TrackerVideoParameters& parameters,
                       const odometry::TrackerStereoParameters& stereo) {
  if (settings.mode == kModePictureOnly) return;
  const Regions regions(target, record);
  // Either way this is a matrix header sharing the target's pixels. Without stereo the whole
  // picture serves as the first view.
  cv::Mat firstView = stereo.useStereo ? regions.view(0) : target;
  switch (settings.mode) {
    case kModeOverlays:
      drawModeOverlays(target, firstView, regions, record, settings, parameters);
      return;
    case kModePyramid:
    case kModeDetector:
      if (record.processedImage) {
        record.processedImage->visualize(firstView, settings.mode == kModePyramid ? 0 : 1);
      }
      return;
    case kModeDisparity:
    case kModeDepth:
      if (record.processedImage) {
        record.processedImage->visualize(firstView, settings.mode == kModeDisparity ? 2 : 3);
      }
      // Tracks follow the picture so that they stay visible on it. The regions are now cut against
      // the first view, so a second camera's region lying beside it becomes empty.
      drawTrackOverlay(firstView, record);
      for (const VisualUpdateTrack& track : record.visualUpdateTracks) {
        drawVisualUpdateTrack(firstView, track, false);
      }
      return;
    default:
      return;
  }
}

void drawTrackOverlay(cv::Mat& target, const FrameVisualizationData& record) {
  const Regions regions(target, record);
  // At least one region is needed even when there is nothing to draw, because the sizes below come
  // from the first.
  const cv::Rect& first = regions.rect(0);
  const double scale = std::max(first.width, first.height) / kReferenceWidth;
  // The larger point needs a longer side of at least 640 pixels. The feature circles grow
  // steadily: 1280 pixels give a radius of 6, 640 give 3.
  const int pointRadius = scale >= 0.5 ? 2 : 1;
  const int trackRadius = std::max(1, roundedRadius(scale * 6.0));

  for (const OverlayLine& line : record.overlayLines) {
    // Lines are drawn on the whole target, not on a view, so those of camera 1 must be moved right
    // by its region's offset.
    const float shift = line.camera == 1 ? static_cast<float>(regions.rect(1).x) : 0.0f;
    cv::line(
        target, toPoint(line.x0 + shift, line.y0), toPoint(line.x1 + shift, line.y1), kMagenta, 1);
  }

  if (!record.overlayPoints.empty()) {
    // Limited by both the regions and the point lists, so neither is indexed past its end; cameras
    // beyond the second are left out.
    const std::size_t cameras =
        std::min<std::size_t>(regions.count() >= 2 ? 2 : 1, record.overlayPoints.size());
    for (std::size_t camera = 0; camera < cameras; ++camera) {
      cv::Mat view = regions.view(static_cast<std::int64_t>(camera));
      for (const cv::Point2f& point : record.overlayPoints[camera]) {
        if (isShown(point)) cv::circle(view, toPoint(point), pointRadius, kOrange, cv::FILLED);
      }
    }
  }

  for (std::size_t i = 0; i < record.trackedFeatures.size(); ++i) {
    const tracker::Feature& feature = record.trackedFeatures[i];
    cv::Scalar color = feature.isStereo() ? kMagenta : kGreen;
    if (feature.age != 0) {
      // Age 1 gives u = 0 and plain grey, age 6 gives an even mix, and from age 11 on the colour
      // is full. Age 0 skips the fade and has the full colour too.
      const double u = (static_cast<double>(feature.age) - 1.0) / kFadeAges;
      if (u <= 1.0) color = color * u + kGrey * (1.0 - u);
    }
    // The links run parallel to the features but may be shorter; a feature past their end counts
    // as unlinked, like one whose link is -1.
    const int link = i < record.trackPointLinks.size() ? record.trackPointLinks[i] : -1;
    for (std::size_t side = 0; side < 2; ++side) {
      if (!tracker::Feature::isTracked(feature.status[side])) continue;
      const int camera = feature.cameras[side];
      cv::Mat view = regions.view(camera);
      if (link != -1) {
        // The link is one index used for every camera: each camera's list must hold the same map
        // point at the same position. A camera or index outside the lists throws.
        const cv::Point2f& point = record.overlayPoints.at(static_cast<std::size_t>(camera))
                                       .at(static_cast<std::size_t>(link));
        if (isShown(point)) cv::line(view, pixelOf(feature, side), toPoint(point), kYellow, 1);
      }
      // Drawn after the link, so the circle stays on top where the two meet.
      cv::circle(view, pixelOf(feature, side), trackRadius, color, 1);
    }
  }
}

}  // namespace api
