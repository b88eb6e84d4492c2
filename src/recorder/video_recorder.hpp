#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

// What one multi-image placement did. `recorded` false makes the recorder write a dropped-frame
// line; bit n of `writtenTracks` says that track n stored its image in this call.
struct Placement {
  bool recorded = false;
  unsigned writtenTracks = 0;

  bool wrote(int track) const { return (writtenTracks >> track) & 1u; }
};

// Stores camera images as video tracks in the recording folder, one file per track index (track
// n holds the images that the frame lines list under camera index n). A track is made from its
// first image (size, colour format, depth flag, frame rate); later images of another size, colour
// format or depth flag are refused for that track with a warning. Colour formats are
// quillmere::ColorFormat codes; image data points at the top row, null for no image.
//
// No lock: one thread at a time (the recorder's frame operations run on the thread that delivers
// frame inputs).
class VideoRecorder {
 public:
  // Completes and closes every track.
  virtual ~VideoRecorder() = default;

  // Stores one image in track `trackIndex`, rows `rowStride` bytes apart (packed when 0 or less).
  // False when `data` is null (nothing is made) or the track refused or failed to store it. The
  // first image of a track whose colour format the track kind cannot take (a BGR image for a raw
  // track) throws std::runtime_error "Unsupported recorder color format %d" for a colour track,
  // "Unsupported recorder depth format %d" for a depth track; the track is not made.
  virtual bool addFrame(int width,
                        int height,
                        const std::uint8_t* data,
                        int colorFormat,
                        bool isDepth,
                        int trackIndex,
                        int rowStride,
                        double frameRate) = 0;

  // `data` to track 0.
  virtual bool addMonoFrame(
      int width, int height, const std::uint8_t* data, int colorFormat, double frameRate) = 0;

  // `first` to track 0, `second` to track 1; recorded when either was stored.
  virtual Placement addStereoFrames(int width,
                                    int height,
                                    const std::uint8_t* first,
                                    const std::uint8_t* second,
                                    int colorFormat,
                                    double frameRate) = 0;

  // `depth` to track 0 as depth; when `colorFormat` is not 0, `firstColor` to track 1 and
  // `secondColor` to track 2. Recorded when `colorFormat` is not 0, else when the depth image was
  // stored.
  virtual Placement addDepthFrameSet(int colorWidth,
                                     int colorHeight,
                                     int depthWidth,
                                     int depthHeight,
                                     const std::uint8_t* depth,
                                     int depthFormat,
                                     const std::uint8_t* firstColor,
                                     const std::uint8_t* secondColor,
                                     int colorFormat,
                                     double frameRate) = 0;

  // Only when both images are given: `depth` to track 1 as depth, then `color` to track 0.
  // Recorded when both were stored.
  virtual Placement addDepthAndColorFrame(int colorWidth,
                                          int colorHeight,
                                          int depthWidth,
                                          int depthHeight,
                                          const std::uint8_t* color,
                                          const std::uint8_t* depth,
                                          int colorFormat,
                                          int depthFormat,
                                          double frameRate) = 0;

  // `data` to track `trackIndex` as depth.
  virtual bool addDepthFrame(int width,
                             int height,
                             const std::uint8_t* data,
                             int depthFormat,
                             int trackIndex,
                             double frameRate) = 0;

  // `firstDepth` to track 0 as depth; when `colorFormat` is not 0, colour images 1 and 2 to
  // tracks 1 and 2, `secondDepth` to track 3 as depth, colour images 4 and 5 to tracks 4 and 5;
  // when it is 0, only `secondDepth` to track 3. Recorded when `colorFormat` is not 0, else when
  // both depth images were stored.
  virtual Placement addMultiTrackFrames(int colorWidth,
                                        int colorHeight,
                                        int depthWidth,
                                        int depthHeight,
                                        const std::uint8_t* firstDepth,
                                        const std::uint8_t* secondDepth,
                                        int depthFormat,
                                        const std::uint8_t* color1,
                                        const std::uint8_t* color2,
                                        const std::uint8_t* color4,
                                        const std::uint8_t* color5,
                                        int colorFormat,
                                        double frameRate) = 0;
};

// Raw tracks ("data.bin" with "data.bin.json", ...) when `rawTracks` is set, else tracks encoded
// by `ffmpeg` with `codec` (blank-separated encoder options, or "ffv1") into files with the
// extension `container`; depth tracks are always encoded with "ffv1". Throws std::runtime_error
// for an encoded recorder whose `container` is not letters and digits only or whose `codec` is
// blank.
std::unique_ptr<VideoRecorder> createVideoRecorder(const std::string& folder,
                                                   const std::string& codec,
                                                   const std::string& container,
                                                   bool rawTracks);

// `base`, then the track number index + 1 unless the index is 0, then "." and `extension`:
// "data.mkv", "data2.mkv", ...
std::string videoFileName(const std::string& base, int trackIndex, const std::string& extension);

}  // namespace recorder
