/*
 * Renders key frames of known scenes, runs them through SyncReconstruction and compares the
 * resulting Mesh with the exact geometry and colours of the scene. The view helpers build a queue
 * of posed frames, process() turns the queue into a mesh, and vertexErrors() or areaWithin()
 * measures how far the mesh strays. The fixture holds the parameters, the view settings and one
 * reconstruction that is created on the first process() call, so a test sets its parameters before
 * that call. Further tests cover empty results, repeatability, texturing and the warnings on
 * stderr.
 */
#include "dense-rec/sync_reconstruction.hpp"

#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/public_camera.hpp"

#include "support/simulator.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using denserec::Mesh;
using denserec::QueuedKeyFrame;
using denserec::SyncReconstruction;
using denserec_test::Scene;
using denserec_test::ViewSettings;

constexpr double kPi = 3.14159265358979323846;

// Views from `distance` around `target` at the given elevations (degrees), `perRing` per ring,
// ids from 1.
std::vector<QueuedKeyFrame> viewsAround(const Scene& scene,
                                        const Eigen::Vector3d& target,
                                        double distance,
                                        const std::vector<double>& elevations,
                                        int perRing,
                                        const ViewSettings& settings) {
  const auto camera = denserec_test::pinholeCamera(settings);
  std::vector<QueuedKeyFrame> queue;
  for (std::size_t ring = 0; ring < elevations.size(); ++ring) {
    for (int k = 0; k < perRing; ++k) {
      // Odd rings are turned by half a step, so their cameras stand between those of the
      // neighbouring rings: with perRing 6 the step is 60 degrees, and ring 0 starts at 0 but ring
      // 1 at 30 degrees.
      const double azimuth = 2.0 * kPi * (k + 0.5 * static_cast<double>(ring % 2)) / perRing;
      const double elevation = elevations[ring] * kPi / 180.0;
      const Eigen::Vector3d position =
          target + distance * Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth),
                                              std::cos(elevation) * std::sin(azimuth),
                                              std::sin(elevation));
      // Z cannot be the up direction for a camera that looks almost straight along it, as in the
      // 90 degree ring of planeViews: the two vectors would be parallel and leave the roll
      // undefined.
      const Eigen::Vector3d up =
          std::abs(elevations[ring]) > 80.0 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitZ();
      const Eigen::Isometry3d pose = denserec_test::lookAt(position, target, up);
      // The size before the push numbers the views across all rings, so ids are unique within one
      // queue. Separate queues each start at 1, and a test that joins two must shift one.
      const auto id = static_cast<std::int64_t>(queue.size() + 1);
      queue.push_back({denserec_test::renderKeyFrame(scene, id, pose, camera, settings), nullptr});
    }
  }
  return queue;
}

std::vector<QueuedKeyFrame> sphereViews(const Scene& sphere, const ViewSettings& settings) {
  return viewsAround(sphere, {0, 0, 1}, 1.6, {-40, 0, 40}, 6, settings);
}

// At 90 degrees the cosine is practically zero, so the four cameras of that ring coincide straight
// above the target; only the rings at 50 and 70 degrees add different directions.
std::vector<QueuedKeyFrame> planeViews(const Scene& plane, const ViewSettings& settings) {
  return viewsAround(plane, {0, 0, 0}, 1.4, {50, 70, 90}, 4, settings);
}

// How far the vertices of the faces lie from the surface, and how far their colours are from the
// surface's there, in levels per channel.
struct VertexErrors {
  std::size_t vertices = 0;
  double maxDistance = 0.0;
  double meanColorError = 0.0;
};

// Vertices that no face refers to are left out of both measures. Without faces all results stay
// zero, so a caller must also check the vertex count, or an empty mesh would look perfect.
VertexErrors vertexErrors(const Mesh& mesh, const Scene& scene) {
  VertexErrors errors;
  std::vector<bool> used(mesh.vertices.size(), false);
  for (const Mesh::Face& face : mesh.faces) {
    for (const std::uint32_t v : face) used[v] = true;
  }
  double colorSum = 0.0;
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
    if (!used[v]) continue;
    const Eigen::Vector3d position = mesh.vertices[v].cast<double>();
    const Eigen::Vector3d surface = scene.closestPoint(position);
    errors.maxDistance = std::max(errors.maxDistance, (position - surface).norm());
    const std::array<std::uint8_t, 3> expected = denserec_test::sceneColor(surface);
    const std::array<std::uint8_t, 3> actual = mesh.colors.colorAt(v);
    // Each vertex adds its mean channel difference: expected (100, 50, 0) against actual (106, 50,
    // 3) adds 2 + 0 + 1 = 3 levels.
    for (int c = 0; c < 3; ++c) colorSum += std::abs(int{expected[c]} - int{actual[c]}) / 3.0;
    ++errors.vertices;
  }
  if (errors.vertices > 0) errors.meanColorError = colorSum / errors.vertices;
  return errors;
}

