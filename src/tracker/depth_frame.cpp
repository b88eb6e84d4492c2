/*
 * Turns pixels into 3-D points using a raw depth picture or a disparity image, and gathers the
 * whole picture into a point cloud. Disparity images go to the interpreter; raw depth is either
 * read at one pixel and placed along that pixel's ray, or, when it comes from a separate depth
 * camera, searched along the viewing ray. Each use starts with setup, which stores the cameras and
 * transforms and drops the old picture, followed by setDepthBitmap. The cloud is computed on
 * demand from the same per-pixel queries and stays until the next setup.
 */
#include "tracker/depth_frame.hpp"

#include "codegen/tracker_depth_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/disparity_estimator.hpp"
#include "tracker/point_cloud.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tracker {

namespace {

// The ray search visits each depth pixel once; this bounds it for degenerate geometries.
constexpr int kMaxRaySearchSteps = 10000;
// Raw depth values are 16-bit: no depth beyond 32768 units is meaningful for the search.
constexpr double kMaxRawDepth = 32768.0;
// A projected search segment shorter than this is stepped through as if it were this long.
constexpr float kMinSearchLength = 0.000001f;
// A normal needs more than this many points (the pixel and its neighbours) to be trusted.
constexpr std::size_t kMinNormalPoints = 4;

// The point cloud steps through the depth picture by the stride: 0 would never advance.
constexpr const char* kZeroStrideMessage = "stereoPointCloudStride must be at least 1, got 0";

// Applies a 4x4 transform and divides by the fourth coordinate, so the result is a proper point
// even when the transform's last row is not (0, 0, 0, 1).
Eigen::Vector3d dehomogenize(const Eigen::Matrix4d& transform, const Eigen::Vector3d& point) {
  const Eigen::Vector4d moved = transform * point.homogeneous();
  return moved.head<3>() / moved.w();
}

class DepthFrameImpl final : public DepthFrame {
 public:
  explicit DepthFrameImpl(const TrackerSettings& parameters) : parameters_(parameters) {}

  void setup(int cameraWidth,
             int cameraHeight,
             bool aligned,
             const std::shared_ptr<const Camera>& camera,
             const std::shared_ptr<const Camera>& depthCamera,
             const Eigen::Matrix4d* firstTransform,
             const Eigen::Matrix4d* secondTransform,
             double depthScale) override {
    aligned_ = aligned;
    cameraWidth_ = cameraWidth;
    cameraHeight_ = cameraHeight;
    camera_ = camera;
    depthScale_ = depthScale;
    depthCamera_ = depthCamera;
    // The cloud object itself survives, so a reference obtained earlier from getPointCloud still
    // points to it but now sees it emptied.
    if (cloud_) {
      cloud_->points.clear();
      cloud_->normals.clear();
      cloud_->colors.clear();
      cloud_->center.setZero();
    }
    cloudReady_ = false;
    // The previous picture must not be read with the new cameras and scale; point queries return
    // -1 until a new one is installed.
    setDepthBitmap(nullptr, nullptr);
    if (secondTransform != nullptr) {
      QUILLMERE_CHECK(firstTransform != nullptr);
      // Read from the right: a camera point goes to the IMU frame, then to the depth camera. With
      // pure shifts along x of 0.10 m (first) and 0.04 m (second), the result shifts by 0.04 -
      // 0.10 = -0.06 m.
      cameraToDepth_ = *secondTransform * firstTransform->inverse();
    } else {
      cameraToDepth_.setIdentity();
    }
    // Kept beside its inverse because the lookups need this direction for every pixel; the two
    // must change together.
    depthToCamera_ = cameraToDepth_.inverse();
  }

  // Leaves cloudReady_ alone, so a cloud already computed is not rebuilt for a picture installed
  // later in the same use. That is why the picture belongs right after setup.
  void setDepthBitmap(const std::shared_ptr<util::Bitmap>& depth,
                      const DisparityEstimator* interpreter) override {
    depth_ = depth;
    interpreter_ = interpreter;
    depthWidth_ = depth ? depth->getWidth() : 0;
    depthHeight_ = depth ? depth->getHeight() : 0;
  }

