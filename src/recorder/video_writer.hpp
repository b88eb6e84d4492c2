#pragma once

#include <cstdint>

namespace recorder {

// The output of one video track: the images of one camera, in arrival order, all of the size and
// pixel format the track was made for. Used by one thread at a time (the recorder's frame
// operations run on the thread that delivers the frame inputs).
class VideoWriter {
 public:
  // Completes the track file: an encoded track waits until its encoder has finished writing it.
  virtual ~VideoWriter() = default;

  // Stores one image whose rows start `rowStride` bytes apart (packed when 0 or less). False when
  // the image was not stored because the track has failed; the first failure prints a warning,
  // and every later image of the track is refused.
  virtual bool write(const std::uint8_t* data, int rowStride) = 0;
};

}  // namespace recorder
