/*
 * Turns features that were tracked elsewhere into images that answer detect and track calls from
 * lookup tables instead of pixels. A first-camera image keeps two tables, pixel to track id and
 * track id to pixels: a point is followed by finding its id in the previous image, then that id's
 * pixel in the new one. A second-camera image reads the same tables for the other view, or moves
 * the points by the first image's depth. On a first-camera image, track has to run before detect,
 * which hands out the ids that track left over. The images of one factory share one context.
 */
#include "tracker/pretracked_image_factory.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/depth_image_input.hpp"
#include "tracker/depth_reprojection.hpp"
#include "tracker/feature.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/pretracked_features.hpp"
#include "tracker/rgbd_depth_frame_maker.hpp"
#include "tracker/seeded_shuffle.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <opencv2/core/mat.hpp>

#include <array>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace tracker {
namespace {

using Status = Feature::Status;

// What every image of one factory shares, made by its first call: the depth pools, the camera
// transforms and the blank picture of images without pixels.
struct PretrackedImageContext {
  // The blank picture takes its size from the first call's frame; cv::Mat wants rows before
  // columns, hence height first.
  PretrackedImageContext(const TrackerSettings& parameters,
                         const std::vector<Eigen::Matrix4d>& cameraTransforms,
                         int width,
                         int height)
      : maker(parameters, cameraTransforms),
        transforms(cameraTransforms),
        blank(height, width, CV_8UC1, cv::Scalar(0)),
        blankBitmap(util::Bitmap::fromOpenCV(blank)) {}

  RgbdDepthFrameMaker maker;
  std::vector<Eigen::Matrix4d> transforms;
  cv::Mat blank;
  // Made from blank, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::unique_ptr<util::Bitmap> blankBitmap;
};

// A pixel compared exactly: +0 and -0 are one key, a NaN matches nothing.
struct PixelKey {
  // A lookup succeeds only if the caller hands back the very floats that detect or track gave out.
  // A point at 10.5 that was rounded or refined to 10.5001 in between is a miss and loses its id.
  float x;
  float y;
  bool operator==(const PixelKey& other) const { return x == other.x && y == other.y; }
};

struct PixelKeyHash {
  // Equal keys must hash alike, also for +0 and -0, which std::hash<float> guarantees; hashing the
  // raw bytes would break that. The shifts make the mix depend on the order of x and y, so that
  // mirrored pixels do not collide systematically.
  std::size_t operator()(const PixelKey& key) const {
    std::size_t hash = std::hash<float>()(key.x);
    hash ^= std::hash<float>()(key.y) + 0x9e3779b9 + (hash << 6) + (hash >> 2);
    return hash;
  }
};

// Track id by pixel, and the pixels of views 0 and 1 by track id.
using PixelTable = absl::flat_hash_map<PixelKey, std::int32_t, PixelKeyHash>;
using FeatureTable = absl::flat_hash_map<std::int32_t, std::array<cv::Point2f, 2>>;

// Common part of the pretracked images. The grey picture is optional: hasBitmap and getBitmap tell
// the truth about it, while getRawBitmap and getGrayMat put the shared blank picture in its place.
// Width and height come from the context, not from the grey bitmap.
class PretrackedImage : public DepthFrameImage {
 public:
  bool hasBitmap() const override { return grey_ != nullptr; }
  bool isPretracked() const override { return true; }
  bool isPlainImage() const override { return false; }
  // Features are not pictures: no duplicate-frame detection.
  bool differsFrom(const Image& /*other*/) override { return true; }
  // The blank bitmap belongs to the context, so writing through this pointer on an image without
  // pixels would change what the factory's other blank images show.
  util::Bitmap* getRawBitmap() const override {
    return grey_ ? grey_.get() : context_->blankBitmap.get();
  }
  std::shared_ptr<util::Bitmap> getBitmap() const override { return grey_; }
  // No pyramid, detector or disparity to draw.
  void visualize(cv::Mat& /*output*/, int /*kind*/) override {}
  const cv::Mat& getGrayMat() const override {
    return greyMat_.empty() ? context_->blank : greyMat_;
  }

