#pragma once

#include "util/bitmap.hpp"

namespace cv {
class Mat;
}

namespace util {

// Channels of a caller's 8-bit image in `format`: 1 for GRAY, 3 for RGB and BGR, 4 for RGBA and
// BGRA; 0 for every other format, whose pixels are not 8-bit colour.
int eightBitChannels(quillmere::ColorFormat format);

// Writes the grey image of `source` into `grey`, reusing its buffer when it has the right size and
// type: a copy of one channel, the luma of three or four channels (red first, or blue first with
// `blueFirst`; a fourth channel is ignored). Keeps the element type (8-bit, 16-bit or float).
// False, `grey` untouched, for another channel count or element type.
bool convertToGray(const cv::Mat& source, cv::Mat& grey, bool blueFirst = false);

// Writes the 8-bit RGB image of 8-bit `source` into `rgb`, as convertToGray reuses buffers: grey
// spread to three channels, three or four channels reordered from blue first with `blueFirst`
// (a fourth channel dropped); without `blueFirst` three channels are copied and four kept as
// they are. False, `rgb` untouched, for another channel count or element type.
bool convertToRgb(const cv::Mat& source, cv::Mat& rgb, bool blueFirst);

}  // namespace util
