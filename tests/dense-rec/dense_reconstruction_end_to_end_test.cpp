// The dense reconstruction through a whole session on the simulated walk: colour stereo frames,
// SLAM with coloured key-frame clouds, the background mesher fed by the mapper, and the textured
// OBJ written when the session ends.

#include "api/mapping.hpp"
#include "api/vio.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "util/process.hpp"

#include "support/obj_geometry.hpp"
#include "support/one_shot_event.hpp"
#include "support/session_feed.hpp"
#include "support/simulator.hpp"
#include "support/temporary_directory.hpp"
#include "support/trajectory_error.hpp"
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmere::mapping::MapperOutput;

constexpr int kRenderThreads = 2;

// The walk seen by a rectified stereo pair, so that key frames get dense stereo clouds.
std::unique_ptr<sim::Simulator> walk(double duration) {
  sim::SimulatorSettings settings;
  settings.duration = duration;
  settings.rectifiedPair = true;
  return sim::buildSimulator(settings);
}

// Stereo clouds coloured from the frames, computed for key-frame candidates only, meshed with
// texturing and saved at `meshPath`. `extra` is appended. The clouds get normals: without them the
// planes fitted to the samples face along the rays, and at glancing views the walls come out
// several centimetres off.
std::string configuration(const std::string& meshPath, const std::string& extra = "") {
  return "useStereo: true\n"
         "alreadyRectified: true\n"
         "computeDenseStereoDepthKeyFramesOnly: true\n"
         "computeStereoPointCloud: true\n"
         "pointCloudNormalsEnabled: true\n"
         "passthroughColorImages: true\n"
         "recEnabled: true\n"
         "recTexturize: true\n"
         "recMeshSavePath: " +
         meshPath + "\n" + extra;
}

// Keeps the mapper's latest output; counts the outputs that carried a mesh.
class MapperLog {
 public:
  std::function<void(std::shared_ptr<const MapperOutput>)> callback() {
    return [this](std::shared_ptr<const MapperOutput> output) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (output->mesh) ++withMesh_;
      latest_ = std::move(output);
    };
  }

  std::shared_ptr<const MapperOutput> latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }

  int withMesh() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return withMesh_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const MapperOutput> latest_;
  int withMesh_ = 0;
};

// The yaw and translation that take the map's key-frame camera positions onto the true camera
// positions at their times.
support::YawTranslation mapToWorld(const quillmere::mapping::Map& map,
                                   const sim::Simulator& simulator) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  const double frameInterval = simulator.frameTime(1);
  for (const auto& [id, keyFrame] : map.keyFrames) {
    const quillmere::Pose pose = keyFrame->frameSet->primaryFrame->cameraPose().pose;
    const auto frame = static_cast<std::size_t>(std::lround(pose.time / frameInterval));
    estimate.emplace_back(pose.position.x, pose.position.y, pose.position.z);
    truth.push_back(sim::worldFromCamera(simulator, frame, 0).block<3, 1>(0, 3));
  }
  return support::alignYawAndTranslation(estimate, truth);
}

class DenseReconstructionEndToEndTest : public testsupport::TemporaryDirectoryTest {};

