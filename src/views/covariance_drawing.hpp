#pragma once

#include <Eigen/Core>

namespace cv {
class Mat;
}

namespace odometry {
struct EkfStateLayout;
}

namespace api {

// Replaces `target` by a single-channel float image in [0, 1] of 10 x 10 pixel cells, one per
// pair of shown state entries: the first 47 entries of the filter state, then up to three
// hybrid-map points from `firstMapPointIndex` on. A cell shows the entry's magnitude on a
// logarithmic scale (1e-12 and below white, 0.1 and above black), or with `correlation` one minus
// the absolute correlation. With `layout` (may be null), the layout of the state drawn, black lines
// mark the state blocks. `covariance` is square; `firstMapPointIndex` is at most its size.
void drawCovarianceMatrix(cv::Mat& target,
                          const Eigen::MatrixXd& covariance,
                          int firstMapPointIndex,
                          bool correlation,
                          const odometry::EkfStateLayout* layout);

}  // namespace api
