/*
 * Runs the stages of a dense mesh rebuild one after another and hands the data between them
 * through members. Key-frame point clouds become world-space samples, the octree built from these
 * yields the triangles in `meshInfo_`, and the output pass turns those into faces, dropping the
 * uncertain ones. Each stage reads what the one before it left, so the order is fixed. Texturing,
 * when enabled, runs alongside: it takes in the images while samples are gathered, chooses views
 * once the vertices are smoothed, and gets the queue again at the end.
 */
#include "dense-rec/sync_reconstruction.hpp"

#include "api/type_convert.hpp"
#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/fused_octree.hpp"
#include "dense-rec/iso_octree.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/mesh_smoothing.hpp"
#include "dense-rec/mesh_texturing.hpp"
#include "util/diagnostics.hpp"
#include "util/timing_stats.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <atomic>
#include <random>

namespace denserec {

namespace {

class SyncReconstructionImpl final : public SyncReconstruction {
 public:
  // Whether texturing takes part is settled here: `texturing_` stays null for the object's
  // lifetime when `recTexturize` is off, and the later null checks rest on that. The fixed seed
  // makes the random draws repeatable from one run to the next.
  explicit SyncReconstructionImpl(const odometry::SlamReconstructionParameters& parameters)
      : parameters_(parameters),
        random_(0),
        octree_(parameters),
        texturing_(parameters.recTexturize ? MeshTexturing::create(parameters) : nullptr) {}

  void process(const std::vector<QueuedKeyFrame>& queue, Mesh& mesh) override {
    // Loaded once into a local, so the phases timed in this method report to the same object even
    // if the global is exchanged meanwhile.
    const auto stats = std::atomic_load(&util::denseReconstructionTimingStats);
    if (stats) stats->nextFrame();
    const auto phase = [&stats](const char* label) { return util::startTimer(stats, label); };
    // Cleared before the early returns below, which therefore leave an empty mesh rather than the
    // previous one.
    mesh.clear();
    if (queue.empty()) return;
    auto timer = phase("samples");
    gatherSamples(queue);
    // Can only be asked after gatherSamples, which registers the colour images.
    if (texturing_ && !texturing_->hasImages()) {
      util::warn("no color data for texturization\n");
      return;
    }
    timer = phase("octree");
    octree_.build(samples_, random_);
    // Only a warning: the mesh is still built, with cells coarser than requested.
    if (octree_.depthLimited()) {
      util::warn("the scene is too large for recCellSize %g: its cells stop at %g, depth %d\n",
                 parameters_.recCellSize,
                 octree_.cube().cellEdge(FusedOctree::kMaxRefineDepth),
                 FusedOctree::kMaxRefineDepth);
    }
    timer = phase("extraction");
    isoOctree::buildMesh<float>(octree_, meshInfo_);
    timer = phase("smoothing");
    smoothing_.apply(octree_, meshInfo_);
    timer = phase("mesh output");
    writeMesh(mesh);
    if (texturing_) texturing_->finish(queue);
  }

 private:
  void gatherSamples(const std::vector<QueuedKeyFrame>& queue) {
    samples_.clear();
    std::size_t withoutPose = 0;
    std::size_t nonFinite = 0;
    for (const QueuedKeyFrame& entry : queue) {
      const quillmere::mapping::KeyFrame& keyFrame = entry.keyFrame;
      const quillmere::mapping::FrameSet* frames = keyFrame.frameSet.get();
      if (!frames || !frames->primaryFrame) {
        ++withoutPose;
        continue;
      }
      // The id links a sample to its key frame's image; it becomes the sample's `sourceId` when
      // that image shows the point.
      const auto id = static_cast<std::int32_t>(keyFrame.id);
      const quillmere::CameraPose pose = frames->primaryFrame->cameraPose();
      const Eigen::Matrix4f cameraToWorld =
          api::toEigen(pose.getCameraToWorldMatrix()).cast<float>();
      const Eigen::Vector3f centre = api::toEigen(pose.getPosition()).cast<float>();
      const quillmere::Camera* camera = nullptr;
      if (texturing_) {
        const quillmere::mapping::Frame* colorFrame =
            entry.colorFrame ? entry.colorFrame.get() : frames->rgbFrame.get();
        // Registered even when the key frame has no point cloud, so its image can still serve as a
        // texture. The inverse pose maps world to camera.
        camera = texturing_->addKeyFrame(id, colorFrame, cameraToWorld.inverse());
      }
      if (keyFrame.pointCloud) {
        nonFinite += addSamples(*keyFrame.pointCloud, cameraToWorld, centre, id, camera);
      }
    }
    if (withoutPose > 0) {
      util::warn("skipped %zu queued key frames without a primary frame\n", withoutPose);
    }
    if (nonFinite > 0) util::warn("skipped %zu key-frame points that are not finite\n", nonFinite);
  }