  float getDistance(const cv::Point2f& pixel) const override {
    if (!depth_) {
      return -1.0f;
    }
    if (interpreter_ != nullptr) {
      return interpreter_->getDistanceAt(
          *depth_, static_cast<int>(pixel.x), static_cast<int>(pixel.y));
    }
    Eigen::Vector3d point;
    const float squaredDistance = getPoint(pixel, point);
    // Only a positive value is a square (6.25 becomes 2.5 m); 0 and -1 pass through unchanged,
    // since the root of -1 would be NaN.
    return squaredDistance > 0.0f ? std::sqrt(squaredDistance) : squaredDistance;
  }

  float getPoint(const cv::Point2f& pixel, Eigen::Vector3d& point) const override {
    if (!depth_) {
      return -1.0f;
    }
    // With a separate depth camera, a camera pixel does not say which depth pixel sees the same
    // point, because that depends on the unknown depth. The other cases can read one pixel
    // directly.
    if (!aligned_ && interpreter_ == nullptr) {
      return searchAlongRay(pixel, point);
    }
    cv::Point3f found;
    const float squaredDistance =
        getPointAtPixel(static_cast<int>(pixel.x), static_cast<int>(pixel.y), found);
    if (squaredDistance > 0.0f) {
      point = Eigen::Vector3d(found.x, found.y, found.z);
    }
    return squaredDistance;
  }

  const PointCloud& getPointCloud() override {
    if (!cloud_) {
      cloud_ = std::make_unique<PointCloud>();
    }
    // Without a picture the empty cloud is not marked ready, so one installed afterwards is still
    // processed.
    if (cloudReady_ || !depth_) {
      return *cloud_;
    }
    computePointCloud();
    cloudReady_ = true;
    return *cloud_;
  }

  void setPointCloudColors(const util::ColorList& colors) override {
    // Brings the cloud up to date first, so that the count is checked against the current points
    // and not against a cloud that setup emptied.
    getPointCloud();
    QUILLMERE_CHECK(colors.count() == cloud_->points.size());
    cloud_->colors = colors;
  }

