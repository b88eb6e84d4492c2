/*
 * Draws the pose tracks as an overview above two follow views, one of x-y and one of x-z, with
 * bias bars on top. Each drawing works on copies of the store's styles and tracks: reference
 * tracks are first aligned in the copy, then the bounds are taken from the visible ones, and each
 * view derives its own projection from them. The order matters, since alignment moves tracks and
 * may hide OUR. Just the styles go back to the store, with the flags for seen and aligned tracks,
 * so the stored tracks stay unaligned.
 */
#include "views/pose_history_drawing.hpp"

#include "util/pose_math.hpp"
#include "views/drawing_pixels.hpp"
#include "views/output_diagnostics.hpp"
#include "views/pose_track_alignment.hpp"
#include "views/pose_track_store.hpp"

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace api {

namespace {

const cv::Scalar kBackground(153, 153, 153, 0);
const cv::Scalar kSeparator(50, 50, 50, 0);
const cv::Scalar kTrail(255, 0, 0, 0);
const cv::Scalar kWhite(255, 255, 255, 0);
const cv::Scalar kBlack(0, 0, 0, 0);
const std::array<cv::Scalar, 6> kPointColors = {cv::Scalar(153, 153, 153, 0),
                                                cv::Scalar(0, 0, 0, 0),
                                                cv::Scalar(0, 128, 0, 0),
                                                cv::Scalar(180, 190, 128, 0),
                                                cv::Scalar(170, 0, 0, 0),
                                                cv::Scalar(0, 0, 255, 0)};

// Every view keeps at least this margin around its window, in pixels.
constexpr float kMargin = 20.0f;
// Bounds reach this far beyond the outermost samples, in metres.
constexpr double kBoundsMargin = 1.0;
// The follow views show at least this many metres, or a twentieth of the overview.
constexpr double kMinFollowSize = 3.0;
// Alignment starts once OUR has moved this far (metres) or lasted this long (seconds).
constexpr double kAlignAfterDistance = 1.0;
constexpr double kAlignAfterSeconds = 5.0;
// Heading ticks are this long for an axis in the view plane, in pixels.
constexpr float kTickLength = 30.0f;
constexpr double kGnssMarkerRadius = 10.0;
// A sample closer than this to the last drawn point (squared pixels) is skipped.
constexpr float kMinSegmentSquared = 16.0f;

// The extent of the visible tracks in x and y, in metres. z is not measured: the x-z view follows
// the centre and needs just followSize. `valid` stays false when there is nothing to show.
struct Bounds {
  bool valid = false;
  double minX = 0.0;
  double maxX = 0.0;
  double minY = 0.0;
  double maxY = 0.0;
  double followSize = 0.0;
};

Eigen::Vector3d toEigen(const quillmere::Vector3d& v) {
  return {v.x, v.y, v.z};
}

// The rotation of `q`, normalised; false for an all-zero quaternion.
bool rotationOf(const quillmere::Quaternion& q, Eigen::Matrix3d& rotation) {
  const Eigen::Vector4d wxyz(q.w, q.x, q.y, q.z);
  // An exact test, because a zero quaternion cannot be normalised. `rotation` is left unset then,
  // so callers must look at the result first.
  if (wxyz.isZero(0.0)) return false;
  rotation = util::quaternionToRotationMatrix(wxyz.normalized());
  return true;
}

// Metres of the window to pixels of the view; larger vertical values are drawn higher up.
struct Projection {
  float scale;
  float offsetX;
  float offsetY;
  int axis;  // 1: y, 2: z

  cv::Point2f operator()(const quillmere::Vector3d& p) const {
    const float vertical = static_cast<float>(axis == 1 ? p.y : p.z);
    // Image rows grow downwards, hence the minus sign for the vertical value.
    return {offsetX + static_cast<float>(p.x) * scale, offsetY - vertical * scale};
  }
};

void drawHeadingTick(cv::Mat& view,
                     const quillmere::Quaternion& orientation,
                     const cv::Scalar& color,
                     int axis,
                     int thickness,
                     const cv::Point2f& centre) {
  Eigen::Matrix3d rotation;
  if (!rotationOf(orientation, rotation)) return;
  // The third column is the pose's z axis after rotation. `axis` doubles as the component index, 1
  // for y and 2 for z. The tick shortens as the axis turns out of the view plane: an x component
  // of 0.6 spans 18 of the 30 pixels.
  const Eigen::Vector3d v = rotation.col(2);
  const cv::Point2f end(centre.x + kTickLength * static_cast<float>(v.x()),
                        centre.y - kTickLength * static_cast<float>(v[axis]));
  cv::line(view, toPoint(centre.x, centre.y), toPoint(end.x, end.y), color, thickness);
}

// The outline of a 15 x 30 pixel rectangle in the pose's own x-y plane; a circle for a pose
// without orientation.
void drawPoseMarker(cv::Mat& view,
                    const quillmere::Quaternion& orientation,
                    const cv::Scalar& color,
                    int axis,
                    const cv::Point2f& centre) {
  Eigen::Matrix3d rotation;
  if (!rotationOf(orientation, rotation)) {
    cv::circle(view, toPoint(centre.x, centre.y), static_cast<int>(kGnssMarkerRadius), color, 1);
    return;
  }
  // Corners are in pixels, not metres, so the marker keeps its size at any zoom and just
  // foreshortens with the rotation.
  const std::array<Eigen::Vector3d, 4> corners = {Eigen::Vector3d(7.5, 15, 0),
                                                  Eigen::Vector3d(7.5, -15, 0),
                                                  Eigen::Vector3d(-7.5, -15, 0),
                                                  Eigen::Vector3d(-7.5, 15, 0)};
  std::array<cv::Point, 4> pixels;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Eigen::Vector3d c = rotation * corners[i];
    pixels[i] =
        toPoint(centre.x + static_cast<float>(c.x()), centre.y - static_cast<float>(c[axis]));
  }
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // (i + 3) % 4 is the previous corner; for i = 0 it is corner 3, which closes the outline.
    cv::line(view, pixels[(i + 3) % 4], pixels[i], color, 1);
  }
}

