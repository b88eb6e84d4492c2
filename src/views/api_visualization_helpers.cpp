/*
 * Composes the camera pictures of one input into a single picture, records the rectangle of each
 * camera inside it, and passes video and pose drawing on to the drawing functions. The builders
 * also store the size and channel count of what they built as the template, and createRenderTarget
 * allocates from it, so some builder has to succeed first. The template and the scratch pictures
 * kept between calls share one mutex. The settings have a second one and are copied out before
 * drawing, so neither drawing nor a change of settings waits for a builder.
 */
#include "views/api_visualization_helpers.hpp"

#include "codegen/parameters.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization_data.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "views/pose_history_drawing.hpp"
#include "views/video_overlay.hpp"
#include "views/visualization.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace api {

namespace {

// Depth in metres times this is the 8-bit grey value: 0 to 4 m go black to white.
constexpr double kDepthToGrey = 63.75;
// The two tables below take their length from this; kGridSize has one entry more because it is
// indexed by the count itself, 0 included.
constexpr std::size_t kMaxGridFrames = 9;
// Columns and rows of the frame-set grid by frame count, and each frame's cell.
constexpr std::array<std::pair<int, int>, kMaxGridFrames + 1> kGridSize = {
    {{0, 0}, {1, 1}, {2, 1}, {2, 2}, {2, 2}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}}};
// Cells are (column, row), ordered so that the first n stay inside the grid for n frames. Five
// frames get a 3 x 2 grid, the fifth goes to column 2, row 0, and cell (2, 1) stays black.
constexpr std::array<std::pair<int, int>, kMaxGridFrames> kGridCell = {
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}};

// An 8-bit picture with `channels` channels; pictures of 1, 3 and 4 channels convert.
cv::Mat withChannels(const cv::Mat& picture, int channels) {
  // Here the result shares its pixels with `picture`, while a conversion returns new ones; a
  // caller that writes to the result or keeps it has to copy.
  if (picture.channels() == channels) return picture;
  // Indexed as [from][to] by the channel counts themselves, hence five entries per side; -1 marks
  // a pair without a conversion. It is built once, on the first call that needs it.
  static const std::array<std::array<int, 5>, 5> codes = [] {
    std::array<std::array<int, 5>, 5> table;
    for (auto& row : table) row.fill(-1);
    table[1][3] = cv::COLOR_GRAY2RGB;
    table[1][4] = cv::COLOR_GRAY2RGBA;
    table[3][4] = cv::COLOR_RGB2RGBA;
    table[4][3] = cv::COLOR_RGBA2RGB;
    return table;
  }();
  const int from = picture.channels();
  // The range tests come first because they guard the table lookup. Two channels pass them and are
  // then refused by the -1 entry.
  if (from < 1 || from > 4 || channels < 1 || channels > 4 || codes[from][channels] < 0) {
    throw std::invalid_argument("a visualization picture needs 1, 3 or 4 channels, not " +
                                std::to_string(from));
  }
  cv::Mat converted;
  cv::cvtColor(picture, converted, codes[from][channels]);
  return converted;
}

void convertDepth(const cv::Mat& depth, cv::Mat& grey, double depthScale) {
  // convertTo rounds and saturates, so anything beyond 4 m stays white instead of wrapping round
  // to dark. With a depthScale of 0.001, a raw value of 1000 is 1 m and becomes 63.75, stored as
  // 64.
  depth.convertTo(grey, CV_8U, depthScale * kDepthToGrey);
}

class VisualizationHelperImpl final : public VisualizationHelper {
 public:
  VisualizationHelperImpl(int width,
                          int height,
                          const odometry::Parameters& parameters,
                          const InternalSettings& settings)
      : parameters_(parameters), width_(width), height_(height), settings_(settings) {}