 protected:
  // `grey` may be null.
  PretrackedImage(const std::shared_ptr<const PretrackedImageContext>& context,
                  std::shared_ptr<DepthFrame> depthFrame,
                  std::shared_ptr<util::Bitmap> grey)
      : DepthFrameImage(context->blank.cols,
                        context->blank.rows,
                        0,
                        std::move(depthFrame),
                        std::shared_ptr<const RgbdDepthFrameMaker>(context, &context->maker)),
        context_(context),
        grey_(std::move(grey)) {
    // Without a grey bitmap the matrix stays empty, which is what getGrayMat tests for.
    if (grey_) greyMat_ = grey_->asMat();
  }

 private:
  // Keeps the blank picture and the depth frame maker alive even after the factory is gone. The
  // base class receives a pointer to the maker that shares this same ownership.
  std::shared_ptr<const PretrackedImageContext> context_;
  std::shared_ptr<util::Bitmap> grey_;
  // A header over grey_'s pixels.
  cv::Mat greyMat_;
};

// First-camera image of one moment. Every id starts as untracked; track strikes out those it
// continues, and detect offers the rest as new corners. The tables do not change after
// construction, so the next moment's image and the stereo partner can read them.
class PretrackedFeatureImage final : public PretrackedImage {
 public:
  PretrackedFeatureImage(const std::shared_ptr<const PretrackedImageContext>& context,
                         std::shared_ptr<DepthFrame> depthFrame,
                         std::shared_ptr<util::Bitmap> grey,
                         const std::vector<Feature>& features,
                         int rngSeed)
      : PretrackedImage(context, std::move(depthFrame), std::move(grey)),
        random_(static_cast<std::mt19937::result_type>(rngSeed)) {
    // Filled through non-const pointers, then stored as pointers to const.
    auto pixelTable = std::make_shared<PixelTable>();
    auto featureTable = std::make_shared<FeatureTable>();
    // Later entries win. If ids 7 and 9 both lie at (10, 20), that pixel leads to 9, though both
    // ids are in the feature table. If one id comes twice, its last pixels count, and both
    // first-view pixels lead to it.
    for (const Feature& feature : features) {
      untracked_.insert(feature.id);
      (*featureTable)[feature.id] = {cv::Point2f(feature.pixels[0][0], feature.pixels[0][1]),
                                     cv::Point2f(feature.pixels[1][0], feature.pixels[1][1])};
      (*pixelTable)[{feature.pixels[0][0], feature.pixels[0][1]}] = feature.id;
    }
    pixelTable_ = std::move(pixelTable);
    featureTable_ = std::move(featureTable);
  }

  // The ids not continued yet, shuffled; `existing` and the radius play no part.
  void detect(const std::vector<cv::Point2f>& /*existing*/,
              int /*maskRadius*/,
              std::vector<cv::Point2f>& corners,
              api::FrameVisualizationData* /*debug*/) override {
    corners.clear();
    // The lookup cannot fail: the constructor enters each untracked id in the feature table too.
    // The set is not emptied, so calling detect again offers the same corners.
    for (const std::int32_t id : untracked_) corners.push_back(featureTable_->at(id)[0]);
    seededShuffle(corners, random_);
  }