// The one-sigma ellipse of the covariance of (x, component `axis`): semi-axes the square roots of
// the singular values, along the first singular vector. The block is symmetric, so these are its
// eigenvalues (by magnitude) and eigenvectors, in closed form.
void drawCovarianceEllipse(cv::Mat& view,
                           const quillmere::Matrix3& covariance,
                           int axis,
                           float scale,
                           const cv::Point2f& centre) {
  const double a = covariance[0][0];
  const double c = covariance[axis][axis];
  // Averaging the two off-diagonal elements makes the block exactly symmetric, as the closed form
  // requires.
  const double b = (covariance[0][axis] + covariance[axis][0]) / 2;
  const double mean = (a + c) / 2;
  // The eigenvalues are mean + radius and mean - radius. For variances 4 and 1 without covariance,
  // the mean is 2.5 and the radius 1.5, which gives back 4 and 1.
  const double radius = std::hypot((a - c) / 2, b);
  // Leaves before a NaN or infinity can reach the integer conversions; the negated comparison also
  // catches a NaN scale.
  if (!std::isfinite(mean + radius) || !(scale > 0.0f)) return;
  // The eigenvector of mean + radius lies at this angle, that of mean - radius across it.
  double angle = 0.5 * std::atan2(2 * b, a - c);
  double first = std::abs(mean + radius);
  double second = std::abs(mean - radius);
  // Happens just for a negative mean, so not for a proper covariance. The angle turns by a quarter
  // to stay with the larger axis.
  if (second > first) {
    std::swap(first, second);
    angle += CV_PI / 2;
  }
  const auto semiAxis = [scale](double value) {
    // The square root turns a variance into metres: 0.04 at 50 pixels per metre gives 0.2 m, or 10
    // pixels. The cap keeps the conversion to int in range.
    return static_cast<int>(std::min(std::sqrt(value) * scale, static_cast<double>(kFarPixel)));
  };
  // OpenCV takes degrees and turns clockwise on screen because rows grow downwards, so the angle
  // is converted and negated.
  cv::ellipse(view,
              toPoint(centre),
              cv::Size(semiAxis(first), semiAxis(second)),
              -angle * 180.0 / CV_PI,
              0.0,
              360.0,
              kBackground,
              1);
}

