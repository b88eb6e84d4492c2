/*
 * Collects, for each triangle, the key frames recorded in the octree cells around it, scores those
 * that see it, lets the topology thin them, and writes the survivors into a mesh as atlas
 * coordinates. Cameras and poses last from one reconstruction to the next, while the view lists
 * are rebuilt by chooseViews. addFaceTexture reads those lists by triangle number, so it has to
 * follow chooseViews on the same triangles. finish comes last because it prunes images by the
 * topology's state from that chooseViews.
 */
#include "dense-rec/mesh_texturing.hpp"

#include "api/mapping.hpp"
#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/fused_octree.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/mesh_smoothing.hpp"
#include "dense-rec/mesh_topology.hpp"
#include "dense-rec/sync_reconstruction.hpp"
#include "dense-rec/texture_renderer.hpp"
#include "util/bitmap.hpp"

#include <Eigen/Geometry>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <map>
#include <set>

// Views of a triangle t with corners a, b, c, centroid g and first-vertex normal N0 (pointing out
// of the surface): the key frames whose samples lie in the cells around the finest lattice vertex
// near g, coarser cells tried while none qualifies. Key frame k qualifies when g is in front of
// its camera, s = -((R N0) . v) v_z > 0 for the unit direction v from the camera to g (the face
// turned toward the camera and near the optical axis), and all three corners land inside its
// image; its score is s / (1 + distance to g).

namespace denserec {

namespace {

// The smallest score sum a blended face is normalised by.
constexpr float kMinScoreSum = 1e-10f;

class MeshTexturingImpl final : public MeshTexturing {
 public:
  explicit MeshTexturingImpl(const odometry::SlamReconstructionParameters& parameters)
      : parameters_(parameters),
        renderer_(TextureRenderer::create(parameters)),
        topology_(MeshTopology::create()) {}

  const quillmere::Camera* addKeyFrame(std::int32_t id,
                                       const quillmere::mapping::Frame* colorFrame,
                                       const Eigen::Matrix4f& worldToCamera) override {
    // The pose is replaced on every call while the image is registered once, so a key frame whose
    // pose changes gets new views from the pixels already held.
    worldToCamera_[id] = worldToCamera;
    if (colorFrame && colorFrame->image && colorFrame->camera()) {
      const quillmere::Bitmap& image = *colorFrame->image;
      // One size serves all cameras: inImage and the texture coordinates use it for every key
      // frame, so the images need equal dimensions.
      width_ = image.getWidth();
      height_ = image.getHeight();
      if (id != 0 && !textureCameras_.count(id)) {
        renderer_->addImage(id, image);
        textureCameras_[id] = colorFrame->camera();
      }
    }
    // Looked up again instead of being returned from the branch above, so a later call without an
    // image still yields the camera registered earlier.
    const auto found = textureCameras_.find(id);
    return found == textureCameras_.end() ? nullptr : found->second.get();
  }

  bool seesPoint(const quillmere::Camera& camera, const Eigen::Vector3f& point) const override {
    quillmere::PixelCoordinates pixel;
    // The projection is tested first; when it fails, `pixel` is not read.
    return camera.rayToPixel({point.x(), point.y(), point.z()}, pixel) && inImage(pixel);
  }

  bool hasImages() const override { return !textureCameras_.empty(); }

  void chooseViews(const FusedOctree& octree,
                   const std::vector<Triangle>& triangles,
                   const std::vector<Eigen::Vector3f>& positions,
                   const std::vector<VertexInfo>& vertices) override {
    topology_->clear();
    // The cached lists come from sample ranges of the previous octree and would name wrong key
    // frames for the new one.
    cellSources_.clear();
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      findViews(octree, triangles[t], positions, vertices);
      for (const TextureCandidate& candidate : views_) {
        topology_->addCandidate(static_cast<int>(t), candidate);
      }
    }
    // Has to wait for the candidates of all triangles, because an image's weights depend on the
    // whole region it sees.
    topology_->build(triangles);

