#pragma once

#include "util/color_list.hpp"

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace denserec {

// The dense reconstruction's triangle mesh, in world coordinates, as a structure of arrays. The
// writer keeps the invariants: each per-face array is empty (attribute absent) or holds one entry
// per face; every index points into its array; with textures, every face names a valid texture.
// No lock: a published mesh is never written again, so any thread may read it.
struct Mesh {
  using Face = std::array<std::uint32_t, 3>;

  std::vector<Eigen::Vector3f> vertices;
  // Addressed only through faceNormals.
  std::vector<Eigen::Vector3f> normals;
  // (u, v) in 0..1, u from the left and v from the bottom of the texture image; addressed only
  // through faceTexCoords.
  std::vector<Eigen::Vector2f> texCoords;
  // Addressed only through faceColors.
  util::ColorList colors;
  std::vector<Face> faces;
  std::vector<Face> faceNormals;
  std::vector<Face> faceColors;
  std::vector<Face> faceTexCoords;
  std::vector<float> faceCertainties;
  std::vector<std::int32_t> faceTextures;
  // 8-bit grey, 16-bit grey, 8-bit BGR or 8-bit BGRA. An empty image is a placeholder that is not
  // written out.
  std::vector<cv::Mat> textures;

  struct Triangle {
    std::array<Eigen::Vector3f, 3> positions;
    std::array<Eigen::Vector3f, 3> normals;
    // Red, green, blue in 0..1.
    std::array<Eigen::Vector3f, 3> colors;
    std::array<Eigen::Vector2f, 3> texCoords;
    float certainty;
    std::int32_t texture;
  };

  // Empties every array, the colour list included.
  void clear();
  // True when there are no vertices.
  bool empty() const;
  // The corners of face `face`; absent attributes read as zero, certainty as 1 and texture as -1.
  // With `flatNormals`, a mesh that has normals gets the unit face normal at all three corners
  // (zero for a degenerate face). Throws std::out_of_range for a face index past the last face,
  // and for a mesh whose arrays break the invariants.
  Triangle getTriangle(std::size_t face, bool flatNormals) const;
  // Writes a Wavefront OBJ at `path` and, when there are textures, the material file
  // (`path` without its extension + ".mtl") and one PNG per non-empty texture beside it, creating
  // the directory when missing. Failures to create the directory or write a file are printed as
  // one line each on standard error, and whatever can still be written is written. Throws
  // std::out_of_range, before writing anything, when a per-face array is shorter than `faces`.
  void saveObj(const std::string& path) const;
};

}  // namespace denserec