const cv::Scalar& pointColor(int kind) {
  // A kind outside the table is drawn black instead of indexing past its end.
  if (kind < 0 || kind >= static_cast<int>(kPointColors.size())) return kBlack;
  return kPointColors[static_cast<std::size_t>(kind)];
}

bool isShown(const PoseTrackStyles& styles, const PoseTracks& tracks, PoseHistory id) {
  // A missing track counts as not shown, but a missing style makes at() throw, so the id needs a
  // style entry.
  if (!styles.styles.at(id).visible) return false;
  const auto track = tracks.find(id);
  return track != tracks.end() && !track->second.empty();
}

void drawPoseHistoryView(const Bounds& bounds,
                         const PoseTrackStyles& styles,
                         const PoseTracks& tracks,
                         cv::Mat& view,
                         const quillmere::VioOutput* newest,
                         int axis,
                         bool follow,
                         bool wideLines) {
  const bool anyVisible = std::any_of(styles.styles.begin(),
                                      styles.styles.end(),
                                      [](const auto& entry) { return entry.second.visible; });
  if (!anyVisible) return;
  const int thickness = wideLines ? 2 : 1;
  const auto vertical = [axis](const quillmere::Vector3d& p) { return axis == 1 ? p.y : p.z; };

  // The newest sample of the first shown track, OUR and OUR_ENU first, is the centre.
  std::vector<PoseHistory> centreOrder = {PoseHistory::OUR, PoseHistory::OUR_ENU};
  // OUR and OUR_ENU may be listed twice by this, which does no harm because the search stops at
  // the first shown track.
  for (const auto& entry : tracks) centreOrder.push_back(entry.first);
  double centreX = 0.0;
  double centreY = 0.0;
  // Becomes the time of the centre sample, so that the markers of the other tracks are placed for
  // that same moment.
  double now = -1.0;
  for (PoseHistory id : centreOrder) {
    if (!isShown(styles, tracks, id)) continue;
    const quillmere::Pose& last = tracks.at(id).back();
    centreX = last.position.x;
    centreY = vertical(last.position);
    now = last.time;
    break;
  }

  double left = bounds.minX;
  double right = bounds.maxX;
  double bottom = bounds.minY;
  double top = bounds.maxY;
  // A square window around the centre replaces the overview's bounds; its size comes from the
  // overview, so both follow views share one scale in metres.
  if (follow) {
    left = centreX - bounds.followSize / 2;
    right = centreX + bounds.followSize / 2;
    bottom = centreY - bounds.followSize / 2;
    top = centreY + bounds.followSize / 2;
  }
  const double width = right - left;
  const double height = top - bottom;
  // Length of the scale bar, the smallest power of ten that is at least an eleventh of the larger
  // side: 10 m gives 1, 12 m gives 10 and 150 m gives 100.
  double step = 1.0;
  while (std::max(width, height) > 11.0 * step) step *= 10.0;

  const float innerColumns = static_cast<float>(view.cols) - 2 * kMargin;
  const float innerRows = static_cast<float>(view.rows) - 2 * kMargin;
  const float dx = static_cast<float>(width);
  const float dy = static_cast<float>(height);
  // One scale for both directions keeps shapes undistorted, and the smaller one makes both fit.
  // Inner 600 x 200 pixels for 30 x 20 m allow 20 and 10 pixels per metre, so 10 is used.
  const float scale = std::min(innerColumns / dx, innerRows / dy);
  // The offsets centre the window in the space left over. In that example 300 of the 600 columns
  // are free, so `left` lands 150 pixels inside the margin; `top` is placed the same way.
  const Projection project{
      scale,
      (innerColumns - dx * scale) / 2 - static_cast<float>(left) * scale + kMargin,
      (innerRows - dy * scale) / 2 + static_cast<float>(top) * scale + kMargin,
      axis};

  // Also false when alignment has hidden OUR in favour of a GNSS track; the pose trail, the newest
  // pose and the points are then left out with it.
  const bool ourVisible = styles.styles.at(PoseHistory::OUR).visible;
  if (ourVisible && newest != nullptr) {
    const std::vector<quillmere::Pose>& trail = newest->poseTrail;
    for (std::size_t i = 0; i < trail.size(); ++i) {
      const cv::Point2f at = project(trail[i].position);
      // The last pose has no successor, so it gets a tick but no segment.
      if (i + 1 < trail.size()) {
        cv::line(view, toPoint(at), toPoint(project(trail[i + 1].position)), kTrail, 1);
      }
      drawHeadingTick(view, trail[i].orientation, kBackground, axis, 1, at);
    }
  }

  // Lower ids are drawn last, so they end up on top.
  for (auto entry = tracks.rbegin(); entry != tracks.rend(); ++entry) {
    const PoseHistory id = entry->first;
    const std::vector<quillmere::Pose>& track = entry->second;
    if (track.empty() || !styles.styles.at(id).visible) continue;
    const cv::Scalar& color = styles.styles.at(id).color;
    cv::Point2f lastDrawn = project(track.front().position);
    for (std::size_t i = 1; i < track.size(); ++i) {
      const cv::Point2f next = project(track[i].position);
      const cv::Point2f gap = next - lastDrawn;
      // lastDrawn stays put on a skip, so small steps add up until they exceed 4 pixels and slow
      // motion is still drawn. A remainder shorter than that at the end of the track is left out.
      if (gap.dot(gap) <= kMinSegmentSquared) continue;
      cv::line(view, toPoint(lastDrawn), toPoint(next), color, thickness);
      lastDrawn = next;
    }
    // The marker of OUR comes from the newest output after this loop, on top of the tracks.
    if (id == PoseHistory::OUR) continue;
    // Chosen by time, not as the last sample, because tracks may end at different times.
    const quillmere::Pose& current = track[firstSampleAtOrAfter(track, now)];
    const cv::Point2f at = project(current.position);
    drawHeadingTick(view, current.orientation, color, axis, thickness, at);
    drawPoseMarker(view, current.orientation, color, axis, at);
    if (id == PoseHistory::OUR_ENU && newest != nullptr && newest->globalPose) {
      drawCovarianceEllipse(view, newest->globalPose->enuPositionCovariance, axis, scale, at);
    }
  }

  if (ourVisible && newest != nullptr && !tracks.at(PoseHistory::OUR).empty()) {
    const cv::Point2f at = project(newest->pose.position);
    drawCovarianceEllipse(view, newest->positionCovariance, axis, scale, at);
    drawHeadingTick(view, newest->pose.orientation, kWhite, axis, thickness, at);
    drawPoseMarker(view, newest->pose.orientation, kBlack, axis, at);
  }

  // The scale bar stands 40 pixels from the right edge, centred vertically, and is `step` metres
  // long at this view's scale.
  const int barColumn = view.cols - static_cast<int>(2 * kMargin);
  const float barRow = innerRows / 2 + kMargin;
  const float halfBar = static_cast<float>(step) * scale / 2;
  const cv::Point barTop = toPoint(static_cast<float>(barColumn), barRow - halfBar);
  const cv::Point barBottom = toPoint(static_cast<float>(barColumn), barRow + halfBar);
  cv::line(view, barTop, barBottom, kBlack, 1);
  for (const cv::Point& end : {barTop, barBottom}) {
    cv::line(view, end - cv::Point(10, 0), end + cv::Point(10, 0), kBlack, 1);
  }
  // A bar without a number stands for 1 m.
  if (step >= 10.0) {
    cv::putText(view,
                std::to_string(static_cast<long long>(step)),
                toPoint(static_cast<float>(barColumn), barRow),
                cv::FONT_HERSHEY_PLAIN,
                1.0,
                kBlack,
                1);
  }

  if (ourVisible && newest != nullptr) {
    for (const quillmere::OutputPoint& point : newest->points) {
      cv::circle(view, toPoint(project(point.position)), 2, pointColor(point.kind), 1);
    }
  }
}

