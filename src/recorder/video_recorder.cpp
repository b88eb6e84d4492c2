/*
 * Turns camera images into one video file per track index, creating each file when the first image
 * for its index arrives. All the entry points end in addFrame, which looks up the track, makes its
 * writer on first use, checks the image against what the first one fixed, and hands the pixels to
 * the writer. The multi-image calls add only a choice of track numbers and a rule for when the set
 * counts as recorded. The track map is the only state that changes between calls, and destroying
 * the recorder destroys the writers, which completes the files.
 */
#include "recorder/video_recorder.hpp"

#include "recorder/ffmpeg_writer.hpp"
#include "recorder/raw_video_writer.hpp"
#include "recorder/video_writer.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <cctype>
#include <map>
#include <stdexcept>

namespace recorder {

namespace {

constexpr const char* kRawExtension = "bin";

// The name points at a string literal, so copies stay valid for the whole run. bytesPerPixel gives
// the packed row size: 640 pixels of gray16le take 640 * 2 = 1280 bytes.
struct PixelFormat {
  const char* name;
  size_t bytesPerPixel;
};

// The layout of a new track's images from the colour format of its first image.
PixelFormat pixelFormatOf(int colorFormat, bool isDepth, bool rawTrack) {
  // Depth is decided first and takes codes 1 and 7 alone. Code 7 without the depth flag falls
  // through to the colour error below.
  if (isDepth) {
    if (colorFormat == 1) return {"gray", 1};
    if (colorFormat == 7) return {"gray16le", 2};
    throw std::runtime_error(util::format("Unsupported recorder depth format %d", colorFormat));
  }
  // A break leads to the throw after the switch, so codes 5 and 6 on a raw track end like an
  // unknown code such as 4.
  switch (colorFormat) {
    case 1:
      return {"gray", 1};
    case 2:
      return {"rgb24", 3};
    case 3:
      return {"rgb32", 4};
    case 5:
      if (!rawTrack) return {"bgr24", 3};
      break;
    case 6:
      if (!rawTrack) return {"bgr32", 4};
      break;
    default:
      break;
  }
  // A caller's BGR image for a raw track, which stores red first, among others.
  throw std::runtime_error(util::format("Unsupported recorder color format %d", colorFormat));
}

// One track with what its first image fixed.
struct Track {
  // Sole owner of the output, which makes Track movable but not copyable.
  std::unique_ptr<VideoWriter> writer;
  int width;
  int height;
  int colorFormat;
  bool isDepth;
  // Set at the first refused image and not cleared, so a camera that keeps sending the wrong size
  // prints one line and not one per frame.
  bool warnedMismatch = false;
};

class VideoRecorderImpl final : public VideoRecorder {
 public:
  VideoRecorderImpl(const std::string& folder,
                    const std::string& codec,
                    const std::string& container,
                    bool rawTracks)
      : folder_(folder), codec_(codec), container_(container), rawTracks_(rawTracks) {}

  bool addFrame(int width,
                int height,
                const std::uint8_t* data,
                int colorFormat,
                bool isDepth,
                int trackIndex,
                int rowStride,
                double frameRate) override {
    // Tested before the lookup, so a missing image can't create a track or fix its size.
    if (!data) return false;
    auto found = tracks_.find(trackIndex);
    if (found == tracks_.end()) {
      // The writer is made before anything enters the map. If createWriter throws, no half-made
      // track remains, and the next image for this index tries again.
      Track track{
          createWriter(width, height, colorFormat, isDepth, trackIndex, rowStride, frameRate),
          width,
          height,
          colorFormat,
          isDepth};
      found = tracks_.emplace(trackIndex, std::move(track)).first;
    }
    Track& track = found->second;
    // The row stride and frame rate aren't compared: the stride may differ from image to image,
    // and the frame rate matters only when the track is made.
    if (width != track.width || height != track.height || colorFormat != track.colorFormat ||
        isDepth != track.isDepth) {
      // Reading such an image at the track's size would read past it or mix up the video.
      if (!track.warnedMismatch) {
        track.warnedMismatch = true;
        util::warn(
            "Video track %d takes %dx%d %s images of colour format %d; a %dx%d %s image of colour "
            "format %d is not recorded (the first of its kind reported)\n",
            trackIndex,
            track.width,
            track.height,
            track.isDepth ? "depth" : "colour",
            track.colorFormat,
            width,
            height,
            isDepth ? "depth" : "colour",
            colorFormat);
      }
      // The track itself stays usable, and a later image that matches is stored as usual.
      return false;
    }
    return track.writer->write(data, rowStride);
  }

