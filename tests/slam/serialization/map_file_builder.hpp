#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace maptest {

// Lays out map-file bytes field by field, as the format's tables list them, independently of the
// writer; remembers where each count went so tests can damage it.
class MapFileBuilder {
 public:
  template <typename T>
  MapFileBuilder& value(T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.append(raw, sizeof(T));
    return *this;
  }
  MapFileBuilder& i32(std::int32_t v) { return value(v); }
  MapFileBuilder& f32(float v) { return value(v); }
  MapFileBuilder& f64(double v) { return value(v); }
  MapFileBuilder& u8(std::uint8_t v) { return value(v); }

  MapFileBuilder& count(std::int32_t n) {
    countOffsets.push_back(bytes.size());
    return i32(n);
  }

  MapFileBuilder& version(const std::string& text) {
    count(static_cast<std::int32_t>(text.size()));
    for (const char c : text) i32(c);
    return *this;
  }

  // Column-major, as the file stores a pose.
  MapFileBuilder& pose(const Eigen::Matrix4d& matrix) {
    for (int i = 0; i < 16; ++i) f64(matrix.data()[i]);
    return *this;
  }

  // 18 floats: first, first + 1, ...
  MapFileBuilder& uncertainty(float first) {
    for (int i = 0; i < 18; ++i) f32(first + i);
    return *this;
  }

  std::string bytes;
  std::vector<std::size_t> countOffsets;
};

// Poses whose rotation blocks hold only 0 and ±1 come back from the pose conversions bit for bit,
// so a file made of them saves to the same bytes it was read from.
inline Eigen::Matrix4d exactPose(int halfTurnAxis, double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  if (halfTurnAxis >= 0) {
    for (int axis = 0; axis < 3; ++axis) matrix(axis, axis) = axis == halfTurnAxis ? 1.0 : -1.0;
  }
  matrix.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return matrix;
}

// The fields of a two-key-frame file that tests change to damage it; the defaults make a
// well-formed file whose camera ids are already shifted, so it saves to the same bytes.
struct TwoKeyFrameFile {
  std::string version = "1.22.1";
  std::int32_t descriptorIndices[2] = {1, 2};
  std::int32_t mapPointIds[2] = {5, 7};
  double firstMapPointX = 1.5;
  std::int32_t referencedDescriptors[2] = {1, 2};  // the one descriptor of each map point
  std::int32_t cameraIds[2] = {1000000, 1000001};
  std::int32_t secondCameraType = 0;
  std::int32_t secondCameraParameterCount = 0;
  double firstFocalLengthX = 400.0;
  std::int32_t keyFrameIds[2] = {1, 2};
  double firstTime = 100.5;
  std::int32_t firstPrevious = 0;
  std::int32_t firstVioMarker = 0;
  std::int32_t firstObservedMapPoints[2] = {5, 7};
  std::int32_t secondPrevious = 1;
  std::int32_t secondVioMarker = 1;
  std::int32_t secondObservedMapPoint = 7;
  std::int32_t secondKeyPointCamera = 1000000;
  std::int32_t secondKeyPointCount = 1;
  std::int32_t linkIds[2] = {2, 1};
  std::int32_t firstNormalCount = 2;
  std::int32_t firstColorCount = 2;
};

