#pragma once

#include "recorder/video_writer.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

// The codec text that selects the lossless settings used for depth tracks.
constexpr const char* kLosslessCodec = "ffv1";

// A track encoded by an external `ffmpeg` process that reads raw images from a pipe; the process
// starts with the first image, and the file at `path` is complete once the writer is destroyed.
// `pixelFormat` is ffmpeg's name of the images' layout ("gray", "rgb24", "rgb32", "gray16le", ...)
// and `bytesPerPixel` its size. Four-byte formats given without a row stride ("rgb32", "bgr32")
// reach the encoder as "rgb24" or "bgr24", their alpha bytes dropped; with a row stride they keep
// the alpha byte, after the warning "Recording row stride not supported with alpha channel.".
// `codec` is `kLosslessCodec` or encoder options separated by blanks ("libx264 -crf 15").
//
// The first image throws std::runtime_error "Recording requires `ffmpeg` to be installed." or
// "ffmpeg: popen() failed" when the encoder cannot be started; the caller's input reports it.
std::unique_ptr<VideoWriter> createFFMpegWriter(const std::string& path,
                                                const std::string& pixelFormat,
                                                int width,
                                                int height,
                                                int rowStride,
                                                double frameRate,
                                                const std::string& codec,
                                                size_t bytesPerPixel);

// The encoder's arguments after the program name, for images of `pixelFormat` as they are piped
// (after the alpha bytes are dropped).
std::vector<std::string> ffmpegEncoderArguments(const std::string& path,
                                                const std::string& pixelFormat,
                                                int width,
                                                int height,
                                                double frameRate,
                                                const std::string& codec);

// `value` as a C-locale string stream writes it by default: six significant digits, no trailing
// zeros ("30", "29.97").
std::string doubleToString(double value);

}  // namespace recorder
