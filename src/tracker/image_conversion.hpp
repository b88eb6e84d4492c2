#pragma once

namespace cv {
class Mat;
}

namespace tracker {

// Turns `source` clockwise by `quarterTurns` quarter turns (negative: counter-clockwise) into
// `destination`. Whole turns copy, or do nothing when both are the same matrix.
void rotateImage(const cv::Mat& source, cv::Mat& destination, int quarterTurns);

// Rescales `target` in place so that its standard deviation moves the fraction `strength` of the
// way to that of `reference`, and its mean, after that scaling, the fraction `strength` of the
// way to the reference's mean; results are rounded and clamped to 0..255. Strength 1 matches the
// reference, 0 leaves the image unchanged. A uniform or empty target is left unchanged: it has
// no deviation to scale. Both images are 8-bit with one channel.
void matchImageIntensities(const cv::Mat& reference, cv::Mat& target, double strength);

}  // namespace tracker
