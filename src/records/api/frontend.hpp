#pragma once

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// An application's own feature front end: finds corners in grey images and follows them from one
// image to the next, in place of the engine's detector and optical flow. Given to the session
// builder, which owns it from then on. Images are single-channel 8-bit, `width` x `height`
// pixels, rows back to back (stride = width), valid during the call only. Called on the
// odometry's processing thread, one call at a time, and destroyed on whichever thread releases
// the last image that uses it.
class Frontend {
 public:
  virtual ~Frontend() = default;

  // The session's configuration YAML text, handed over once when the session is built with one;
  // not called without a YAML text. A front end with no settings of its own ignores it.
  virtual void configure(const std::string& /* yaml */) {}

  // Replaces `corners` with the corners found in the image (pixel coordinates).
  virtual void detect(int width,
                      int height,
                      const std::uint8_t* pixels,
                      std::vector<cv::Point2f>& corners) = 0;

  // Follows `previousPoints` of the image `previousPixels` into the image `pixels`: leaves one
  // position in `points` (which holds predictions on input when `useInitialFlow` is set) and one
  // flag in `tracked` (true: followed) per previous point. A point without a position or a flag
  // counts as lost.
  virtual void track(int width,
                     int height,
                     const std::uint8_t* previousPixels,
                     const std::uint8_t* pixels,
                     const std::vector<cv::Point2f>& previousPoints,
                     std::vector<cv::Point2f>& points,
                     std::vector<bool>& tracked,
                     bool useInitialFlow) = 0;
};

}  // namespace quillmere