  bool addMonoFrame(
      int width, int height, const std::uint8_t* data, int colorFormat, double frameRate) override {
    // The stride of 0 means packed rows; the calls below pass it too.
    return addFrame(width, height, data, colorFormat, false, 0, 0, frameRate);
  }

  Placement addStereoFrames(int width,
                            int height,
                            const std::uint8_t* first,
                            const std::uint8_t* second,
                            int colorFormat,
                            double frameRate) override {
    Placement placement;
    // The two stores are separate, so a refused first image doesn't keep the second out. If only
    // the second is stored, writtenTracks is 2 and the pair still counts as recorded.
    place(placement, 0, addFrame(width, height, first, colorFormat, false, 0, 0, frameRate));
    place(placement, 1, addFrame(width, height, second, colorFormat, false, 1, 0, frameRate));
    placement.recorded = placement.writtenTracks != 0;
    return placement;
  }

  Placement addDepthFrameSet(int colorWidth,
                             int colorHeight,
                             int depthWidth,
                             int depthHeight,
                             const std::uint8_t* depth,
                             int depthFormat,
                             const std::uint8_t* firstColor,
                             const std::uint8_t* secondColor,
                             int colorFormat,
                             double frameRate) override {
    Placement placement;
    if (depth) {
      place(placement,
            0,
            addFrame(depthWidth, depthHeight, depth, depthFormat, true, 0, 0, frameRate));
    }
    if (colorFormat != 0) {
      // firstColor needs no null test here, because addFrame returns false for null and bit 1 then
      // stays clear.
      place(placement,
            1,
            addFrame(colorWidth, colorHeight, firstColor, colorFormat, false, 1, 0, frameRate));
      if (secondColor) {
        place(placement,
              2,
              addFrame(colorWidth, colorHeight, secondColor, colorFormat, false, 2, 0, frameRate));
      }
      // Holds whatever the stores returned, so a caller that needs to know which images exist must
      // read writtenTracks.
      placement.recorded = true;
    } else {
      placement.recorded = placement.wrote(0);
    }
    return placement;
  }

  Placement addDepthAndColorFrame(int colorWidth,
                                  int colorHeight,
                                  int depthWidth,
                                  int depthHeight,
                                  const std::uint8_t* color,
                                  const std::uint8_t* depth,
                                  int colorFormat,
                                  int depthFormat,
                                  double frameRate) override {
    Placement placement;
    // With either image missing, neither track is touched, and the result keeps its defaults: not
    // recorded, no bits set.
    if (color && depth) {
      place(placement,
            1,
            addFrame(depthWidth, depthHeight, depth, depthFormat, true, 1, 0, frameRate));
      place(placement,
            0,
            addFrame(colorWidth, colorHeight, color, colorFormat, false, 0, 0, frameRate));
      // If just one image was refused, the other is already in its file and its bit stays set,
      // although the pair isn't recorded.
      placement.recorded = placement.wrote(0) && placement.wrote(1);
    }
    return placement;
  }

  bool addDepthFrame(int width,
                     int height,
                     const std::uint8_t* data,
                     int depthFormat,
                     int trackIndex,
                     double frameRate) override {
    return addFrame(width, height, data, depthFormat, true, trackIndex, 0, frameRate);
  }

