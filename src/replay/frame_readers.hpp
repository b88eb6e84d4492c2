#pragma once

#include "util/bitmap.hpp"

#include <memory>
#include <string>

namespace cv {
class Mat;
}

// Raw frame sources of one camera of a dataset folder: a video file decoded by an external
// `ffmpeg` process, or a folder of numbered PNG files.

namespace replay {

// One camera source and how to read it.
struct VideoInputOptions {
  std::string path;  // video file or image folder
  // Deliver 8-bit grey frames (16-bit ones stay as they are); a video is then decoded to grey.
  bool convertToGray = false;
  // Decode on a worker thread, ahead of the consumer.
  bool useReaderThread = true;
  // The external `ffmpeg` reader may be used.
  bool allowFfmpeg = true;
  // ffmpeg video filter text; empty for none.
  std::string vf;
  bool isImageFolder = false;
  // Decode every frame at set-up and keep them in memory.
  bool preload = false;
};

// Produces the frames of one source in order, one per read(). Used by one thread at a time,
// except that getResolution and getFps of a video file may run beside read().
class Reader {
 public:
  virtual ~Reader() = default;

  // The next frame into `frame`, in a fresh buffer for a video file; false at the end of the
  // source or when the frame cannot be read, and for every call after the end. At the end of a
  // video file the errors its decoder reported are warned about, with their count.
  virtual bool read(cv::Mat& frame) = 0;
  virtual bool isOpen() const = 0;
  // Pixels.
  virtual void getResolution(int& width, int& height) = 0;
  // Frames per second; false when the source has no frame rate.
  virtual bool getFps(double& fps) = 0;
  // The format of what read() delivers: RGB, GRAY or GRAY16.
  virtual bool getColorFormat(quillmere::ColorFormat& format) = 0;
};

// An open reader for `options`: an image-folder reader when `isImageFolder` is set, else an
// `ffmpeg` reader. Throws std::runtime_error: "Only ImageReader is supported in this build." (a
// video file without `allowFfmpeg`), "Could not open video: %s" (a source that does not open),
// "No such file %s" (an image folder without 00000000.png), "Could not decode any frame of the
// video %s: ffmpeg: <its first error>" (a video that opens but of which no frame decodes: the
// first frame is decoded now), "This video input requires `ffmpeg` to be installed." and
// "`ffmpeg` must be installed." (the programs are missing).
std::unique_ptr<Reader> createReader(const VideoInputOptions& options);

// Camera `cameraIndex`'s source in `dataFolder`: "data.<ext>" for camera 0 and
// "data<index + 1>.<ext>" for the others, trying mov, avi, mp4 and mkv in this order, else the
// folder "frames<index + 1>" when it holds 00000000.png (`isImageFolder` then true), else empty.
std::string findVideoFile(const std::string& dataFolder, int cameraIndex, bool& isImageFolder);

}  // namespace replay