  // Appends the cloud's points that lie within [recMinDistance, recMaxDistance] of the camera
  // centre; returns the number of points skipped for not being finite.
  std::size_t addSamples(const quillmere::mapping::PointCloud& cloud,
                         const Eigen::Matrix4f& cameraToWorld,
                         const Eigen::Vector3f& centre,
                         std::int32_t id,
                         const quillmere::Camera* camera) {
    const float* positions = cloud.getPositionData();
    if (!positions) return 0;
    const float* normals = cloud.hasNormals() ? cloud.getNormalData() : nullptr;
    const std::uint8_t* colors = cloud.hasColors() ? cloud.getRGB24Data() : nullptr;
    const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>();
    std::size_t nonFinite = 0;
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      const Eigen::Map<const Eigen::Vector3f> point(positions + 3 * i);
      const Eigen::Vector4f homogeneous = cameraToWorld * point.homogeneous();
      SurfaceSample sample;
      sample.position = homogeneous.head<3>() / homogeneous.w();
      // Must come before the range test: comparisons with NaN are false, so a NaN distance would
      // pass both limits and reach the octree.
      if (!sample.position.allFinite() ||
          (normals && !Eigen::Map<const Eigen::Vector3f>(normals + 3 * i).allFinite())) {
        ++nonFinite;
        continue;
      }
      const Eigen::Vector3f ray = sample.position - centre;
      sample.distance = ray.norm();
      // Both limits are inclusive: with a range of 0.5 to 4, points at exactly 0.5 or 4 are kept.
      if (sample.distance < parameters_.recMinDistance ||
          sample.distance > parameters_.recMaxDistance) {
        continue;
      }
      sample.rayDirection = ray / sample.distance;
      // Sample normals point away from the camera, like the viewing ray that stands in when the
      // cloud has none; the cloud's own normals are rotated into world axes and negated to match.
      sample.normal =
          normals
              ? Eigen::Vector3f(-(rotation * Eigen::Map<const Eigen::Vector3f>(normals + 3 * i)))
              : sample.rayDirection;
      sample.color.setZero();
      // 0 means that no image shows the sample.
      sample.sourceId = 0;
      if (colors) {
        sample.color =
            Eigen::Vector3f(colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]) / 255.0f;
        // Pure black counts as uncoloured; a single channel of 1 is enough to count as coloured.
        const bool colored = sample.color.squaredNorm() > 0.0f;
        if (parameters_.recSkipUncolored && !colored) continue;
        if (texturing_) {
          // The test takes the point in camera coordinates, as stored in the cloud, not the world
          // position.
          if (camera && texturing_->seesPoint(*camera, point)) {
            sample.sourceId = id;
          } else {
            // No image shows the point: its colour would not match the texture.
            sample.color.setZero();
            if (parameters_.recSkipUncolored) continue;
          }
        }
      }
      samples_.push_back(sample);
    }
    return nonFinite;
  }

  void writeMesh(Mesh& mesh) {
    mesh.clear();
    vertexInfos_.clear();
    // Colours and vertex infos are appended in step with the vertices, so one index serves all
    // three. As the mesh starts empty, the triangles' indices hold without an offset.
    for (const std::array<float, 3>& vertex : meshInfo_.vertices) {
      const Eigen::Vector3f position(vertex[0], vertex[1], vertex[2]);
      mesh.vertices.push_back(position);
      vertexInfos_.push_back(octree_.vertexInfo(position));
      mesh.colors.addRgb(vertexInfos_.back().color);
    }
    if (texturing_) {
      auto timer = util::startTimer(std::atomic_load(&util::denseReconstructionTimingStats),
                                    "texture views");
      // Needs all vertices and their infos, so it runs between the vertex and face loops.
      texturing_->chooseViews(octree_, meshInfo_.triangles, mesh.vertices, vertexInfos_);
    }
    for (std::size_t t = 0; t < meshInfo_.triangles.size(); ++t) {
      const std::array<std::size_t, 3>& triangle = meshInfo_.triangles[t];
      const Mesh::Face face = {static_cast<std::uint32_t>(triangle[0]),
                               static_cast<std::uint32_t>(triangle[1]),
                               static_cast<std::uint32_t>(triangle[2])};
      const Eigen::Vector3f normal =
          triangleNormal(mesh.vertices[face[0]], mesh.vertices[face[1]], mesh.vertices[face[2]]);
      const float certainty = faceCertainty(
          normal, {&vertexInfos_[face[0]], &vertexInfos_[face[1]], &vertexInfos_[face[2]]});
      // Written as a negation so that a NaN certainty also drops the face; one equal to the
      // minimum is dropped too. Vertices of dropped faces stay in the mesh, which keeps the
      // indices valid.
      if (!(certainty > parameters_.recMinCertainty)) continue;
      // `t` counts the triangles given to chooseViews, not the faces written: if triangle 0 was
      // dropped, triangle 1 becomes face 0 but is still looked up as 1.
      if (texturing_ && !texturing_->addFaceTexture(t, mesh)) continue;
      // Taken before the push, so it is the new normal's index. All three corners share it, which
      // gives flat shading.
      const auto normalIndex = static_cast<std::uint32_t>(mesh.normals.size());
      mesh.normals.push_back(normal);
      mesh.faces.push_back(face);
      mesh.faceNormals.push_back({normalIndex, normalIndex, normalIndex});
      // There is one colour per vertex, so the vertex indices double as colour indices.
      mesh.faceColors.push_back(face);
      mesh.faceCertainties.push_back(certainty);
    }
    if (texturing_) texturing_->attachAtlas(mesh);
  }

  const odometry::SlamReconstructionParameters& parameters_;
  // Seeded once; draws carry over between calls.
  std::mt19937 random_;
  FusedOctree octree_;
  std::unique_ptr<MeshTexturing> texturing_;
  MeshSmoothing smoothing_;
  std::vector<SurfaceSample> samples_;
  isoOctree::MeshInfo<float> meshInfo_;
  std::vector<VertexInfo> vertexInfos_;
};

}  // namespace

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(
    const odometry::SlamReconstructionParameters& parameters) {
  return std::make_unique<SyncReconstructionImpl>(parameters);
}

}  // namespace denserec
