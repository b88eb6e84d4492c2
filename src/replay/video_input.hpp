#pragma once

#include "replay/frame_readers.hpp"
#include "util/bitmap.hpp"

#include <memory>

namespace replay {

// The images of one camera of a replayed dataset, in the order of its video file or image
// folder. Set up on one thread (getResolution, getFps, setTargetResolution, preload), then read
// by one consumer thread (getFrame, restart).
class VideoInput {
 public:
  virtual ~VideoInput() = default;

  // The source size in pixels, before any resize.
  virtual void getResolution(int& width, int& height) = 0;
  // Frames per second; false when the source has none.
  virtual bool getFps(double& fps) = 0;
  // The format of the delivered frames; false when the reader could not tell.
  virtual bool getColorFormat(quillmere::ColorFormat& format) = 0;
  // A frame. A decoding input ignores `frameNumber` and hands out the next frame in decode
  // order, so it is asked exactly once per frame of the video; a preloaded one answers frame
  // `frameNumber` (0 for the first). An empty bitmap (width and height 0) marks the end of the
  // stream, a frame that failed to decode, or a frame number the preloaded video does not have. The
  // bitmap may be shared with other holders: change a copy, never the frame itself.
  virtual std::shared_ptr<util::Bitmap> getFrame(int frameNumber) = 0;
  // Resizes every later frame to exactly `width` x `height`; call before the first getFrame.
  virtual void setTargetResolution(int width, int height) = 0;
  // Decodes every frame now (a preloaded input only; otherwise nothing).
  virtual void preload() = 0;
  // Starts again from the first frame (a decoding input only; otherwise nothing). Throws
  // createReader's errors when the source cannot be opened again.
  virtual void restart() = 0;
};

// A preloaded input when `options.preload` is set (its frames grey, 8 or 16 bits), else one that
// decodes four frames ahead on a worker thread named "videoInput" (`useReaderThread`) or each
// frame on the consumer's thread. Opens the reader now and throws createReader's errors, as a
// restart does.
std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions& options);

}  // namespace replay
