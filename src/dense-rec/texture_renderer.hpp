#pragma once

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct SlamReconstructionParameters;
}

namespace quillmere {
class Bitmap;
}

namespace denserec {

// One key-frame view of one mesh face.
struct TextureCandidate {
  // Key frame of the source image; 0 for a face coloured from its vertex colours.
  std::int32_t imageId = 0;
  // The face corners in the source image, (x / width, 1 - y / height).
  std::array<Eigen::Vector2f, 3> uv = {
      Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero()};
  // Red, green, blue of the three corners (vertex-colour candidates only).
  std::array<std::array<std::uint8_t, 3>, 3> colors = {};
  bool useVertexColors = false;
  // View score; over the chosen candidates of a blended face the scores sum to 1.
  float score = 0.0f;
};

// Builds the single texture image (the atlas) of a textured mesh. Key-frame images are kept in a
// mosaic of square-grid cells of fixed total size, at most `recTexMaxSize` pixels on its longer
// side: when the cells run out the grid doubles and every stored image is halved, so the atlas
// never grows. The atlas is the mosaic with faces coloured from vertex colours (2x2 patches in
// free cells) and faces blended from several views drawn over it.
//
// Texture coordinates follow the OBJ convention: u from the left, v from the bottom, 0..1. The
// mosaic and atlas are 8-bit BGR. Used on the reconstruction thread only.
class TextureRenderer {
 public:
  virtual ~TextureRenderer() = default;

  // Stores `image` (grey, RGB, RGBA, BGR or BGRA, 8 bits per channel) in a cell of its own under
  // `id` (not 0, not registered), reusing the cell of a removed image when there is one. The
  // first image fixes the mosaic's size; every later one should have the same size. Throws
  // std::runtime_error for another pixel format, and when `recTexMaxSize` is not above the first
  // image's larger side.
  virtual void addImage(int id, const quillmere::Bitmap& image) = 0;

  // Frees the image's cell; the pixels stay until the cell is reused. Unknown ids are ignored.
  virtual void removeImage(int id) = 0;

  // The atlas position of point `uv` of image `id`; (0, 0) for id 0. Throws std::out_of_range for
  // an unregistered id.
  virtual Eigen::Vector2f atlasCoordinates(int id, const Eigen::Vector2f& uv) const = 0;

  // Starts a new atlas from the mosaic and rewinds the colour patches. Once per reconstruction,
  // before faces are drawn.
  virtual void clear() = 0;

  // Grows the grid once when the free cells cannot hold `patchCount` colour patches.
  virtual void reserve(std::size_t patchCount) = 0;

  // Draws `face`'s triangle (the image and corners of its first candidate) into the atlas,
  // blending `candidates` by their scores. A candidate whose source region is empty leaves the
  // face as the mosaic shows it ("empty src rect" warning).
  virtual void copyRegion(const TextureCandidate& face,
                          const std::vector<TextureCandidate>& candidates) = 0;

  // Writes the candidate's three colours as a 2x2 patch into a free cell and returns the atlas
  // coordinates of its corners. Patches that do not fit share pixel (0, 0).
  virtual std::array<Eigen::Vector2f, 3> addColorPatch(const TextureCandidate& candidate) = 0;

  // The atlas of the last `clear` and the faces drawn since. Later calls never write pixels that
  // another cv::Mat shares, so a copy of this header may be kept as a mesh's texture.
  virtual const cv::Mat& atlas() const = 0;

  // `parameters` must outlive the renderer.
  static std::unique_ptr<TextureRenderer> create(
      const odometry::SlamReconstructionParameters& parameters);
};

}  // namespace denserec