// Bars of the bias estimates from row `baseRow`: positive values extend downwards.
void drawBiasBars(cv::Mat& target,
                  const OutputDiagnostics& diagnostics,
                  int baseRow,
                  int thickness) {
  struct Group {
    const quillmere::Vector3d& value;
    double offset;
    double pixelsPerUnit;
    cv::Scalar color;
  };
  // Each group subtracts its neutral value, 0 for the additive biases and 1 for the transform, so
  // that a bar shows the deviation. A transform of 1.002 gives 0.002 * 20000, a bar of 40 pixels.
  const Group groups[] = {
      {diagnostics.accelerometerAdditiveMean, 0.0, 1000.0, cv::Scalar(0, 0, 255, 0)},
      {diagnostics.accelerometerTransformMean, 1.0, 20000.0, cv::Scalar(0, 255, 0, 0)},
      {diagnostics.gyroscopeAdditiveMean, 0.0, 5000.0, cv::Scalar(255, 0, 0, 0)},
  };
  for (int k = 0; k < 3; ++k) {
    const Group& group = groups[k];
    const double values[] = {group.value.x, group.value.y, group.value.z};
    for (int j = 0; j < 3; ++j) {
      // Groups start 10 pixels apart and bars within one 3 pixels apart: the last bar of the
      // second group is at column 26.
      const int column = 10 + 10 * k + 3 * j;
      const float end = static_cast<float>(baseRow) +
                        static_cast<float>((values[j] - group.offset) * group.pixelsPerUnit);
      cv::line(target, {column, baseRow}, {column, toPixel(end)}, group.color, thickness);
    }
  }
}

