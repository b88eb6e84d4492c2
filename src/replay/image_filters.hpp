#pragma once

#include "replay/input_chain.hpp"
#include "replay/video_input.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace replay {

// The delivered and the source size of one camera's images.
struct CameraImageSize {
  int outputWidth = 0;  // pixels
  int outputHeight = 0;
  int sourceWidth = 0;
  int sourceHeight = 0;
  double scale = 1.0;  // output over source size
};

// A replay's per-camera video inputs, by camera index.
struct VideoInputSet {
  // Keep one frame in this many; -1 when none was derived.
  int subsampling = -1;
  std::map<int, CameraImageSize> imageSizes;
  std::map<int, std::unique_ptr<VideoInput>> videoInputs;
};

}  // namespace replay

// Stages of the input chain that work on camera images. None changes a decoded image in place:
// an image a stage alters is replaced by an altered copy, since a video input may hand out the
// same bitmap again (a preloaded video on a repeated pass).

namespace odometry {

struct TrackerStereoParameters;
struct TrackerVideoParameters;

// A darkening of every image that the running replay can switch; it starts off.
class InputFilterSimulatedOcclusion : public InputFilter {
 public:
  // Flips between off and on; any thread, effective from the next sample.
  virtual void toggle() = 0;
};

// Gives every frames sample the images of the cameras in `*cameraIndices` (which must outlive the
// stage) from `videoInputs`: one frame per camera element that is not marked `missingBitmap`
// (those get a zero image of the camera's output size). Restarts the videos when the frame
// numbers start again at 0; drops the frames of a sample whose image is bad ("Discarding a bad
// frame %d of camera %d."); scales the camera intrinsics by the camera's scale; turns camera 1's
// image by 180 degrees with `stereoFlip`. A dataset without video (an empty camera list at the
// first frames sample) gets black GRAY images of each element's size, and the list is filled;
// when an element there names a colour format (the data expected images) a warning says so once.
std::unique_ptr<InputFilter> createFilterReadImages(
    std::shared_ptr<InputFilter> inner,
    std::vector<int>* cameraIndices,
    std::unique_ptr<replay::VideoInputSet> videoInputs,
    bool stereoFlip);

// Converts images to 8-bit grey and evens out their brightness: `mode` 0 matches camera 0's
// image to the previous matched one with alpha `matchSuccessiveIntensities`, mode 1 camera 1's
// image to camera 0's fully. A sample whose images cannot be matched (missing, or not 8-bit with
// 1, 3 or 4 channels) passes unchanged.
std::unique_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> inner,
                                                          int mode,
                                                          const TrackerVideoParameters& parameters);

// While on, scales every pixel value of every image by 0.05.
std::unique_ptr<InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    std::shared_ptr<InputFilter> inner);

// A feature-tracking front end run on the replay's images, in place of the dataset's own tracks;
// nothing in the engine makes one. Images are 8-bit grey, `width` x `height` pixels, rows back to
// back, valid during the call only. Called on the replay's loop thread, one call at a time.
class TrackerFrontend {
 public:
  virtual ~TrackerFrontend() = default;

  // Replaces `features` with the tracks found in one camera's image.
  virtual void trackMono(int width,
                         int height,
                         const std::uint8_t* pixels,
                         std::vector<quillmere::MonoFeature>& features) = 0;

  // Replaces `tracks` with the tracks found in a stereo pair of images of one size.
  virtual void trackStereo(int width,
                           int height,
                           const std::uint8_t* first,
                           const std::uint8_t* second,
                           std::vector<quillmere::MonoFeature>& tracks) = 0;
};

// Runs `frontend` (may be null: every sample passes unchanged) on the frames samples with images:
// converts the images to 8-bit grey, then, with `useStereo`, fills the sample's `frontEndTracks`
// from cameras 0 and 1, otherwise the features of camera 0's frame. A sample whose images the
// front end cannot take (missing, not 8-bit with 1, 3 or 4 channels, a stereo pair without two
// frames or of two sizes) passes untracked, with a counted warning.
std::unique_ptr<InputFilter> createFilterTrackerFrontend(std::shared_ptr<InputFilter> inner,
                                                         std::unique_ptr<TrackerFrontend> frontend,
                                                         const TrackerStereoParameters& parameters);

}  // namespace odometry