  std::unique_ptr<quillmere::Bitmap> createRenderTarget() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The size is empty until a builder has stored a template; a frame set without frames does not
    // store one.
    if (templateSize_.empty()) {
      throw std::runtime_error(
          "The VIDEO visualization render target must not be created before first output from "
          "VIO API.");
    }
    return util::Bitmap::createZeroed(
        templateSize_.width,
        templateSize_.height,
        templateChannels_ == 4 ? quillmere::ColorFormat::RGBA : quillmere::ColorFormat::RGB);
  }

  void drawVideo(const FrameVisualizationData& record, quillmere::Bitmap& target) override {
    // This is a reference to the target's own matrix, and copyTo reallocates that matrix when its
    // size or type differs from the record's picture.
    cv::Mat& matrix = renderTargetMatrix(target);
    record.image.copyTo(matrix);
    // settings() returns a copy, so one picture is drawn with one consistent set even if
    // setInternalSettings runs meanwhile.
    drawVideoOverlays(matrix, record, settings(), parameters_.tracker, parameters_.tracker);
  }

  std::unique_ptr<FrameVisualizationData> createFrameData(const cv::Mat& picture) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing template is kept; if this picture differs from it, the copy in drawVideo adapts
    // the target.
    if (templateSize_.empty()) setTemplate(picture.size(), 4);
    auto record = std::make_unique<FrameVisualizationData>();
    record->image = picture.clone();
    // The picture's own size: a helper made before the first frame does not know it.
    record->cameraRegions = {cv::Rect(cv::Point(), picture.size())};
    return record;
  }

  std::unique_ptr<FrameVisualizationData> createStereoFrameData(const cv::Mat& first,
                                                                const cv::Mat& second) override {
    // The lock is taken here and not in stereoFrameData, because createDepthFrameData calls that
    // function with the mutex already held and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return stereoFrameData(first, second);
  }

  std::unique_ptr<FrameVisualizationData> createFrameDataFromFrameSet(
      const tracker::FrameSet& frameSet) override {
    std::vector<tracker::Frame*> frames;
    if (frameSet.hasTrackedFrames()) {
      frameSet.getTrackedFrames(frames);
    } else {
      for (const std::unique_ptr<tracker::Frame>& frame : frameSet.frames) {
        frames.push_back(frame.get());
      }
    }
    // Checked before the count indexes kGridSize and the frame numbers index kGridCell.
    if (frames.size() > kMaxGridFrames) {
      throw std::out_of_range("a frame set of " + std::to_string(frames.size()) +
                              " frames cannot be shown; at most 9 can");
    }
    auto record = std::make_unique<FrameVisualizationData>();
    // Without frames the record has no picture and no regions, and the template stays as it was.
    if (frames.empty()) return record;

    std::vector<const util::Bitmap*> pictures;
    cv::Size cell(0, 0);
    for (const tracker::Frame* frame : frames) {
      // A depth bitmap stands in for a missing picture. It then sets the size of its cell, but is
      // drawn below only if it is 8-bit.
      const util::Bitmap* picture = frame->bitmap ? frame->bitmap.get() : frame->depthBitmap.get();
      if (picture != nullptr && picture->isEmpty()) picture = nullptr;
      pictures.push_back(picture);
      // A frame without a usable picture still takes part in the cell size, through the size it
      // reports itself.
      const int width = picture != nullptr ? picture->getWidth() : frame->getFrameWidth();
      const int height = picture != nullptr ? picture->getHeight() : frame->getFrameHeight();
      cell.width = std::max(cell.width, width);
      cell.height = std::max(cell.height, height);
    }
    // Five frames of 640 x 480 give 3 columns and 2 rows, an image of 1920 x 960. Starting from
    // zeros leaves unused and skipped cells black.
    const auto [columns, rows] = kGridSize[frames.size()];
    record->image = cv::Mat::zeros(rows * cell.height, columns * cell.width, CV_8UC3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const cv::Rect area(kGridCell[i].first * cell.width,
                          kGridCell[i].second * cell.height,
                          cell.width,
                          cell.height);
      // Added before the checks that may skip the picture, so that region i belongs to frame i
      // even when its cell stays black.
      record->cameraRegions.push_back(area);
      if (pictures[i] == nullptr) continue;
      const cv::Mat& picture = pictures[i]->asMat();
      // Only 8-bit pictures of the cell's size are shown; a depth image is not an image to see.
      if (picture.size() != cell || picture.depth() != CV_8U) continue;
      // The area has the size and type of the copied picture, so copyTo writes into the record's
      // image. With a mismatch it would reallocate the temporary header and leave the image
      // unchanged.
      withChannels(picture, 3).copyTo(record->image(area));
    }
    // Everything above works on local data, so the lock is needed just for the template.
    std::lock_guard<std::mutex> lock(mutex_);
    setTemplate(record->image.size(), 3);
    return record;
  }

  std::unique_ptr<FrameVisualizationData> createDepthFrameData(const cv::Mat& colour,
                                                               const cv::Mat& depth,
                                                               bool aligned,
                                                               double depthScale) override {
    // The frame inputs build a depth record only in the stereo configuration.
    QUILLMERE_CHECK(parameters_.tracker.useStereo);
    std::lock_guard<std::mutex> lock(mutex_);
    cv::Mat colourPicture = colour;
    // The depth then covers the whole panel, so it needs neither padding nor clearing.
    if (aligned && colour.size() == depth.size() && !colour.empty()) {
      convertDepth(depth, depthGrey_, depthScale);
    } else {
      // Joining needs equal sizes, so both pictures go to the top left of a common black panel:
      // colour 640 x 480 with depth 512 x 512 gives two panels of 640 x 512.
      const cv::Size padded(std::max(colour.cols, depth.cols), std::max(colour.rows, depth.rows));
      depthGrey_.create(padded, CV_8UC1);
      // create keeps the old memory when size and type are unchanged, so without this the previous
      // frame would show through in the padding.
      depthGrey_.setTo(0);
      convertDepth(depth, depthConverted_, depthScale);
      depthConverted_.copyTo(depthGrey_(cv::Rect(cv::Point(), depth.size())));
      paddedColour_.create(padded, colour.empty() ? CV_8UC3 : colour.type());
      paddedColour_.setTo(cv::Scalar::all(0));
      colour.copyTo(paddedColour_(cv::Rect(cv::Point(), colour.size())));
      colourPicture = paddedColour_;
    }
    // The joined pictures must have one type, so the grey depth and the colour picture are both
    // brought to four channels.
    cv::cvtColor(depthGrey_, depthAlpha_, cv::COLOR_GRAY2RGBA);
    std::unique_ptr<FrameVisualizationData> record =
        stereoFrameData(withChannels(colourPicture, 4), depthAlpha_);
    // Region 1 belongs to the second picture, here the depth, for each of the four rotations.
    if (aligned) record->cameraRegions[1] = cv::Rect();
    return record;
  }

  std::unique_ptr<FrameVisualizationData> createFeatureFrameData(const cv::Mat& depth,
                                                                 bool aligned,
                                                                 const cv::Mat& first,
                                                                 const cv::Mat& second,
                                                                 double depthScale) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const cv::Size size(width_, height_);
    // Made once, as the helper's size is constant; a record gets a clone or a joined copy of it.
    if (blankPanel_.empty()) blankPanel_ = cv::Mat::zeros(size, CV_8UC3);
    if (!depth.empty()) updateFeatureDepth(depth, aligned, depthScale);

    auto record = std::make_unique<FrameVisualizationData>();
    const cv::Rect firstRegion(0, 0, width_, height_);
    if (!parameters_.tracker.useStereo || depth.empty()) {
      // Both choices give the record its own pixels: the depth picture has one channel, so
      // withChannels has to convert it into a new matrix.
      record->image = depth.empty() ? blankPanel_.clone() : withChannels(depthGrey_, 3);
      record->cameraRegions = {firstRegion};
      setTemplate(blankPanel_.size(), 3);
      return record;
    }
    const cv::Mat depthColour = withChannels(depthGrey_, 3);
    record->cameraRegions = {firstRegion, cv::Rect(width_, 0, width_, height_)};
    // With SLAM the image is two panels by two, the input's pictures above and the depth with a
    // blank panel below: 1280 x 960 for panels of 640 x 480.
    if (parameters_.slam.useSlam) {
      cv::hconcat(depthColour, blankPanel_, bottomRow_);
      record->cameraRegions.emplace_back(0, height_, width_, height_);
      record->cameraRegions.emplace_back(width_, height_, width_, height_);
      // Black until an input brings both pictures. The row is kept between calls, so an input
      // lacking either one shows the last pair again.
      if (topRow_.empty()) topRow_ = cv::Mat::zeros(height_, 2 * width_, CV_8UC3);
      if (!first.empty() && !second.empty()) {
        cv::hconcat(panelOf(first), panelOf(second), topRow_);
      }
      cv::vconcat(topRow_, bottomRow_, record->image);
    } else {
      cv::hconcat(depthColour, blankPanel_, record->image);
    }
    if (templateSize_.empty()) setTemplate(record->image.size(), 3);
    return record;
  }

  void drawPoses(cv::Mat& target,
                 const quillmere::VioOutput* newest,
                 PoseTrackStore& store) override {
    drawPoseHistory(target, newest, store, settings().wideLines);
  }

  void setInternalSettings(const InternalSettings& settings) override {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    settings_ = settings;
  }

 private:
  InternalSettings settings() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return settings_;
  }

  // Under mutex_.
  void setTemplate(const cv::Size& size, int channels) {
    templateSize_ = size;
    templateChannels_ = channels;
  }

  // Under mutex_: the two pictures joined as `rot` (taken modulo 4) says.
  std::unique_ptr<FrameVisualizationData> stereoFrameData(const cv::Mat& first,
                                                          const cv::Mat& second) {
    // The remainder of a negative number is negative in C++, hence the second step: -1 gives -1,
    // then 3, and 5 gives 1.
    const int rotation = ((parameters_.odometry.rot % 4) + 4) % 4;
    auto record = std::make_unique<FrameVisualizationData>();
    // Joined straight into the record's own picture: one copy of each camera's pixels.
    cv::Mat& combined = record->image;
    switch (rotation) {
      case 0:
        cv::hconcat(first, second, combined);
        break;
      case 1:
        cv::vconcat(second, first, combined);
        break;
      case 2:
        cv::hconcat(second, first, combined);
        break;
      default:
        cv::vconcat(first, second, combined);
        break;
    }
    setTemplate(combined.size(), combined.channels());
    // Regions of the pictures' own size, as in createFrameData.
    const int width = first.cols;
    // The second picture is taken to have this size too, which hconcat and vconcat check just
    // along the joined edge.
    const int height = first.rows;
    const cv::Rect origin(0, 0, width, height);
    const cv::Rect right(width, 0, width, height);
    const cv::Rect below(0, height, width, height);
    // Has to mirror the switch above. For rotation 1 and pictures of 640 x 480, the second is
    // stacked on the first, so the first region starts at (0, 480) and the second at (0, 0).
    const std::array<std::pair<cv::Rect, cv::Rect>, 4> regions = {
        {{origin, right}, {below, origin}, {right, origin}, {origin, below}}};
    record->cameraRegions = {regions[static_cast<std::size_t>(rotation)].first,
                             regions[static_cast<std::size_t>(rotation)].second};
    return record;
  }

  // Under mutex_: the 8-bit depth picture of a feature input, cropped to the helper's size.
  void updateFeatureDepth(const cv::Mat& depth, bool aligned, double depthScale) {
    const cv::Size size(width_, height_);
    if (aligned && depth.size() == size) {
      convertDepth(depth, depthGrey_, depthScale);
      return;
    }
    // The size is examined once per helper, on the first depth image that gets here, so the note
    // cannot repeat with each frame.
    if (!depthCropChecked_) {
      depthCropChecked_ = true;
      if (depth.cols > width_ || depth.rows > height_) {
        util::warn("NOTE: depth image is cropped in visualization\n");
      }
    }
    depthGrey_.create(size, CV_8UC1);
    depthGrey_.setTo(0);
    // A 640 x 400 depth image in a helper of 512 x 480 leaves an overlap of 512 x 400; the lowest
    // 80 rows stay black.
    const cv::Rect overlap = cv::Rect(cv::Point(), depth.size()) & cv::Rect(cv::Point(), size);
    // Converted into a separate picture first, because convertTo would give depthGrey_ the size of
    // the overlap.
    convertDepth(depth(overlap), depthConverted_, depthScale);
    depthConverted_.copyTo(depthGrey_(overlap));
  }

  // A colour picture as one 3-channel panel of the helper's size.
  cv::Mat panelOf(const cv::Mat& picture) const {
    cv::Mat panel = withChannels(picture, 3);
    if (panel.size() != cv::Size(width_, height_)) {
      // The sizes differ here, so resize allocates new pixels and the caller's picture stays
      // untouched even if `panel` shared it. The aspect ratio is not kept.
      cv::resize(panel, panel, cv::Size(width_, height_));
    }
    return panel;
  }

  const odometry::Parameters& parameters_;
  const int width_;
  const int height_;

  // Guards the scratch pictures and the template; the builders hold it throughout.
  std::mutex mutex_;
  cv::Size templateSize_;
  int templateChannels_ = 0;
  // The pictures from here to bottomRow_ are kept as members so that frames of constant size reuse
  // their memory. Their contents are overwritten by later builds, so a record must not share
  // pixels with them.
  cv::Mat depthGrey_;
  cv::Mat depthConverted_;
  cv::Mat depthAlpha_;
  cv::Mat paddedColour_;
  cv::Mat blankPanel_;
  cv::Mat topRow_;
  cv::Mat bottomRow_;
  bool depthCropChecked_ = false;

  std::mutex settingsMutex_;
  InternalSettings settings_;
};

}  // namespace

std::unique_ptr<VisualizationHelper> createVisualizationHelper(
    int width,
    int height,
    const odometry::Parameters& parameters,
    const InternalSettings& settings) {
  return std::make_unique<VisualizationHelperImpl>(width, height, parameters, settings);
}

}  // namespace api
