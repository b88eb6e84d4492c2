/*
 * Presents the engine's point clouds and meshes as public mapping records. Each wrapper shares
 * ownership of its source and reads from it in place, so the source must not change once wrapped.
 * Single elements are converted to public types on each call, while the array getters hand out
 * pointers into the source's storage, or null when there is nothing to point at; these stay valid
 * as long as the wrapper lives. Colours are the exception: their array is unpacked into a buffer
 * of the wrapper's own on first request.
 */
#include "slam/mapper/mapping_records.hpp"

#include "api/mapping.hpp"
#include "dense-rec/mesh.hpp"
#include "tracker/point_cloud.hpp"
#include "util/color_list.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace slam {

namespace {

using quillmere::Vector3f;

Vector3f toVector3f(const Eigen::Vector3f& v) {
  return {v.x(), v.y(), v.z()};
}

const Eigen::Vector3f& checkedAt(const std::vector<Eigen::Vector3f>& values,
                                 std::size_t index,
                                 const char* what) {
  // With 3 values, index 2 passes and index 3 throws. The reference returned points into `values`.
  if (index >= values.size()) {
    throw std::out_of_range(
        util::format("%s index %zu out of range, there are %zu", what, index, values.size()));
  }
  return values[index];
}

// Colour `index` of `colors` as red, green, blue: a grey entry three times, two channels as
// (c0, c1, 0); a list without channels gives black for any index.
std::array<std::uint8_t, 3> rgbAt(const util::ColorList& colors, std::size_t index) {
  // Must precede the division below, which would otherwise divide by zero, or by a huge number
  // once a negative count is converted.
  if (colors.channels <= 0) return {0, 0, 0};
  const auto channels = static_cast<std::size_t>(colors.channels);
  // Rounds down, so an incomplete last colour is not counted: 7 bytes at 3 channels are 2 colours.
  // Index 1 reads bytes 3 to 5, and index 2 throws instead of reading past the end.
  const std::size_t count = colors.bytes.size() / channels;
  if (index >= count) {
    throw std::out_of_range(
        util::format("colour index %zu out of range, there are %zu", index, count));
  }
  const std::uint8_t* c = colors.bytes.data() + index * channels;
  if (channels == 1) return {c[0], c[0], c[0]};
  // Channels after the third are ignored.
  return {c[0], c[1], channels >= 3 ? c[2] : std::uint8_t{0}};
}

class PointCloudImpl final : public quillmere::mapping::PointCloud {
 public:
  explicit PointCloudImpl(std::shared_ptr<const tracker::PointCloud> cloud)
      : cloud_(std::move(cloud)) {}

  std::size_t size() const override { return cloud_->points.size(); }
  bool empty() const override { return cloud_->points.empty(); }
  // A normal array of another length than the points' is no normal data: its rows could not be
  // read point by point.
  bool hasNormals() const override {
    return !cloud_->normals.empty() && cloud_->normals.size() == cloud_->points.size();
  }
  bool hasColors() const override {
    const util::ColorList& colors = cloud_->colors;
    // Needs one complete colour: 2 bytes at 3 channels count as none.
    return colors.channels > 0 && colors.bytes.size() >= static_cast<std::size_t>(colors.channels);
  }

  Vector3f getPosition(std::size_t index) const override {
    return toVector3f(checkedAt(cloud_->points, index, "point"));
  }
  // Checked against the normal array's own length, not hasNormals(): with 10 points and 5 normals,
  // hasNormals() is false, yet index 4 is answered and index 5 throws.
  Vector3f getNormal(std::size_t index) const override {
    return toVector3f(checkedAt(cloud_->normals, index, "normal"));
  }
  std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override {
    return rgbAt(cloud_->colors, index);
  }

  const float* getPositionData() const override {
    // An Eigen::Vector3f is three floats without padding, so the vector reads as one float array
    // with point i at offset 3 * i. front() is undefined on an empty vector, hence the test.
    return empty() ? nullptr : cloud_->points.front().data();
  }
  const float* getNormalData() const override {
    return hasNormals() ? cloud_->normals.front().data() : nullptr;
  }