    entries_.clear();
    // Holds a leading 0 plus one end offset per triangle. Triangles with 2, 0 and 1 entries give
    // 0, 2, 2, 3, so the empty range of the middle one marks a face without texture.
    entryBegin_.assign(1, 0);
    std::size_t patches = 0;
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      topology_->getCandidates(static_cast<int>(t), views_);
      // The list is empty when findViews found nothing, and also when build removed every
      // candidate for lack of weight.
      if (views_.empty()) {
        if (parameters_.recTexVertexColors) {
          TextureCandidate candidate;
          for (int k = 0; k < 3; ++k) candidate.colors[k] = vertices[triangles[t][k]].color;
          candidate.useVertexColors = true;
          candidate.score = 1.0f;
          entries_.push_back(candidate);
        }
      } else if (!parameters_.recTexMultiband || views_.front().useVertexColors) {
        // The topology sorts the best view first, so the front alone is kept, at full weight.
        entries_.push_back(views_.front());
        entries_.back().score = 1.0f;
      } else {
        // Blending weights of a face add up to 1: scores 0.3 and 0.1 become 0.75 and 0.25. For
        // sums below kMinScoreSum the floor is the divisor, which keeps a zero sum from dividing
        // by zero.
        float sum = 0.0f;
        for (const TextureCandidate& candidate : views_) sum += candidate.score;
        for (TextureCandidate& candidate : views_) candidate.score /= std::max(kMinScoreSum, sum);
        entries_.insert(entries_.end(), views_.begin(), views_.end());
      }
      // The triangle's end offset is not pushed yet, so back() is still its begin. Each face
      // counted here makes one addColorPatch call in addFaceTexture.
      if (entryBegin_.back() < entries_.size() && entries_[entryBegin_.back()].useVertexColors) {
        ++patches;
      }
      entryBegin_.push_back(entries_.size());
    }
    renderer_->reserve(patches);
    renderer_->clear();
  }

  bool addFaceTexture(std::size_t triangle, Mesh& mesh) override {
    const std::size_t begin = entryBegin_[triangle];
    const std::size_t end = entryBegin_[triangle + 1];
    // Returns before the mesh is touched, so the caller can leave the face out without undoing
    // anything.
    if (begin == end) return false;
    const TextureCandidate& first = entries_[begin];
    // Taken before the three corners are appended: with 30 coordinates present the face refers to
    // 30, 31 and 32. This relies on a colour patch also yielding three coordinates.
    const auto index = static_cast<std::uint32_t>(mesh.texCoords.size());
    if (first.useVertexColors) {
      for (const Eigen::Vector2f& uv : renderer_->addColorPatch(first))
        mesh.texCoords.push_back(uv);
    } else {
      for (int k = 0; k < 3; ++k) {
        mesh.texCoords.push_back(renderer_->atlasCoordinates(first.imageId, first.uv[k]));
      }
    }
    mesh.faceTexCoords.push_back({index, index + 1, index + 2});
    mesh.faceTextures.push_back(kAtlasTexture);
    if (parameters_.recTexMultiband && first.imageId != 0) {
      // views_ is free for reuse here, since its contents matter only inside chooseViews. `first`
      // points into entries_, which stays unchanged, so the reference remains valid.
      views_.assign(entries_.begin() + static_cast<std::ptrdiff_t>(begin),
                    entries_.begin() + static_cast<std::ptrdiff_t>(end));
      renderer_->copyRegion(first, views_);
    }
    return true;
  }

  void attachAtlas(Mesh& mesh) const override {
    // The placeholder takes index 0 so that the atlas lands on kAtlasTexture; the mesh must arrive
    // without textures for this to hold.
    mesh.textures.emplace_back();
    // Shares the pixels: the renderer never draws into an atlas that a mesh holds.
    mesh.textures.push_back(renderer_->atlas());
  }