class SyncReconstructionTest : public ::testing::Test {
 protected:
  SyncReconstructionTest() {
    settings_.stride = 2;
    // Faces that turn away from every vertex normal (the far side of the fused band) drop out.
    parameters_.recMinCertainty = 0.0f;
  }

  // Later calls in a test go to the same reconstruction, each with a fresh mesh. A test that
  // changes parameters_ after the first call resets reconstruction_, so that create() runs again
  // with the new values.
  Mesh process(const std::vector<QueuedKeyFrame>& queue) {
    if (!reconstruction_) reconstruction_ = SyncReconstruction::create(parameters_);
    Mesh mesh;
    reconstruction_->process(queue, mesh);
    return mesh;
  }

  odometry::SlamReconstructionParameters parameters_;
  ViewSettings settings_;
  std::unique_ptr<SyncReconstruction> reconstruction_;
};

TEST_F(SyncReconstructionTest, RebuildsColouredSurfacesFromKeyFrames) {
  struct Case {
    const char* name;
    std::unique_ptr<Scene> scene;
    std::function<std::vector<QueuedKeyFrame>(const Scene&, const ViewSettings&)> views;
  };
  Case cases[] = {
      {"sphere", denserec_test::sphereScene({0, 0, 1}, 0.5), sphereViews},
      {"plane", denserec_test::planeScene(1.0), planeViews},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    reconstruction_.reset();
    const Mesh mesh = process(c.views(*c.scene, settings_));
    const VertexErrors errors = vertexErrors(mesh, *c.scene);
    EXPECT_GT(errors.vertices, 500u);
    // This limit holds for the worst vertex, while the colour limit is on the mean, so single
    // vertices may be off by more than 10 levels.
    EXPECT_LE(errors.maxDistance, parameters_.recCellSize);
    EXPECT_LE(errors.meanColorError, 10.0);
    EXPECT_EQ(mesh.faceCertainties.size(), mesh.faces.size());
    EXPECT_TRUE(mesh.textures.empty());
    EXPECT_TRUE(mesh.faceTexCoords.empty());
  }
}

TEST_F(SyncReconstructionTest, GivesAnEmptyMeshWhenEveryPointIsOutOfRange) {
  // The nearest sphere point is 1.6 - 0.5 = 1.1 from its camera, well beyond 0.6, so no view has a
  // point in range.
  parameters_.recMaxDistance = 0.6f;
  const auto sphere = denserec_test::sphereScene({0, 0, 1}, 0.5);
  const Mesh mesh = process(sphereViews(*sphere, settings_));
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.faces.empty());
  EXPECT_TRUE(process({}).empty());
}

TEST_F(SyncReconstructionTest, RebuildsTheSameMeshFromTheSameQueue) {
  const auto sphere = denserec_test::sphereScene({0, 0, 1}, 0.5);
  settings_.stride = 4;
  const std::vector<QueuedKeyFrame> queue = sphereViews(*sphere, settings_);
  const Mesh first = process(queue);
  // The same object runs twice, so the exact comparisons below also show that the first call
  // leaves nothing behind that changes the second.
  const Mesh second = process(queue);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.vertices, second.vertices);
  EXPECT_EQ(first.faces, second.faces);
  EXPECT_EQ(first.colors.bytes, second.colors.bytes);
  EXPECT_EQ(first.faceCertainties, second.faceCertainties);

  // Random update positions continue the generator from call to call.
  parameters_.recRandomTsdf = true;
  reconstruction_.reset();
  const Mesh random = process(queue);
  // There is no reset between these two runs, because the difference rests on generator state that
  // one object keeps between calls.
  EXPECT_NE(process(queue).vertices, random.vertices);
}