  Placement addMultiTrackFrames(int colorWidth,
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
                                double frameRate) override {
    Placement placement;
    // Both lambdas capture by reference and add to the same placement; they are used only within
    // this call.
    const auto depthTo = [&](int track, const std::uint8_t* data) {
      if (data) {
        place(placement,
              track,
              addFrame(depthWidth, depthHeight, data, depthFormat, true, track, 0, frameRate));
      }
    };
    // With `always` set, a null image still reaches addFrame and is turned down there, so its bit
    // stays clear either way.
    const auto colorTo = [&](int track, const std::uint8_t* data, bool always) {
      if (always || data) {
        place(placement,
              track,
              addFrame(colorWidth, colorHeight, data, colorFormat, false, track, 0, frameRate));
      }
    };
    depthTo(0, firstDepth);
    if (colorFormat != 0) {
      colorTo(1, color1, true);
      colorTo(2, color2, false);
      depthTo(3, secondDepth);
      colorTo(4, color4, true);
      colorTo(5, color5, false);
      placement.recorded = true;
    } else {
      depthTo(3, secondDepth);
      // Needs bits 0 and 3 together, that is writtenTracks == 9; the colour images are ignored on
      // this path.
      placement.recorded = placement.wrote(3) && placement.wrote(0);
    }
    return placement;
  }

 private:
  // Track n sets bit n, so track 3 adds 8. The index must be below the bit width of unsigned; the
  // callers here use 0 to 5.
  static void place(Placement& placement, int track, bool written) {
    if (written) placement.writtenTracks |= 1u << track;
  }

  std::unique_ptr<VideoWriter> createWriter(int width,
                                            int height,
                                            int colorFormat,
                                            bool isDepth,
                                            int trackIndex,
                                            int rowStride,
                                            double frameRate) const {
    // Runs before any writer is made, so an unsupported format throws without a file being
    // started.
    const PixelFormat format = pixelFormatOf(colorFormat, isDepth, rawTracks_);
    const std::string base = folder_ + "/data";
    if (rawTracks_) {
      return createRawVideoWriter(videoFileName(base, trackIndex, kRawExtension),
                                  format.name,
                                  width,
                                  height,
                                  format.bytesPerPixel,
                                  static_cast<int>(frameRate));
    }
    // Depth pixels are distances, which a lossy colour codec would alter, so the configured codec
    // applies to colour tracks only.
    return createFFMpegWriter(videoFileName(base, trackIndex, container_),
                              format.name,
                              width,
                              height,
                              rowStride,
                              frameRate,
                              isDepth ? kLosslessCodec : codec_,
                              format.bytesPerPixel);
  }

  std::string folder_;
  std::string codec_;
  std::string container_;
  bool rawTracks_;
  // Keyed by track index. Entries stay until the recorder is destroyed, so a track whose writer
  // has failed isn't reopened and goes on refusing images.
  std::map<int, Track> tracks_;
};

}  // namespace

std::unique_ptr<VideoRecorder> createVideoRecorder(const std::string& folder,
                                                   const std::string& codec,
                                                   const std::string& container,
                                                   bool rawTracks) {
  // Raw tracks use neither the container nor the codec, so these values are checked only for
  // encoded ones.
  if (!rawTracks) {
    // The container becomes part of a file name and picks ffmpeg's muxer: letters and digits only.
    bool plain = !container.empty();
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes. A single bad character, such as the dot in "a.mkv", makes the whole name
    // fail.
    for (char c : container) plain = plain && std::isalnum(static_cast<unsigned char>(c));
    if (!plain) {
      throw std::runtime_error(util::format(
          "ffmpegVideoContainer must be letters and digits only (such as mkv or mp4), got \"%s\"",
          container.c_str()));
    }
    // npos means that no character other than a space or tab was found, which also covers an empty
    // string.
    if (codec.find_first_not_of(" \t") == std::string::npos) {
      throw std::runtime_error(
          "ffmpegVideoCodec is blank; give an encoder with its options, such as \"libx264 -crf "
          "15\", or \"ffv1\"");
    }
  }
  // Nothing is opened yet; an unsupported image format shows up only at a track's first image.
  return std::make_unique<VideoRecorderImpl>(folder, codec, container, rawTracks);
}

std::string videoFileName(const std::string& base, int trackIndex, const std::string& extension) {
  // Index 0 gets no number and index 1 gets 2, so no file is called "data1"; index 5 of a raw
  // recording becomes "data6.bin".
  const std::string number = trackIndex == 0 ? "" : std::to_string(trackIndex + 1);
  return base + number + "." + extension;
}

}  // namespace recorder