  void finish(const std::vector<QueuedKeyFrame>& queue) override {
    queueIds_.clear();
    for (const QueuedKeyFrame& entry : queue) {
      queueIds_.insert(static_cast<std::int32_t>(entry.keyFrame.id));
    }
    // The conversion truncates: 10 queued key frames at a ratio of 0.75 keep 7 images.
    const auto keep =
        static_cast<int>(static_cast<float>(queue.size()) * parameters_.recTexKeepRatio);
    topology_->dropImages(keep, dropped_);
    dropSet_.clear();
    dropSet_.insert(dropped_.begin(), dropped_.end());
    for (auto it = textureCameras_.begin(); it != textureCameras_.end();) {
      // An image survives only if its key frame is still queued and the topology kept it. A queued
      // key frame whose image is dropped here keeps its pose, and addKeyFrame registers the image
      // afresh if it is given one again.
      if (queueIds_.count(it->first) && !dropSet_.contains(it->first)) {
        ++it;
        continue;
      }
      renderer_->removeImage(it->first);
      it = textureCameras_.erase(it);
    }
    for (auto it = worldToCamera_.begin(); it != worldToCamera_.end();) {
      it = queueIds_.count(it->first) ? std::next(it) : worldToCamera_.erase(it);
    }
  }

 private:
  // The mesh's texture 1 is the atlas; texture 0 is an empty placeholder.
  static constexpr std::int32_t kAtlasTexture = 1;

  // The upper bounds are exclusive: at width 640, x = 639.5 is inside and 640 is not. Before the
  // first image the size is -1, so every pixel is outside.
  bool inImage(const quillmere::PixelCoordinates& pixel) const {
    return pixel.x >= 0.0f && pixel.y >= 0.0f && pixel.x < static_cast<float>(width_) &&
           pixel.y < static_cast<float>(height_);
  }

  // Fills views_ with the views of one triangle.
  void findViews(const FusedOctree& octree,
                 const Triangle& triangle,
                 const std::vector<Eigen::Vector3f>& positions,
                 const std::vector<VertexInfo>& vertices) {
    views_.clear();
    const std::array<Eigen::Vector3f, 3> corners = {
        positions[triangle[0]], positions[triangle[1]], positions[triangle[2]]};
    const Eigen::Vector3f normal = triangleNormal(corners[0], corners[1], corners[2]);
    const Eigen::Vector3f centroid = (corners[0] + corners[1] + corners[2]) / 3.0f;
    const Eigen::Vector3f& vertexNormal = vertices[triangle[0]].normal;
    // The winding and the stored normal disagree about which side is outside, so no facing score
    // would be meaningful; the triangle gets no views.
    if (vertexNormal.dot(normal) < 0.0f) return;

    const Cube& cube = octree.cube();
    std::array<CellKey, 8> around;
    // Stops at the finest depth that yields a view, so coarser cells, which gather samples from
    // farther away, serve only as a fallback.
    for (int depth = octree.maxDepth(); depth >= 0 && views_.empty(); --depth) {
      const std::uint64_t vertex = cube.vertexKeyAt(centroid, depth);
      if (octree.vertexDepth(vertex) < depth) continue;
      // Cells grow as the depth falls, so once one is too coarse the remaining ones are too, and
      // the search ends. With a cell size of 0.05 and a threshold of 4, cells wider than 0.2 are
      // not searched and the face falls back to its vertex colours.
      if (parameters_.recTexVertexColors &&
          cube.cellEdge(depth) > parameters_.recCellSize * parameters_.rexTexVertexColorThreshold) {
        return;
      }
      ids_.clear();
      const int count = vertexCells(vertex, depth, around);
      for (int i = 0; i < count; ++i) {
        if (const OctreeCell* cell = octree.findCell(around[i])) {
          // The list must be copied out before the next cellSources call, because an insertion can
          // rehash the flat map and invalidate the reference.
          const std::vector<std::int32_t>& sources = cellSources(octree, around[i], *cell);
          ids_.insert(ids_.end(), sources.begin(), sources.end());
        }
      }
      // Neighbouring cells often share key frames. Without removing duplicates, one key frame
      // would become several candidates for the face and count repeatedly in the blend.
      std::sort(ids_.begin(), ids_.end());
      ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
      for (const std::int32_t id : ids_) addView(id, corners, centroid, vertexNormal);
    }
  }