  // Continues each previous pixel's id of `previous` (FLOW for every point when `previous` is of
  // another kind).
  void track(const Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Status>& status,
             bool /*useInitialFlow*/,
             int /*maxIterations*/) override {
    // A null result is allowed here, unlike in the depth image: the points then just stay in
    // place.
    const auto* before = dynamic_cast<const PretrackedFeatureImage*>(&previous);
    // Clearing discards any initial guess in nextPoints, and means that it must not be the same
    // vector as previousPoints.
    nextPoints.clear();
    status.clear();
    for (const cv::Point2f& point : previousPoints) {
      // The default for a point that cannot be followed. One entry is pushed per previous point in
      // any case, which keeps both outputs index-aligned with the input.
      cv::Point2f result = point;
      Status found = Status::FLOW;
      if (before != nullptr) {
        // Two lookups in two images: the previous one gives the id, this one the new place. If id
        // 7 was at (10, 20) and is now at (12, 21), the point (10, 20) becomes (12, 21) and
        // TRACKED. If 7 is gone from this image, the point stays at (10, 20) with FLOW.
        const auto id = before->pixelTable_->find(PixelKey{point.x, point.y});
        if (id != before->pixelTable_->end()) {
          const auto feature = featureTable_->find(id->second);
          if (feature != featureTable_->end()) {
            result = feature->second[0];
            found = Status::TRACKED;
            // Without this, detect would offer the continued feature a second time as a new
            // corner. Erasing an id that is already gone does nothing.
            untracked_.erase(id->second);
          }
        }
      }
      nextPoints.push_back(result);
      status.push_back(found);
    }
  }

  const std::shared_ptr<const PixelTable>& pixelTable() const { return pixelTable_; }
  const std::shared_ptr<const FeatureTable>& featureTable() const { return featureTable_; }

 private:
  // Ordered by id, so the shuffle starts from the same sequence whatever the order of the incoming
  // features; the iteration order of a flat_hash_map would not be reproducible.
  absl::btree_set<std::int32_t> untracked_;
  std::shared_ptr<const PixelTable> pixelTable_;
  std::shared_ptr<const FeatureTable> featureTable_;
  std::mt19937 random_;
};

// The image of a second camera: followed from the first camera, never detected in.
class PretrackedSecondaryImage : public PretrackedImage {
 public:
  void detect(const std::vector<cv::Point2f>& /*existing*/,
              int /*maskRadius*/,
              std::vector<cv::Point2f>& /*corners*/,
              api::FrameVisualizationData* /*debug*/) override {
    // A call here is a programming error rather than a picture without corners, so it fails a
    // check instead of returning an empty list.
    util::checkFailed(__FILE__, __LINE__);
  }

 protected:
  using PretrackedImage::PretrackedImage;
};

// Second view of a stereo pair. It holds the first image's tables by shared pointer and not the
// image itself, so it does not depend on how long that image lives.
class PretrackedStereoImage final : public PretrackedSecondaryImage {
 public:
  PretrackedStereoImage(const std::shared_ptr<const PretrackedImageContext>& context,
                        std::shared_ptr<DepthFrame> depthFrame,
                        std::shared_ptr<util::Bitmap> grey,
                        const PretrackedFeatureImage& first)
      : PretrackedSecondaryImage(context, std::move(depthFrame), std::move(grey)),
        pixelTable_(first.pixelTable()),
        featureTable_(first.featureTable()) {}

  // The second pixel of the feature at each first-camera pixel of this frame; `previous` plays
  // no part.
  void track(const Image& /*previous*/,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Status>& status,
             bool /*useInitialFlow*/,
             int /*maxIterations*/) override {
    nextPoints.clear();
    status.clear();
    for (const cv::Point2f& point : previousPoints) {
      const auto id = pixelTable_->find(PixelKey{point.x, point.y});
      if (id == pixelTable_->end()) {
        nextPoints.push_back(point);
        status.push_back(Status::FLOW);
      } else {
        // The id is sure to be present, since one loop filled both tables. Entry 1 is the
        // feature's pixel in the second view.
        nextPoints.push_back(featureTable_->at(id->second)[1]);
        status.push_back(Status::TRACKED);
      }
    }
  }

 private:
  std::shared_ptr<const PixelTable> pixelTable_;
  std::shared_ptr<const FeatureTable> featureTable_;
};

// Second image of a colour and depth pair. It has no tables: where a point lands is computed from
// the depth frame of the first image.
class PretrackedDepthImage final : public PretrackedSecondaryImage {
 public:
  PretrackedDepthImage(const std::shared_ptr<const PretrackedImageContext>& context,
                       std::shared_ptr<DepthFrame> depthFrame,
                       std::shared_ptr<util::Bitmap> grey)
      : PretrackedSecondaryImage(context, std::move(depthFrame), std::move(grey)) {}