  // Points beyond the last colour (a producer that coloured fewer points) read as black, so the
  // array always has size() rows.
  const std::uint8_t* getRGB24Data() const override {
    if (!hasColors()) return nullptr;
    // If the fill throws, the flag stays unset and the next call runs it again. After a completed
    // fill the buffer is not touched any more, so the returned pointer stays valid.
    std::call_once(rgbFilled_, [this] {
      const std::size_t points = size();
      // With 5 points and 3 colours the buffer gets 15 zero bytes and the loop fills the first 9,
      // leaving rows 3 and 4 black. Colours beyond the last point are left out.
      const std::size_t colored = std::min(points, cloud_->colors.count());
      rgb_.assign(3 * points, 0);
      for (std::size_t i = 0; i < colored; ++i) {
        const std::array<std::uint8_t, 3> rgb = rgbAt(cloud_->colors, i);
        std::copy(rgb.begin(), rgb.end(), rgb_.begin() + 3 * i);
      }
    });
    return rgb_.data();
  }

 private:
  const std::shared_ptr<const tracker::PointCloud> cloud_;
  // Written once, by the first getRGB24Data call; readers on other threads wait for it.
  mutable std::once_flag rgbFilled_;
  mutable std::vector<std::uint8_t> rgb_;
};

class MeshImpl final : public quillmere::mapping::Mesh {
 public:
  explicit MeshImpl(std::shared_ptr<const denserec::Mesh> mesh) : mesh_(std::move(mesh)) {}

  bool empty() const override { return mesh_->empty(); }
  // Unlike a point cloud's, a mesh's normals need not match the vertices in number, because faces
  // can refer to them through indices of their own.
  bool hasNormals() const override { return !mesh_->normals.empty(); }
  std::size_t vertexCount() const override { return mesh_->vertices.size(); }
  std::size_t normalCount() const override { return mesh_->normals.size(); }
  std::size_t faceCount() const override { return mesh_->faces.size(); }

  // Makes no index check of its own: the index goes to the engine's mesh as it is, and only the
  // three corners' positions and normals are converted.
  Triangle getTriangle(std::size_t index) const override {
    const denserec::Mesh::Triangle corners = mesh_->getTriangle(index, true);
    Triangle triangle;
    for (int i = 0; i < 3; ++i) {
      triangle.positions[i] = toVector3f(corners.positions[i]);
      triangle.normals[i] = toVector3f(corners.normals[i]);
    }
    return triangle;
  }

  const float* getPositionData() const override {
    return empty() ? nullptr : mesh_->vertices.front().data();
  }
  const float* getNormalData() const override {
    return hasNormals() ? mesh_->normals.front().data() : nullptr;
  }
  const std::uint32_t* getFaceVertices() const override {
    // The faces are tested separately from empty(), because front() must not be called on an empty
    // face list.
    return empty() || mesh_->faces.empty() ? nullptr : mesh_->faces.front().data();
  }
  // faceCount() rows, or none: a per-face array of another length breaks the mesh's invariant.
  const std::uint32_t* getFaceNormals() const override {
    // With 10 faces, 9 rows of normal indices give null, so a reader stepping through faceCount()
    // rows cannot run past the end.
    const bool present = hasNormals() && !mesh_->faceNormals.empty() &&
                         mesh_->faceNormals.size() == mesh_->faces.size();
    return present ? mesh_->faceNormals.front().data() : nullptr;
  }

  void saveObj(const std::string& path) const override {
    // For an empty mesh nothing is written and nothing is reported; a file already at `path` stays
    // as it was.
    if (!empty()) mesh_->saveObj(path);
  }

 private:
  const std::shared_ptr<const denserec::Mesh> mesh_;
};

}  // namespace

// `cloud` must not be null, as the wrapper dereferences it unchecked; the mapper calls this only
// for key frames that have one.
std::shared_ptr<const quillmere::mapping::PointCloud> createMappingPointCloud(
    std::shared_ptr<const tracker::PointCloud> cloud) {
  return std::make_shared<PointCloudImpl>(std::move(cloud));
}

// `mesh` must not be null either; the mapper's setMesh returns early on null.
std::shared_ptr<const quillmere::mapping::Mesh> createMappingMesh(
    std::shared_ptr<const denserec::Mesh> mesh) {
  return std::make_shared<MeshImpl>(std::move(mesh));
}

}  // namespace slam