// A floor ahead of a walker, 2 to 4 m away, measured as stereo does: depth in plateaus of equal
// disparity, each plateau's normals along the optical axis. Across the plateaus the points still
// follow the floor, and so must the mesh: planes of averaged point normals lean toward the
// cameras, and fusing behind the points along those normals spreads the floor into a slab.
TEST_F(SyncReconstructionTest, FollowsAGlancedFloorThroughStereoDepthSteps) {
  const auto floor = denserec_test::planeScene(10.0);
  settings_.width = 320;
  settings_.height = 240;
  settings_.focalLength = 280.0;
  // Disparity is focal length times baseline over depth: 280 * 0.11 = 30.8, so 15.4 pixels at 2 m
  // but 7.7 at 4 m. Equal disparity steps are therefore larger depth steps at the far end.
  settings_.stereoBaseline = 0.11;
  settings_.normalNoise = 0.5;
  const auto camera = denserec_test::pinholeCamera(settings_);
  std::vector<QueuedKeyFrame> queue;
  for (int k = 0; k < 8; ++k) {
    const Eigen::Vector3d position(-2.0 + 0.5 * k, 0.3 * (k % 3), 1.5);
    // The target is 3 m ahead and 1.5 m down, at height 0, so the view meets the floor at about 27
    // degrees. Odd frames look 0.2 m to the side, which varies the heading.
    const Eigen::Isometry3d pose = denserec_test::lookAt(
        position, position + Eigen::Vector3d(3.0, 0.2 * (k % 2), -1.5), Eigen::Vector3d::UnitZ());
    queue.push_back(
        {denserec_test::renderKeyFrame(*floor, k + 1, pose, camera, settings_), nullptr});
  }
  const Mesh mesh = process(queue);
  ASSERT_GT(mesh.faces.size(), 1000u);
  EXPECT_GE(denserec_test::areaWithin(mesh, *floor, 0.02), 0.95);
}

// Every face is textured from the atlas, whose colour there matches the scene's.
TEST_F(SyncReconstructionTest, TexturesTheMeshFromTheKeyFrameImages) {
  parameters_.recTexturize = true;
  parameters_.recTexMaxSize = 1024;
  const auto sphere = denserec_test::sphereScene({0, 0, 1}, 0.5);
  const Mesh mesh = process(sphereViews(*sphere, settings_));
  ASSERT_GT(mesh.faces.size(), 1000u);
  ASSERT_EQ(mesh.textures.size(), 2u);
  EXPECT_TRUE(mesh.textures[0].empty());
  const cv::Mat& atlas = mesh.textures[1];
  ASSERT_EQ(mesh.faceTexCoords.size(), mesh.faces.size());
  ASSERT_EQ(mesh.faceTextures.size(), mesh.faces.size());
  double colorError = 0.0;
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    ASSERT_EQ(mesh.faceTextures[f], 1);
    Eigen::Vector2f uv = Eigen::Vector2f::Zero();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) {
      // Both sums weight the three corners equally, so uv and centre describe the same point of
      // the face, once in the atlas and once in space.
      uv += mesh.texCoords[mesh.faceTexCoords[f][k]] / 3.0f;
      centre += mesh.vertices[mesh.faces[f][k]].cast<double>() / 3.0;
    }
    // Texture v runs upward from the bottom edge while image rows run downward: in an atlas of
    // 1024 rows, v = 0.75 is row 256.
    const cv::Vec3b bgr = atlas.at<cv::Vec3b>(static_cast<int>((1.0f - uv.y()) * atlas.rows),
                                              static_cast<int>(uv.x() * atlas.cols));
    const std::array<std::uint8_t, 3> expected =
        denserec_test::sceneColor(sphere->closestPoint(centre));
    // The atlas stores BGR and the expected colour is RGB, hence the reversed channel index.
    for (int c = 0; c < 3; ++c) colorError += std::abs(int{expected[c]} - int{bgr[2 - c]}) / 3.0;
  }
  EXPECT_LE(colorError / static_cast<double>(mesh.faces.size()), 10.0);
}

