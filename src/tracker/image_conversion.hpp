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

// For matching pixels between two cameras' images with Lucas-Kanade, which takes a difference in
// brightness for motion: when mapping `target` onto `reference`'s mean and standard deviation
// moves some grey level by more than what the two cameras' views alone make them differ (4 grey
// levels), both as measured over the whole pictures and over the parts of them that agree (the
// cells of a coarse grid whose mean grey levels lie on one line; what one camera alone sees, such
// as a lamp at the edge of its view or a near object, is left out), writes the target mapped by
// the agreeing parts to `matched` and returns true; else returns false and leaves `matched`
// alone. Also false for an empty picture or one that is uniform where they agree. Both
// images are 8-bit with one channel.
bool matchDifferingIntensities(const cv::Mat& reference, const cv::Mat& target, cv::Mat& matched);

}  // namespace tracker