  bool hasDepthBitmap() const override { return depth_ != nullptr; }
  std::shared_ptr<const Camera> getCamera() const override { return camera_; }
  std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return depth_; }
  double getDepthScale() const override { return depthScale_; }
  std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera_; }
  Eigen::Matrix4d getCameraToDepth() const override { return cameraToDepth_; }

  float getPointAtPixel(int x, int y, cv::Point3f& point) const override {
    if (!depth_) {
      return -1.0f;
    }
    if (interpreter_ != nullptr) {
      return interpret(x, y, point);
    }
    if (!aligned_) {
      return lookUp(x, y, x, y, point);
    }
    int dx = x;
    int dy = y;
    if (resized()) {
      // A camera image 640 wide over a depth picture 320 wide maps column 101 to 101 / 640 · 320 =
      // 50.5, cut to 50. The ray below still goes through column 101, as depthCamera_ is given
      // camera image coordinates for aligned depth.
      dx = static_cast<int>(static_cast<float>(x) / static_cast<float>(cameraWidth_) *
                            static_cast<float>(depthWidth_));
      dy = static_cast<int>(static_cast<float>(y) / static_cast<float>(cameraHeight_) *
                            static_cast<float>(depthHeight_));
    }
    return lookUp(dx, dy, x, y, point);
  }

  float getPointAtDepthPixel(int x, int y, cv::Point3f& point) const override {
    if (!depth_) {
      return -1.0f;
    }
    if (interpreter_ != nullptr) {
      return interpret(x, y, point);
    }
    if (!aligned_) {
      return lookUp(x, y, x, y, point);
    }
    int rx = x;
    int ry = y;
    if (resized()) {
      // The reverse scaling: depth column 50 of 320 becomes camera column 100 of 640. Truncation
      // makes the two directions inexact inverses, as camera column 101 also reads depth column
      // 50.
      rx = static_cast<int>(static_cast<float>(x) / static_cast<float>(depthWidth_) *
                            static_cast<float>(cameraWidth_));
      ry = static_cast<int>(static_cast<float>(y) / static_cast<float>(depthHeight_) *
                            static_cast<float>(cameraHeight_));
    }
    return lookUp(x, y, rx, ry, point);
  }

 private:
  // Aligned depth of another resolution than the camera image: pixels are scaled between them.
  bool resized() const { return depthWidth_ != cameraWidth_ || depthHeight_ != cameraHeight_; }

  float interpret(int x, int y, cv::Point3f& point) const {
    Eigen::Vector3f found;
    const float squaredDistance = interpreter_->getPointAt(*depth_, x, y, found);
    if (squaredDistance > 0.0f) {
      point = cv::Point3f(found.x(), found.y(), found.z());
    }
    return squaredDistance;
  }

  // Raw depth at depth pixel (dx, dy), placed along the depth camera's ray through pixel
  // (rx, ry): the depth value is the point's z in the depth camera.
  float lookUp(int dx, int dy, int rx, int ry, cv::Point3f& point) const {
    const float depth = depth_->getUint16Value(dx, dy, 1);
    if (depth <= 0.0f) {
      return -1.0f;
    }
    Eigen::Vector3d ray;
    // A ray with z of 0 or less never reaches a positive depth, and the division by z below needs
    // it positive.
    if (!depthCamera_->pixelToRay(Eigen::Vector2d(rx, ry), ray) || ray.z() <= 0.0) {
      return -1.0f;
    }
    // Stretches the ray until its z equals the depth. Raw 1500 at scale 0.001 on the ray (0.6, 0,
    // 0.8) gives 1.5 / 0.8 = 1.875 times the ray, the point (1.125, 0, 1.5).
    Eigen::Vector3d p =
        static_cast<double>(static_cast<float>(depth * depthScale_)) / ray.z() * ray;
    // The point is still in the depth camera's frame, while callers expect the camera's. Aligned
    // depth shares one frame, so it needs no move.
    if (!aligned_) {
      p = dehomogenize(depthToCamera_, p);
    }
    const Eigen::Vector3f result = p.cast<float>();
    point = cv::Point3f(result.x(), result.y(), result.z());
    return result.squaredNorm();
  }

  // Walks the image of the pixel's viewing ray in the depth camera, from the nearest to the
  // farthest depth the search allows, until the surface seen in the depth picture crosses the
  // ray; the crossing is the point.
  float searchAlongRay(const cv::Point2f& pixel, Eigen::Vector3d& point) const {
    const TrackerSettings& parameters = parameters_;
    Eigen::Vector3d ray;
    if (!camera_->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
      return -1.0f;
    }
    const float nearDepth = std::max(static_cast<float>(parameters.odometry.triangulationMinDist),
                                     parameters.depth.stereoPointCloudMinDepth);
    // The 16-bit limit depends on the scale: at 0.001 m per unit the search ends at 32.768 m even
    // if triangulationMaxDist is larger.
    const auto farDepth = static_cast<float>(
        std::min(parameters.odometry.triangulationMaxDist, kMaxRawDepth * depthScale_));
    Eigen::Vector2d nearPixel;
    Eigen::Vector2d farPixel;
    // Both ends must project, or there is no segment to walk.
    if (!depthCamera_->rayToPixel(dehomogenize(cameraToDepth_, nearDepth * ray), nearPixel) ||
        !depthCamera_->rayToPixel(dehomogenize(cameraToDepth_, farDepth * ray), farPixel)) {
      return 0.0f;
    }
    const Eigen::Vector2f start = nearPixel.cast<float>();
    const Eigen::Vector2f segment = (farPixel - nearPixel).cast<float>();
    const float length = segment.norm();
    Eigen::Vector2f step;
    if (length < kMinSearchLength) {
      step = segment / kMinSearchLength;
    } else if (!(length > 0.0f)) {
      // Only a NaN length gets here, since zero already took the branch above.
      return -1.0f;
    } else {
      // One step is one pixel long, so t counts pixels: a segment of 85.3 pixels is sampled at t =
      // 0 to 85.
      step = segment / length;
    }

    bool found = false;
    Eigen::Vector3d firstSide;
    int lastX = -1;
    int lastY = -1;
    for (int t = 0; static_cast<float>(t) < length && t < kMaxRaySearchSteps; ++t) {
      const Eigen::Vector2f q = start + static_cast<float>(t) * step;
      const Eigen::Vector2d qd = q.cast<double>();
      // Samples outside the picture are skipped while the segment may still be on its way in. Once
      // a surface sample has been seen, leaving the picture ends the search.
      if (!depthCamera_->isValidPixel(qd)) {
        if (found) break;
        continue;
      }
      const int ix = static_cast<int>(q.x());
      const int iy = static_cast<int>(q.y());
      // Steps on a slant can land in the same pixel twice: from (10.0, 5.0) with step (0.71,
      // 0.71), the first two samples both read (10, 5).
      if (ix == lastX && iy == lastY) continue;
      lastX = ix;
      lastY = iy;
      const float depth = depth_->getUint16Value(ix, iy, 1);
      if (depth <= 0.0f) continue;
      Eigen::Vector3d depthRay;
      if (!depthCamera_->pixelToRay(qd, depthRay) || depthRay.z() <= 0.0) continue;
      const double scale =
          static_cast<double>(static_cast<float>(depth * depthScale_)) / depthRay.z();
      const Eigen::Vector3d surface = dehomogenize(depthToCamera_, scale * depthRay);
      // This cross product reverses direction when the surface passes to the other side of the
      // ray. For the ray (0, 0, 1), the surface point (0.1, 0, 2) gives (0, -0.1, 0) and (-0.05,
      // 0, 2) gives (0, 0.05, 0); their dot product of -0.005 reveals the crossing.
      const Eigen::Vector3d side = surface.cross(ray);
      if (!found) {
        firstSide = side;
        found = true;
      } else if (firstSide.dot(side) < 0.0) {
        // Projects the surface sample onto the ray, so the result lies exactly on the line of
        // sight: (-0.05, 0, 2) becomes (0, 0, 2) and 4 is returned. This holds for a ray of unit
        // length, where `along` is the distance itself.
        const double along = surface.dot(ray);
        point = along * ray;
        return static_cast<float>(along * along);
      }
    }
    return -1.0f;
  }

  // Appends to the cloud, so it relies on getPointCloud having created it and on setup having
  // emptied it. A second run in the same use would double the points, which cloudReady_ prevents.
  void computePointCloud() {
    const odometry::TrackerDepthParameters& parameters = parameters_.depth;
    // Checked at creation too, but the record may have been changed since.
    const unsigned stride = parameters.stereoPointCloudStride;
    if (stride == 0) {
      util::fatal("%s", kZeroStrideMessage);
    }
    const float minDepth = parameters.stereoPointCloudMinDepth;
    const float maxDepth = parameters.stereoPointCloudMaxDepth;
    const float minSquared = minDepth * minDepth;
    const float maxSquared = maxDepth * maxDepth;
    const bool withNormals = parameters.pointCloudNormalsEnabled;
    const int radius = parameters.pointCloudNormalsNeighbourRadius;
    const float maxNeighbourDistance = parameters.pointCloudNormalsMaxNeighbourDistance;
    const float maxNeighbourSquared = maxNeighbourDistance * maxNeighbourDistance;
    const int width = depthWidth_;
    const int height = depthHeight_;

    PointCloud& cloud = *cloud_;
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (int y = 0; y < height; y += static_cast<int>(stride)) {
      for (int x = 0; x < width; x += static_cast<int>(stride)) {
        cv::Point3f found;
        const float squaredDistance = getPointAtDepthPixel(x, y, found);
        // minSquared is at least 0, so the failure values 0 and -1 drop out here too; the negated
        // form also rejects NaN.
        if (!(squaredDistance > minSquared && squaredDistance < maxSquared)) continue;
        const Eigen::Vector3f p(found.x, found.y, found.z);
        if (withNormals) {
          neighbours_.clear();
          neighbours_.push_back(p);
          // Neighbours are taken at full resolution whatever the stride, within a disc: radius 2
          // keeps (2, 0) but not (2, 1), since 4 + 1 > 4, which leaves up to 12 neighbours.
          for (int dx = -radius; dx <= radius; ++dx) {
            for (int dy = -radius; dy <= radius; ++dy) {
              if ((dx == 0 && dy == 0) || dx * dx + dy * dy > radius * radius) continue;
              const int nx = x + dx;
              const int ny = y + dy;
              if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
              cv::Point3f neighbour;
              if (getPointAtDepthPixel(nx, ny, neighbour) <= 0.0f) continue;
              const Eigen::Vector3f q(neighbour.x, neighbour.y, neighbour.z);
              // Pixels next to each other can show different surfaces at a depth edge; points too
              // far from p would tilt the normal.
              if ((q - p).squaredNorm() < maxNeighbourSquared) {
                neighbours_.push_back(q);
              }
            }
          }
          // Drops the whole point, not just its normal, so that normals and points keep matching
          // indices. At radius 1 there are only four neighbours, and all of them must qualify to
          // reach the five points needed.
          if (neighbours_.size() <= kMinNormalPoints) continue;
          cloud.normals.push_back(normalOf(p));
        }
        cloud.points.push_back(p);
        sum += p;
      }
    }
    // An empty cloud keeps its center, as the mean would divide by zero.
    if (!cloud.points.empty()) {
      cloud.center = sum / static_cast<float>(cloud.points.size());
    }
  }

  // The direction of least spread of the neighbour points, facing the camera at the origin.
  Eigen::Vector3f normalOf(const Eigen::Vector3f& p) const {
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f& q : neighbours_) mean += q;
    mean /= static_cast<float>(neighbours_.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f& q : neighbours_) {
      const Eigen::Vector3f d = q - mean;
      // The sum is not divided by the number of points, because that would scale the eigenvalues
      // but leave their directions as they are.
      scatter += d * d.transpose();
    }
    // The closed-form solver scales the matrix first, so single precision keeps the direction
    // well within what normals need, at a fraction of the iterative solver's cost. Eigenvalues
    // come in increasing order: the first vector is the normal.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.computeDirect(scatter);
    Eigen::Vector3f normal = solver.eigenvectors().col(0);
    // An eigenvector's sign is arbitrary, so it is turned towards the origin. For p = (0, 0, 2) on
    // a plane of constant z, the vector (0, 0, 1) gives -2 and is flipped to (0, 0, -1).
    if ((-p).dot(normal) < 0.0f) {
      normal = -normal;
    }
    if (normal.squaredNorm() > 0.0f) {
      normal.normalize();
    }
    return normal;
  }

  const TrackerSettings parameters_;
  int cameraWidth_ = 0;
  int cameraHeight_ = 0;
  double depthScale_ = 1.0;
  bool aligned_ = true;
  std::shared_ptr<const Camera> camera_;
  std::shared_ptr<const Camera> depthCamera_;
  Eigen::Matrix4d cameraToDepth_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d depthToCamera_ = Eigen::Matrix4d::Identity();
  // Tells a computed cloud that happens to be empty from one not yet computed.
  bool cloudReady_ = false;
  std::unique_ptr<PointCloud> cloud_;
  std::shared_ptr<util::Bitmap> depth_;
  // The depth picture's size, read once: the queries need it for every pixel.
  int depthWidth_ = 0;
  int depthHeight_ = 0;
  // Not owned; null means that depth_ holds raw depth.
  const DisparityEstimator* interpreter_ = nullptr;
  // The pixel and its neighbours while a normal is estimated; kept to reuse its storage.
  std::vector<Eigen::Vector3f> neighbours_;
};

}  // namespace

std::unique_ptr<DepthFrame> DepthFrame::create(const TrackerSettings& parameters) {
  // Rejects a zero stride early, with an exception the caller can handle; found later, in
  // computePointCloud, it is fatal.
  if (parameters.depth.stereoPointCloudStride == 0) {
    throw std::runtime_error(kZeroStrideMessage);
  }
  return std::make_unique<DepthFrameImpl>(parameters);
}

}  // namespace tracker
