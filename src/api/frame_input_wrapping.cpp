/*
 * Turns each public image, feature or depth input into a FrameInput and hands it to addFrameInput.
 * Every method follows the same path: it builds a local WrappedFrame with the road, name, size and
 * format, chains calls that attach images, depth and features, then passes on the result. The
 * WrappedFrame owns the bitmaps while the FrameInput only points at them, so both last exactly as
 * long as the method's call. A buffer that cannot be wrapped throws during the chain, before
 * addFrameInput is reached.
 */
#include "api/frame_input_wrapping.hpp"

#include "api/frame_input.hpp"

#include <memory>
#include <type_traits>

namespace api {

namespace {

using quillmere::ColorFormat;
using BitmapPointer = std::unique_ptr<util::Bitmap>;

// Whether an input must have an image, or may pass a null pointer for none.
enum class Need { REQUIRED, OPTIONAL };

// A frame input with the bitmaps it borrows, each over a caller's buffer for the call. Images
// are wrapped in the frame's size and colour format and named after the input.
class WrappedFrame {
 public:
  // Size, colour format and name have to be set before any image is attached, because wrap and
  // depth read them from input_. Fields not set here keep the FrameInput defaults: null images and
  // features, a count of 0 and a depth scale of 1.0.
  WrappedFrame(FrameRoad road,
               const char* name,
               int width,
               int height,
               ColorFormat colorFormat,
               int frameNumber,
               double time) {
    input_.road = road;
    input_.name = name;
    input_.width = width;
    input_.height = height;
    input_.colorFormat = colorFormat;
    input_.frameNumber = frameNumber;
    input_.time = time;
  }

  // Stores the bitmap in first_ and its borrowed pointer in input_. `which` only names the image
  // in error messages, such as "left" or "camera". Returns the frame itself so that calls can be
  // chained.
  WrappedFrame& first(const std::uint8_t* data, const char* which, Need need) {
    input_.first = wrap(first_, data, which, need);
    return *this;
  }

  // Uses the same size and colour format as the first image, as a frame carries only one of each.
  WrappedFrame& second(const std::uint8_t* data, const char* which, Need need) {
    input_.second = wrap(second_, data, which, need);
    return *this;
  }

  // The depth image has a size of its own.
  WrappedFrame& depth(int width,
                      int height,
                      const std::uint8_t* data,
                      ColorFormat format,
                      double scale,
                      Need need) {
    // A required null pointer is passed on deliberately: wrapDepth throws the error that names the
    // input. An optional null skips the wrapping, and with it the checks of depth size and format.
    if (data || need == Need::REQUIRED)
      depth_ = wrapDepth(width, height, data, format, input_.name);
    // Null when nothing was wrapped, which later code takes as no depth image. The scale is stored
    // in either case.
    input_.depth = depth_.get();
    input_.depthScale = scale;
    return *this;
  }

  // Records the caller's array without copying it, so the array must stay valid until
  // addFrameInput returns. The element type alone decides which of the two FrameInput fields is
  // filled; the other stays null.
  template <typename Feature>
  WrappedFrame& features(const Feature* features, std::size_t count) {
    // The choice has to be made at compile time: with a plain `if`, both assignments would be
    // compiled for each feature type, and one of them would mix unrelated pointer types.
    if constexpr (std::is_same_v<Feature, quillmere::MonoFeature>) {
      input_.monoFeatures = features;
    } else {
      input_.stereoFeatures = features;
    }
    input_.featureCount = count;
    return *this;
  }

  // Copies the intrinsics into the frame. Inputs that don't call this leave the default
  // CameraParameters in place.
  WrappedFrame& camera(const CameraParameters& parameters) {
    input_.camera = parameters;
    return *this;
  }

  // The reference, and the bitmap pointers inside it, are valid only while this WrappedFrame
  // lives, so a receiver that needs pixels later has to copy them.
  const FrameInput& input() const { return input_; }

 private:
  // Shared by first and second. A null pointer for a required image still reaches wrapImage, which
  // throws; for an optional one `bitmap` stays empty and the result is null. For example, a null
  // `right` in addStereoFrame throws, while in addStereoFeaturesWithImages it gives a frame
  // without a second image.
  const util::Bitmap* wrap(BitmapPointer& bitmap,
                           const std::uint8_t* data,
                           const char* which,
                           Need need) {
    if (data || need == Need::REQUIRED) {
      bitmap = wrapImage(input_.width, input_.height, data, input_.colorFormat, input_.name, which);
    }
    return bitmap.get();
  }

