#pragma once

#include <Eigen/Core>

namespace util {

// Places a point seen in two cameras whose relative pose is known, in closed form: the weighted
// midpoint of the closest points of the two viewing rays. `first` and `second` are normalised
// image coordinates (x/z, y/z) in the two cameras; `firstFromSecond` is the rigid transform
// [R t; 0 0 0 1] that maps second-camera coordinates into first-camera coordinates (t is the second
// camera's centre seen from the first). Writes the point P in first-camera coordinates in
// inverse-depth form (X/Z, Y/Z, 1/Z).
//
// When `derivative` or `covariance` is given, also writes the 3×4 derivative J of that output with
// respect to (first.x, first.y, second.x, second.y), and C = J·Jᵀ, the point's covariance for unit
// observation noise.
//
// Returns false, leaving the outputs unusable (possibly partly written), when the baseline is
// shorter than 1 mm (|t|² < 1e-6), when the rays are exactly parallel, when they come closest with
// a negative depth on either ray, or when a written value is not finite. Pure; any thread.
bool triangulateTwoView(const Eigen::Vector2d& first,
                        const Eigen::Vector2d& second,
                        const Eigen::Matrix4d& firstFromSecond,
                        Eigen::Vector3d& inverseDepthPoint,
                        Eigen::Matrix3d* covariance = nullptr,
                        Eigen::Matrix<double, 3, 4>* derivative = nullptr);

}  // namespace util