Bounds boundsOf(const PoseTrackStyles& styles, const PoseTracks& tracks) {
  Bounds bounds;
  bool any = false;
  for (const auto& [id, style] : styles.styles) {
    // Hidden tracks do not widen the window, so hiding a distant track zooms the views in.
    if (!style.visible) continue;
    const auto track = tracks.find(id);
    if (track == tracks.end()) continue;
    for (const quillmere::Pose& pose : track->second) {
      // The first sample seeds the bounds; starting from zeros would pull the origin into each
      // window.
      if (!any) {
        bounds.minX = bounds.maxX = pose.position.x;
        bounds.minY = bounds.maxY = pose.position.y;
        any = true;
      }
      bounds.minX = std::min(bounds.minX, pose.position.x);
      bounds.maxX = std::max(bounds.maxX, pose.position.x);
      bounds.minY = std::min(bounds.minY, pose.position.y);
      bounds.maxY = std::max(bounds.maxY, pose.position.y);
    }
  }
  if (!any) return bounds;
  bounds.minX -= kBoundsMargin;
  bounds.maxX += kBoundsMargin;
  bounds.minY -= kBoundsMargin;
  bounds.maxY += kBoundsMargin;
  // A NaN in the first sample survives the minimum and maximum and fails these comparisons, so
  // such bounds are not drawn.
  bounds.valid = bounds.minX < bounds.maxX && bounds.minY < bounds.maxY;
  // An extent of 100 m gives a follow window of 5 m; one of 40 m would give 2 m and is raised to
  // 3.
  bounds.followSize = std::max(
      kMinFollowSize, std::max(bounds.maxX - bounds.minX, bounds.maxY - bounds.minY) / 20.0);
  return bounds;
}