// The file: descriptors 1 and 2, map points 5 and 7, a PINHOLE camera and a NONE camera, key
// frame 1 (two observations through both cameras, a cloud of two points with normals and colours)
// and key frame 2 (after 1, with VIO constraint, one observation, a link to 1, one point, a prior
// with orientation).
inline MapFileBuilder buildTwoKeyFrameFile(const TwoKeyFrameFile& f = {}) {
  MapFileBuilder b;
  b.version(f.version);

  b.count(2);
  for (int d = 0; d < 2; ++d) {
    b.i32(f.descriptorIndices[d]);
    for (int i = 0; i < 32; ++i) b.u8(static_cast<std::uint8_t>(d * 100 + i));
    b.f32(0.6f).f32(-0.8f * d).f32(0.0f).f32(-1.0f + d);
  }

  b.count(2);
  for (int m = 0; m < 2; ++m) {
    b.i32(f.mapPointIds[m]).f64(m == 0 ? f.firstMapPointX : 2.5).f64(-2.0).f64(4.25 * (m + 1));
    b.count(1).i32(f.referencedDescriptors[m]);
  }

  b.count(2);
  b.i32(f.cameraIds[0]).pose(exactPose(-1, 0, 0, 0)).i32(1);
  b.count(4).f64(f.firstFocalLengthX).f64(410.0).f64(320.5).f64(240.5);
  b.i32(f.cameraIds[1]).pose(exactPose(0, 0.1, 0.0, -0.05)).i32(f.secondCameraType);
  b.count(f.secondCameraParameterCount);
  for (int i = 0; i < f.secondCameraParameterCount && i < 8; ++i) b.f64(1.0);

  b.count(2);
  // Key frame 1.
  b.i32(f.keyFrameIds[0])
      .f64(f.firstTime)
      .pose(exactPose(1, 1, 2, 3))
      .pose(exactPose(-1, 1.5, 2, 3));
  b.u8(1).i32(f.firstPrevious).i32(f.firstVioMarker);
  if (f.firstVioMarker == 1) b.pose(exactPose(-1, 0, 0, 0)).uncertainty(0.0f);
  b.count(2);
  b.f32(2.5f).u8(1).i32(f.firstObservedMapPoints[0]).count(2);
  b.i32(1000000).f32(10.5f).f32(20.25f).i32(f.cameraIds[1]).f32(-0.5f).f32(0.25f);
  b.f32(-1.0f).u8(0).i32(f.firstObservedMapPoints[1]).count(1).i32(1000000).f32(30.0f).f32(40.0f);
  b.count(0);  // links
  b.count(2).f32(0.5f).f32(0.0f).f32(1.0f).f32(-1.0f).f32(0.25f).f32(2.0f);
  b.count(f.firstNormalCount);
  for (int i = 0; i < f.firstNormalCount && i < 8; ++i) b.f32(0.0f).f32(0.0f).f32(-1.0f);
  b.count(f.firstColorCount);
  for (int i = 0; i < f.firstColorCount && i < 8; ++i) b.u8(255).u8(i * 100).u8(7);
  b.u8(0);
  // Key frame 2.
  b.i32(f.keyFrameIds[1]).f64(101.25).pose(exactPose(2, 2, 2, 3)).pose(exactPose(-1, 2.5, 2, 3));
  b.u8(0).i32(f.secondPrevious).i32(f.secondVioMarker);
  if (f.secondVioMarker == 1) b.pose(exactPose(2, 1, 0, 0)).uncertainty(0.5f);
  b.count(1);
  b.f32(4.0f).u8(0).i32(f.secondObservedMapPoint).count(f.secondKeyPointCount);
  for (int i = 0; i < f.secondKeyPointCount && i < 8; ++i) {
    b.i32(f.secondKeyPointCamera).f32(11.0f).f32(12.0f);
  }
  b.count(1).i32(f.linkIds[0]).i32(f.linkIds[1]).pose(exactPose(1, -1, 0, 0)).uncertainty(2.0f);
  b.count(1).f32(0.0f).f32(0.0f).f32(2.0f).count(0).count(0);
  b.u8(1).f64(101.0).f64(2.0).f64(2.0).f64(3.0);
  for (int i = 0; i < 9; ++i) b.f64(i == 0 || i == 4 || i == 8 ? 0.25 : 0.0);
  b.u8(1).f64(0.0).f64(0.0).f64(1.0).f64(0.0);  // x, y, z, w: a half turn about z
  for (int i = 0; i < 9; ++i) b.f64(i == 0 || i == 4 || i == 8 ? 0.01 : 0.0);
  for (int i = 0; i < 16; ++i) b.f32(i % 5 == 0 ? 1.0f : 0.0f);
  return b;
}

}  // namespace maptest