// Texturing needs one colour image; an entry without a point cloud still brings its image.
TEST_F(SyncReconstructionTest, WarnsWhenTexturingHasNoColourImage) {
  parameters_.recTexturize = true;
  parameters_.recTexMaxSize = 1024;
  const auto sphere = denserec_test::sphereScene({0, 0, 1}, 0.5);
  settings_.stride = 8;
  ViewSettings withoutImages = settings_;
  withoutImages.colorImage = false;
  const std::vector<QueuedKeyFrame> clouds = sphereViews(*sphere, withoutImages);
  std::vector<QueuedKeyFrame> withImage = clouds;
  QueuedKeyFrame imageOnly = sphereViews(*sphere, settings_)[0];
  // The clouds already use ids 1 to 18 and this entry was rendered with id 1, so it needs an id of
  // its own.
  imageOnly.keyFrame.id = 100;
  imageOnly.keyFrame.pointCloud = nullptr;
  withImage.push_back(imageOnly);

  testing::internal::CaptureStderr();
  const Mesh without = process(clouds);
  // Comparing the whole captured text also fails on a repeated or additional warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quillmere WARN: no color data for texturization\n");
  EXPECT_TRUE(without.empty());

  testing::internal::CaptureStderr();
  process(withImage);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Two sites 10 km apart need cells finer than the mesher keeps apart: one warning, and the mesh
// is made at the coarser cells.
TEST_F(SyncReconstructionTest, WarnsOnceWhenTheSceneIsTooLargeForTheCellSize) {
  const auto plane = denserec_test::planeScene(20000.0);
  settings_.stride = 4;
  std::vector<QueuedKeyFrame> queue = viewsAround(*plane, {0, 0, 0}, 1.4, {70}, 2, settings_);
  for (QueuedKeyFrame& entry : viewsAround(*plane, {10000, 0, 0}, 1.4, {70}, 2, settings_)) {
    // Both sites number their views 1 and 2; the shift makes these 11 and 12, so ids stay unique
    // in the joined queue.
    entry.keyFrame.id += 10;
    queue.push_back(entry);
  }
  testing::internal::CaptureStderr();
  const Mesh mesh = process(queue);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(warnings.rfind("Quillmere WARN: the scene is too large for recCellSize 0.05", 0), 0u)
      << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  EXPECT_FALSE(mesh.faces.empty());
}

// The simulator's room seen along its walk: the mesh lies on the walls, floor and ceiling.
TEST(SyncReconstructionRoom, MeshesTheSimulatedRoom) {
  sim::SimulatorSettings simulation;
  simulation.duration = 20.0;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(simulation);
  const auto room = denserec_test::roomScene(simulator->room());
  ViewSettings settings;
  settings.width = simulation.imageWidth;
  settings.height = simulation.imageHeight;
  settings.stride = 5;
  settings.colorImage = false;
  const std::shared_ptr<const quillmere::Camera> camera = api::createCamera(tracker::Camera::build(
      simulator->cameraCalibration(0).modelParameters, settings.width, settings.height));
  std::vector<QueuedKeyFrame> queue;
  // Every tenth frame becomes a key frame, with ids 1, 11, 21 and so on.
  for (std::size_t frame = 0; frame < simulator->frameCount(); frame += 10) {
    const Eigen::Isometry3d pose(sim::worldFromCamera(*simulator, frame, 0));
    queue.push_back({denserec_test::renderKeyFrame(
                         *room, static_cast<std::int64_t>(frame + 1), pose, camera, settings),
                     nullptr});
  }
  odometry::SlamReconstructionParameters parameters;
  // Drops back faces and the faces of cells wider than 0.5 m: the shells that the unobserved
  // space behind the walls leaves, with its initial positive distance.
  parameters.recMinCertainty = 0.25f;
  const auto reconstruction = SyncReconstruction::create(parameters);
  Mesh mesh;
  reconstruction->process(queue, mesh);
  ASSERT_FALSE(mesh.faces.empty());
  const double cell = parameters.recCellSize;
  // Two limits describe the spread: up to 5% of the area may lie more than one cell off, but only
  // 1% more than three cells.
  EXPECT_GE(denserec_test::areaWithin(mesh, *room, cell), 0.95);
  EXPECT_GE(denserec_test::areaWithin(mesh, *room, 3 * cell), 0.99);
}

}  // namespace