// Aligns the reference tracks of the copy once OUR has moved or lasted long enough (or was
// aligned before): onto a GNSS track when this session's GNSS pose and one of the GNSS tracks are
// shown (OUR is then hidden for this drawing), else onto OUR.
void alignReferenceTracks(PoseTrackStyles& styles, PoseTracks& tracks) {
  const std::vector<quillmere::Pose>& ours = tracks.at(PoseHistory::OUR);
  // Reads the first and last sample, so OUR must not be empty; drawPoseHistory returns earlier in
  // that case. The distance is the straight line between the two, not the path travelled.
  const double moved = (toEigen(ours.back().position) - toEigen(ours.front().position)).norm();
  const double lasted = ours.back().time - ours.front().time;
  if (styles.alignmentDisabled ||
      !(moved > kAlignAfterDistance || lasted > kAlignAfterSeconds || styles.aligned)) {
    return;
  }
  TrackAlignment request;
  bool gnssMode = false;
  if (isShown(styles, tracks, PoseHistory::OUR_ENU)) {
    // RTK_GPS comes first and ends the search, so GPS becomes the anchor just when RTK_GPS is not
    // shown.
    for (PoseHistory id : {PoseHistory::RTK_GPS, PoseHistory::GPS}) {
      if (isShown(styles, tracks, id)) {
        request.anchor = id;
        gnssMode = true;
        styles.styles.at(PoseHistory::OUR).visible = false;
        break;
      }
    }
  }
  for (const auto& [id, style] : styles.styles) {
    // OUR_ENU stays where it is in this mode. OUR needs no test here, because hiding it above
    // already makes isShown false.
    if (gnssMode && id == PoseHistory::OUR_ENU) continue;
    if (isShown(styles, tracks, id)) request.others.push_back(id);
  }
  // Saved with the styles, so later drawings align again at once, even if OUR then spans less than
  // the thresholds. They have to, since each starts from unaligned copies.
  styles.aligned = true;
  if (!request.others.empty()) alignPoseTracks(tracks, request);
}

}  // namespace

void drawPoseHistory(cv::Mat& target,
                     const quillmere::VioOutput* newest,
                     PoseTrackStore& store,
                     bool wideLines) {
  PoseTrackStyles styles = store.getStyles();
  // Remembered before alignment can hide OUR, and put back at the end.
  const bool ourVisible = styles.styles[PoseHistory::OUR].visible;
  PoseTracks tracks = store.getTracks();
  // Without a sample of OUR the target is not even cleared, and the store's styles are not
  // written.
  if (tracks.at(PoseHistory::OUR).empty()) return;
  for (const auto& [id, track] : tracks) {
    if (!track.empty()) styles.styles[id].seen = true;
  }
  // operator[] adds an empty track for each style that lacks one, so that the styles and tracks
  // can be walked by the same ids.
  for (const auto& entry : styles.styles) tracks[entry.first];
  alignReferenceTracks(styles, tracks);

  const int rows = target.rows;
  const int columns = target.cols;
  target.setTo(kBackground);
  // With 600 rows the overview takes rows 0 to 299 and the follow views 400 to 599; no view covers
  // the strip between.
  const int followTop = (2 * rows) / 3;
  // These matrices share the target's pixels, so drawing into them lands in the target and is
  // clipped at the edge of each view.
  cv::Mat overview = target(cv::Rect(0, 0, columns, rows / 2));
  cv::Mat followXy = target(cv::Rect(0, followTop, columns / 2, rows - followTop));
  cv::Mat followXz = target(cv::Rect(columns / 2, followTop, columns / 2, rows - followTop));
  // Taken after alignment, from the tracks as they will be drawn.
  const Bounds bounds = boundsOf(styles, tracks);
  if (bounds.valid) {
    drawPoseHistoryView(bounds, styles, tracks, overview, newest, 1, false, wideLines);
    drawPoseHistoryView(bounds, styles, tracks, followXy, newest, 1, true, wideLines);
    drawPoseHistoryView(bounds, styles, tracks, followXz, newest, 2, true, wideLines);
  }
  cv::line(target, {columns / 2, followTop}, {columns / 2, rows}, kSeparator, 1);
  cv::line(target, {0, followTop}, {columns, followTop}, kSeparator, 1);
  const OutputDiagnostics* diagnostics = newest != nullptr ? diagnosticsOf(*newest) : nullptr;
  if (diagnostics != nullptr) {
    // Drawn after the views because the bars start at a third of the height, inside the overview,
    // which would otherwise paint over them.
    drawBiasBars(target, *diagnostics, (2 * rows) / 6, wideLines ? 2 : 1);
  }

  // Undoes the temporary hiding before the styles are saved; otherwise OUR would stay hidden in
  // later drawings.
  styles.styles.at(PoseHistory::OUR).visible = ourVisible;
  store.setStyles(styles);
}

}  // namespace api