  // Its image pointers refer to the bitmaps owned by the three members below. Those unique
  // pointers also make the class impossible to copy, so no copy can be left pointing at bitmaps
  // that another frame has freed.
  FrameInput input_;
  BitmapPointer first_;
  BitmapPointer second_;
  BitmapPointer depth_;
};

}  // namespace

void FrameInputWrapping::addMonoFrame(int width,
                                      int height,
                                      const std::uint8_t* data,
                                      ColorFormat colorFormat,
                                      int frameNumber,
                                      double time) {
  // Default parameters stand for no intrinsics given with the frame.
  addMonoFrameWithParameters(
      CameraParameters(), width, height, data, colorFormat, frameNumber, time);
}

void FrameInputWrapping::addMonoFrameWithParameters(const CameraParameters& parameters,
                                                    int width,
                                                    int height,
                                                    const std::uint8_t* data,
                                                    ColorFormat colorFormat,
                                                    int frameNumber,
                                                    double time) {
  // Errors carry the name "addMonoFrame" for both mono image inputs, because the shorter one
  // forwards here.
  WrappedFrame frame(
      FrameRoad::MONO_IMAGE, "addMonoFrame", width, height, colorFormat, frameNumber, time);
  frame.first(data, "camera", Need::REQUIRED).camera(parameters);
  addFrameInput(frame.input());
}

// Left becomes the first image and right the second. They are wrapped in that order, so when both
// are null the error names the left one.
void FrameInputWrapping::addStereoFrame(int width,
                                        int height,
                                        const std::uint8_t* left,
                                        const std::uint8_t* right,
                                        ColorFormat colorFormat,
                                        int frameNumber,
                                        double time) {
  WrappedFrame frame(
      FrameRoad::STEREO_IMAGES, "addStereoFrame", width, height, colorFormat, frameNumber, time);
  frame.first(left, "left", Need::REQUIRED).second(right, "right", Need::REQUIRED);
  addFrameInput(frame.input());
}

// There is no image, hence ColorFormat::NONE; width and height still matter as the size of the
// frame the features belong to.
void FrameInputWrapping::addMonoFeatures(int width,
                                         int height,
                                         const quillmere::MonoFeature* features,
                                         std::size_t count,
                                         int frameNumber,
                                         double time) {
  WrappedFrame frame(FrameRoad::MONO_FEATURES,
                     "addMonoFeatures",
                     width,
                     height,
                     ColorFormat::NONE,
                     frameNumber,
                     time);
  frame.features(features, count);
  addFrameInput(frame.input());
}

// Depth and both images may each be null. Depth is wrapped first, so its error comes before that
// of a bad image.
void FrameInputWrapping::addMonoFeaturesWithDepth(int width,
                                                  int height,
                                                  const quillmere::MonoFeature* features,
                                                  std::size_t count,
                                                  const std::uint8_t* depth,
                                                  ColorFormat depthFormat,
                                                  const std::uint8_t* image,
                                                  const std::uint8_t* secondImage,
                                                  ColorFormat colorFormat,
                                                  int frameNumber,
                                                  double time,
                                                  double depthScale) {
  WrappedFrame frame(FrameRoad::FEATURES_WITH_DEPTH,
                     "addMonoFeaturesWithDepth",
                     width,
                     height,
                     colorFormat,
                     frameNumber,
                     time);
  // The depth image is aligned to the frame.
  frame.depth(width, height, depth, depthFormat, depthScale, Need::OPTIONAL)
      .first(image, "first", Need::OPTIONAL)
      .second(secondImage, "second", Need::OPTIONAL)
      .features(features, count);
  addFrameInput(frame.input());
}

// Unlike addMonoFeaturesWithDepth, the depth image brings its own size and there is no second
// image. With a 640x480 frame and 320x240 depth, the image is wrapped as 640x480 and the depth as
// 320x240.
void FrameInputWrapping::addMonoFeaturesWithDepthCamera(int width,
                                                        int height,
                                                        const quillmere::MonoFeature* features,
                                                        std::size_t count,
                                                        int depthWidth,
                                                        int depthHeight,
                                                        const std::uint8_t* depth,
                                                        ColorFormat depthFormat,
                                                        const std::uint8_t* image,
                                                        ColorFormat colorFormat,
                                                        int frameNumber,
                                                        double time,
                                                        double depthScale) {
  WrappedFrame frame(FrameRoad::FEATURES_WITH_DEPTH_CAMERA,
                     "addMonoFeaturesWithDepthCamera",
                     width,
                     height,
                     colorFormat,
                     frameNumber,
                     time);
  frame.depth(depthWidth, depthHeight, depth, depthFormat, depthScale, Need::OPTIONAL)
      .first(image, "camera", Need::OPTIONAL)
      .features(features, count);
  addFrameInput(frame.input());
}

// Fills the stereo feature field through the template, with no images and so no colour format.
void FrameInputWrapping::addStereoFeatures(int width,
                                           int height,
                                           const quillmere::StereoFeature* features,
                                           std::size_t count,
                                           int frameNumber,
                                           double time) {
  WrappedFrame frame(FrameRoad::STEREO_FEATURES,
                     "addStereoFeatures",
                     width,
                     height,
                     ColorFormat::NONE,
                     frameNumber,
                     time);
  frame.features(features, count);
  addFrameInput(frame.input());
}

// Takes the same road as addStereoFeatures; with both images null the frames differ only in name
// and colour format. Either image may be null here, but checkFrameInput refuses a right image
// without a left one.
void FrameInputWrapping::addStereoFeaturesWithImages(int width,
                                                     int height,
                                                     const quillmere::StereoFeature* features,
                                                     std::size_t count,
                                                     const std::uint8_t* left,
                                                     const std::uint8_t* right,
                                                     ColorFormat colorFormat,
                                                     int frameNumber,
                                                     double time) {
  WrappedFrame frame(FrameRoad::STEREO_FEATURES,
                     "addStereoFeaturesWithImages",
                     width,
                     height,
                     colorFormat,
                     frameNumber,
                     time);
  frame.first(left, "left", Need::OPTIONAL)
      .second(right, "right", Need::OPTIONAL)
      .features(features, count);
  addFrameInput(frame.input());
}

// Has no separate depth size, so the depth buffer is read as width x height elements. Both images
// are required, and a null camera image is reported before a null depth image.
void FrameInputWrapping::addFrameWithDepth(int width,
                                           int height,
                                           const std::uint8_t* image,
                                           const std::uint8_t* depth,
                                           ColorFormat colorFormat,
                                           ColorFormat depthFormat,
                                           int frameNumber,
                                           double time,
                                           double depthScale) {
  WrappedFrame frame(FrameRoad::IMAGE_WITH_DEPTH,
                     "addFrameWithDepth",
                     width,
                     height,
                     colorFormat,
                     frameNumber,
                     time);
  frame.first(image, "camera", Need::REQUIRED)
      .depth(width, height, depth, depthFormat, depthScale, Need::REQUIRED);
  addFrameInput(frame.input());
}

// Shares its road with addFrameWithDepth and differs in the depth size: a 1280x720 image may come
// with 320x180 depth. checkFrameInput does not compare the two sizes on this road.
void FrameInputWrapping::addFrameWithResizedDepth(int width,
                                                  int height,
                                                  int depthWidth,
                                                  int depthHeight,
                                                  const std::uint8_t* image,
                                                  const std::uint8_t* depth,
                                                  ColorFormat colorFormat,
                                                  ColorFormat depthFormat,
                                                  int frameNumber,
                                                  double time,
                                                  double depthScale) {
  WrappedFrame frame(FrameRoad::IMAGE_WITH_DEPTH,
                     "addFrameWithResizedDepth",
                     width,
                     height,
                     colorFormat,
                     frameNumber,
                     time);
  frame.first(image, "camera", Need::REQUIRED)
      .depth(depthWidth, depthHeight, depth, depthFormat, depthScale, Need::REQUIRED);
  addFrameInput(frame.input());
}

// Wraps its buffers exactly as addFrameWithResizedDepth does; only the road and the name differ,
// and the road is what tells the receiver to treat the depth image differently.
void FrameInputWrapping::addFrameWithDepthCamera(int width,
                                                 int height,
                                                 int depthWidth,
                                                 int depthHeight,
                                                 const std::uint8_t* image,
                                                 const std::uint8_t* depth,
                                                 ColorFormat colorFormat,
                                                 ColorFormat depthFormat,
                                                 int frameNumber,
                                                 double time,
                                                 double depthScale) {
  WrappedFrame frame(FrameRoad::IMAGE_WITH_DEPTH_CAMERA,
                     "addFrameWithDepthCamera",
                     width,
                     height,
                     colorFormat,
                     frameNumber,
                     time);
  frame.first(image, "camera", Need::REQUIRED)
      .depth(depthWidth, depthHeight, depth, depthFormat, depthScale, Need::REQUIRED);
  addFrameInput(frame.input());
}

}  // namespace api