  // `previous` is the first image of the same frame, whose depth moves the points into the depth
  // camera; without a depth picture every point stays where it is (FLOW).
  void track(const Image& previous,
             const std::vector<cv::Point2f>& previousPoints,
             std::vector<cv::Point2f>& nextPoints,
             std::vector<Status>& status,
             bool /*useInitialFlow*/,
             int /*maxIterations*/) override {
    const auto* source = dynamic_cast<const DepthFrameImage*>(&previous);
    // The depth that moves the points comes from the other image, so one without a depth frame
    // cannot be used at all.
    QUILLMERE_CHECK(source != nullptr);
    trackByDepthReprojection(*source, previousPoints, nextPoints, status);
  }
};

// Each public call runs prepare first, because the helpers below it dereference the context. Depth
// frames use the transforms stored by the first call, while grey conversion gets those of the
// current frame.
class PretrackedImageFactoryImpl final : public PretrackedImageFactory {
 public:
  explicit PretrackedImageFactoryImpl(const TrackerSettings& parameters)
      : parameters_(parameters), processor_(ImageProcessor::create(parameters)) {}

  std::unique_ptr<Image> makeMonoImage(const PretrackedFeatures& frame,
                                       const std::shared_ptr<const Camera>& camera) override {
    prepare(frame);
    // No depth picture is passed, so the camera stands in as its own depth camera.
    return makeFeatureImage(frame.features, camera, camera, true, 0.0, nullptr, nullptr);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeStereoImages(
      const PretrackedFeatures& frame,
      const std::shared_ptr<const Camera>& camera0,
      const std::shared_ptr<const Camera>& camera1,
      const util::Bitmap* color0,
      const util::Bitmap* color1) override {
    prepare(frame);
    const std::vector<Feature>& features = frame.features;
    const std::vector<Eigen::Matrix4d>& transforms = frame.transforms;
    const auto [grey0, greyCamera0] = grey(color0, camera0, 0, transforms);
    const auto [grey1, greyCamera1] = grey(color1, camera1, 1, transforms);
    // The conversion can return a camera of its own for the grey picture, which then replaces the
    // caller's. Without a colour bitmap it is null and the caller's camera stays.
    const std::shared_ptr<const Camera>& first = greyCamera0 ? greyCamera0 : camera0;
    const std::shared_ptr<const Camera>& second = greyCamera1 ? greyCamera1 : camera1;
    std::unique_ptr<PretrackedFeatureImage> image0 =
        makeFeatureImage(features, first, first, true, 0.0, nullptr, grey0);
    // Has to be built before image0 is moved into the result, since it takes its tables from
    // there.
    auto image1 = std::make_unique<PretrackedStereoImage>(
        context_, depthFrame(second, second, true, 1.0), grey1, *image0);
    return {std::move(image0), std::move(image1)};
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeImagesWithDepth(
      const PretrackedFeatures& frame,
      const std::shared_ptr<const Camera>& camera,
      const DepthImageInput& depth) override {
    prepare(frame);
    return makeDepthPair(frame.features, camera, depth, nullptr, nullptr);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeImagesWithDepthAndBitmaps(
      const PretrackedFeatures& frame,
      const std::shared_ptr<const Camera>& camera,
      const DepthImageInput& depth,
      const util::Bitmap& color0,
      const util::Bitmap* color1) override {
    prepare(frame);
    // Only the bitmaps of the two conversions are used; the pair is described by the caller's
    // camera and the depth camera. A null color1 leaves the second image blank.
    std::shared_ptr<util::Bitmap> grey0 = grey(&color0, camera, 0, frame.transforms).first;
    std::shared_ptr<util::Bitmap> grey1 = grey(color1, depth.camera, 1, frame.transforms).first;
    return makeDepthPair(frame.features, camera, depth, std::move(grey0), std::move(grey1));
  }

 private:
  using Grey = std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>>;

  // Every call needs a transform; the first call fixes the shared context.
  void prepare(const PretrackedFeatures& frame) {
    // Called for its range check alone: an empty list throws std::out_of_range, before a context
    // could be made from it.
    frame.transforms.at(0);
    // Size and transforms are fixed here; later frames with other values do not change them.
    if (!context_) {
      context_ = std::make_shared<PretrackedImageContext>(
          parameters_, frame.transforms, frame.width, frame.height);
    }
  }

  // The grey form of `color` and the camera that describes it; nulls without a colour bitmap.
  Grey grey(const util::Bitmap* color,
            const std::shared_ptr<const Camera>& camera,
            int index,
            const std::vector<Eigen::Matrix4d>& transforms) {
    // Callers take the null bitmap as no picture and the null camera as a sign to keep their own.
    if (color == nullptr) return {};
    return processor_->convertChannels(*color, camera, index, transforms);
  }

  // A depth frame for an image of the context's size seen by `camera`, depth from `depthCamera`.
  std::shared_ptr<DepthFrame> depthFrame(const std::shared_ptr<const Camera>& camera,
                                         const std::shared_ptr<const Camera>& depthCamera,
                                         bool aligned,
                                         double depthScale) {
    const std::vector<Eigen::Matrix4d>& transforms = context_->transforms;
    std::shared_ptr<DepthFrame> frame = context_->maker.nextDepthFrame();
    // The transform pointers lead into the context's copy and not the caller's vector, so they
    // stay valid after the call. With a single transform the second pointer is null, and a null
    // depthCamera means that the image's own camera serves for both.
    frame->setup(context_->blank.cols,
                 context_->blank.rows,
                 aligned,
                 camera,
                 depthCamera ? depthCamera : camera,
                 &transforms.at(0),
                 transforms.size() >= 2 ? &transforms[1] : nullptr,
                 depthScale);
    return frame;
  }

  std::unique_ptr<PretrackedFeatureImage> makeFeatureImage(
      const std::vector<Feature>& features,
      const std::shared_ptr<const Camera>& camera,
      const std::shared_ptr<const Camera>& depthCamera,
      bool aligned,
      double depthScale,
      const util::Bitmap* depth,
      std::shared_ptr<util::Bitmap> greyBitmap) {
    std::shared_ptr<DepthFrame> frame = depthFrame(camera, depthCamera, aligned, depthScale);
    // Follows depthFrame, which has already run setup on the frame. With a null depth the frame
    // stays without a depth picture, as in mono and stereo images.
    if (depth != nullptr) frame->setDepthBitmap(context_->maker.copyDepthImage(*depth), nullptr);
    // Each image starts its generator from the same seed, so its corner order does not depend on
    // how many images were made before it.
    return std::make_unique<PretrackedFeatureImage>(
        context_, std::move(frame), std::move(greyBitmap), features, parameters_.odometry.rngSeed);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeDepthPair(
      const std::vector<Feature>& features,
      const std::shared_ptr<const Camera>& camera,
      const DepthImageInput& depth,
      std::shared_ptr<util::Bitmap> grey0,
      std::shared_ptr<util::Bitmap> grey1) {
    // The depth picture goes to the first image, because the second one's track reads it from
    // there. The second image's own frame gets none.
    std::unique_ptr<Image> image0 = makeFeatureImage(
        features, camera, depth.camera, depth.aligned, depth.scale, &depth.image, std::move(grey0));
    auto image1 = std::make_unique<PretrackedDepthImage>(
        context_, depthFrame(depth.camera, nullptr, true, 1.0), std::move(grey1));
    return {std::move(image0), std::move(image1)};
  }

  // A copy, needed past construction: the context is made from it at the first call, and each
  // feature image takes its seed from it.
  const TrackerSettings parameters_;
  std::unique_ptr<ImageProcessor> processor_;
  // Shared with the images; null until the first call.
  std::shared_ptr<PretrackedImageContext> context_;
};

}  // namespace

// Each factory has its own context, so frames of another size or with other camera transforms need
// a new factory.
std::unique_ptr<PretrackedImageFactory> PretrackedImageFactory::create(
    const TrackerSettings& parameters) {
  return std::make_unique<PretrackedImageFactoryImpl>(parameters);
}

}  // namespace tracker