TEST_F(DenseReconstructionEndToEndTest, MeshesTheRoomAndSavesItTexturedWhenTheSessionEnds) {
  // The rest and most of a lap: over ten key frames around the room.
  const std::unique_ptr<sim::Simulator> simulator = walk(10.0);
  const std::string meshPath = path("mesh/room.obj");
  MapperLog mapper;
  {
    // Inline odometry and no dropped outputs, so that no frame is lost to a busy machine.
    std::unique_ptr<quillmere::Vio> vio =
        quillmere::Vio::builder()
            .setCalibrationJSON(simulator->calibrationJson())
            .setConfigurationYAML(
                configuration(meshPath, "vioThread: false\ndiscardOutputsWhenFull: false\n"))
            .setMapperCallback(mapper.callback())
            .build();
    support::feedSession(*simulator, *vio, quillmere::ColorFormat::RGB, kRenderThreads);
  }
  const std::shared_ptr<const MapperOutput> last = mapper.latest();
  ASSERT_TRUE(last && last->finalMap);
  ASSERT_GE(last->map->keyFrames.size(), 10u);
  EXPECT_GT(mapper.withMesh(), 0) << "meshes travel with the mapper's outputs";
  const quillmere::mapping::KeyFrame& newest = *last->map->keyFrames.rbegin()->second;
  ASSERT_TRUE(newest.pointCloud);
  EXPECT_NE(newest.pointCloud->getRGB24Data(), nullptr) << "key-frame clouds carry colours";

  denserec::Mesh mesh = support::readObjGeometry(meshPath);
  ASSERT_GT(mesh.faces.size(), 1000u);
  const support::YawTranslation alignment = mapToWorld(*last->map, *simulator);
  for (Eigen::Vector3f& vertex : mesh.vertices) {
    vertex = alignment.apply(vertex.cast<double>()).cast<float>();
  }
  const auto room = denserec_test::roomScene(simulator->room());
  const double cell = 0.05;  // recCellSize
  const double withinCell = denserec_test::areaWithin(mesh, *room, cell);
  const double withinThree = denserec_test::areaWithin(mesh, *room, 3 * cell);
  std::printf(
      "%zu key frames, %zu faces: %.1f %% of the area within %.2f m, %.1f %% within "
      "%.2f m\n",
      last->map->keyFrames.size(),
      mesh.faces.size(),
      100.0 * withinCell,
      cell,
      100.0 * withinThree,
      3 * cell);
  EXPECT_GE(withinCell, 0.95);
  EXPECT_GE(withinThree, 0.99);

  // The script says on standard error what Open3D read differently.
  const std::unique_ptr<util::Process> open3d = util::Process::start(
      {"/usr/bin/python3", OPEN_SAVED_MESH, meshPath, std::to_string(mesh.faces.size())},
      util::Process::Pipe::NONE,
      STDERR_FILENO);
  ASSERT_NE(open3d, nullptr);
  EXPECT_EQ(open3d->wait(), 0) << "Open3D does not read the saved mesh with its atlas";
}

// A slow mapper callback with outputs discarded when the queue is full: the first call lasts the
// whole feed, and every call takes a while, also at shut-down. The session must still end, and
// save the final map's mesh. CTest's timeout catches a hang.
TEST_F(DenseReconstructionEndToEndTest, EndsWithASlowMapperCallbackAndStillSavesTheMesh) {
  // A third output while the first call blocks must discard one. Only the outputs of candidates
  // whose results the odometry waits for while it is fed come before the first call returns;
  // those that finish at shut-down meet a queue the callback drains at its own pace. Six seconds
  // give five such outputs (five give two, the third then depending on the machine's load).
  const std::unique_ptr<sim::Simulator> simulator = walk(6.0);
  const std::string meshPath = path("room.obj");
  testsupport::OneShotEvent fed;
  int calls = 0;
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<quillmere::Vio> vio =
        quillmere::Vio::builder()
            .setCalibrationJSON(simulator->calibrationJson())
            .setConfigurationYAML(configuration(
                meshPath,
                "vioThread: false\ndiscardOutputsWhenFull: true\nmapperOutputQueueSize: 1\n"))
            .setMapperCallback([&](std::shared_ptr<const MapperOutput>) {
              ++calls;
              fed.wait();
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
            })
            .build();
    support::feedSession(*simulator, *vio, quillmere::ColorFormat::RGB, kRenderThreads);
    fed.set();
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Discarding mapper output!"), std::string::npos) << warnings;
  EXPECT_GT(calls, 0);
  EXPECT_GT(support::readObjGeometry(meshPath).faces.size(), 0u);
}

}  // namespace