  void addView(std::int32_t id,
               const std::array<Eigen::Vector3f, 3>& corners,
               const Eigen::Vector3f& centroid,
               const Eigen::Vector3f& vertexNormal) {
    const auto pose = worldToCamera_.find(id);
    const auto camera = textureCameras_.find(id);
    // Samples can name key frames whose image was not registered or has since been removed; these
    // are passed over.
    if (pose == worldToCamera_.end() || camera == textureCameras_.end()) return;
    const Eigen::Matrix4f& worldToCamera = pose->second;
    const Eigen::Vector4f homogeneous = worldToCamera * centroid.homogeneous();
    const Eigen::Vector3f p = homogeneous.head<3>() / homogeneous.w();
    if (p.z() < 0.0f) return;
    const float distance = p.norm();
    const Eigen::Vector3f direction = p / distance;
    // Both factors are cosines, so facing is at most 1 for a unit normal and a rigid pose. A
    // centroid at (0, 0, 2) with camera-space normal (0, 0, -1) gives facing 1 and a score of 1 /
    // 3.
    const float facing =
        -(worldToCamera.topLeftCorner<3, 3>() * vertexNormal).dot(direction) * direction.z();
    // Written as a negation so that NaN is rejected too, which arises when the centroid coincides
    // with the camera centre and the direction is 0 / 0.
    if (!(facing > 0.0f)) return;
    TextureCandidate candidate;
    candidate.imageId = id;
    candidate.score = facing * (1.0f / (1.0f + distance));
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector4f corner = worldToCamera * corners[k].homogeneous();
      const Eigen::Vector3d inCamera = (corner.head<3>() / corner.w()).cast<double>();
      quillmere::PixelCoordinates pixel;
      // A single corner outside rejects the view, so a face is not textured from an image that
      // shows just part of it.
      if (!camera->second->rayToPixel({inCamera.x(), inCamera.y(), inCamera.z()}, pixel) ||
          !inImage(pixel)) {
        return;
      }
      // Pixel rows run downwards and texture rows upwards, hence the flip: in a 640 x 480 image,
      // pixel (320, 120) becomes (0.5, 0.75).
      candidate.uv[k] = {pixel.x / static_cast<float>(width_),
                         1.0f - pixel.y / static_cast<float>(height_)};
    }
    views_.push_back(candidate);
  }

  // The key frames whose samples lie in the cell, ascending; made on first use per
  // reconstruction.
  const std::vector<std::int32_t>& cellSources(const FusedOctree& octree,
                                               const CellKey& key,
                                               const OctreeCell& cell) {
    // A cell without usable sources keeps its empty list in the map, so it is not scanned again
    // for the next triangle.
    const auto [entry, inserted] = cellSources_.try_emplace(key);
    std::vector<std::int32_t>& sources = entry->second;
    if (inserted) {
      for (std::uint32_t s = cell.samplesBegin; s < cell.samplesEnd; ++s) {
        const std::int32_t id = octree.sampleAt(s).sourceId;
        // Samples tagged 0 have no image that could texture a face.
        if (id != 0) sources.push_back(id);
      }
      std::sort(sources.begin(), sources.end());
      sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    }
    return sources;
  }

  const odometry::SlamReconstructionParameters& parameters_;
  std::unique_ptr<TextureRenderer> renderer_;
  std::unique_ptr<MeshTopology> topology_;
  // Size of the last image seen; -1 before the first.
  int width_ = -1;
  int height_ = -1;
  // The cameras of the registered images, by key frame.
  std::map<std::int32_t, std::shared_ptr<const quillmere::Camera>> textureCameras_;
  // Primary camera of every key frame of the current queue.
  std::map<std::int32_t, Eigen::Matrix4f> worldToCamera_;
  absl::flat_hash_map<CellKey, std::vector<std::int32_t>> cellSources_;
  // The chosen views of triangle t are entries_[entryBegin_[t] .. entryBegin_[t + 1] - 1].
  std::vector<TextureCandidate> entries_;
  // One element longer than the triangle list after chooseViews.
  std::vector<std::size_t> entryBegin_;
  // Scratch.
  std::vector<TextureCandidate> views_;
  std::vector<std::int32_t> ids_;
  std::set<std::int32_t> queueIds_;
  std::vector<int> dropped_;
  absl::flat_hash_set<int> dropSet_;
};

}  // namespace

std::unique_ptr<MeshTexturing> MeshTexturing::create(
    const odometry::SlamReconstructionParameters& parameters) {
  return std::make_unique<MeshTexturingImpl>(parameters);
}

}  // namespace denserec
