#include "mapping_records.hpp"

#include "api/mapping.hpp"
#include "api/output_processor.hpp"
#include "dense-rec/mesh.hpp"
#include "slam/map.hpp"
#include "slam/mapper/mapper.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "slam/mapper/mapping_records.hpp"
#include "tracker/point_cloud.hpp"
#include "util/bitmap.hpp"

#include "python/callback.hpp"
#include "python/mapping_module.hpp"
#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include "support/simulator_frames.hpp"
#include <opencv2/core.hpp>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace testsupport {

namespace {

namespace mapping = quillmere::mapping;
using quillmere::ColorFormat;
using Rows = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<std::uint32_t, 3>>;

std::vector<Eigen::Vector3f> vectorsOf(const Rows& rows) {
  std::vector<Eigen::Vector3f> vectors;
  for (const auto& row : rows) vectors.emplace_back(row[0], row[1], row[2]);
  return vectors;
}

std::shared_ptr<const mapping::PointCloud> makePointCloud(const Rows& points,
                                                          const Rows& normals,
                                                          int colorChannels,
                                                          const std::string& colorBytes) {
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = vectorsOf(points);
  cloud->normals = vectorsOf(normals);
  cloud->colors.channels = colorChannels;
  cloud->colors.bytes.assign(colorBytes.begin(), colorBytes.end());
  return slam::createMappingPointCloud(cloud);
}

std::shared_ptr<const mapping::Mesh> makeMesh(const Rows& vertices,
                                              const Faces& faces,
                                              const Rows& normals,
                                              const Faces& faceNormals) {
  auto mesh = std::make_shared<denserec::Mesh>();
  mesh->vertices = vectorsOf(vertices);
  mesh->normals = vectorsOf(normals);
  mesh->faces = faces;
  mesh->faceNormals = faceNormals;
  return slam::createMappingMesh(mesh);
}

std::shared_ptr<const quillmere::Bitmap> filledImage(ColorFormat format, double value) {
  std::shared_ptr<util::Bitmap> image = util::Bitmap::createZeroed(64, 48, format);
  image->asMat().setTo(cv::Scalar::all(value));
  return image;
}

std::shared_ptr<const mapping::Frame> makeFrame(std::shared_ptr<const mapping::FramePose> pose,
                                                std::shared_ptr<const quillmere::Bitmap> image,
                                                double depthScale = -1.0) {
  return std::make_shared<mapping::Frame>(std::move(pose), std::move(image), depthScale);
}

// Key frames 3 and 7 of 64 x 48 images at x = id. Key frame 3 as in its first output: a grey
// primary frame of a centred pinhole camera (undistortion returns it as it is), a colour frame
// of the same camera, its aligned depth (0.001 m per unit) and a secondary frame of an
// off-centre camera, with a point cloud of two coloured points. Key frame 7 as in a later
// output: a primary frame without image, no point cloud. Key frame 9 was removed.
std::shared_ptr<const mapping::MapperOutput> makeMapperOutput(bool withMesh, bool finalMap) {
  const std::shared_ptr<const quillmere::Camera> centred = quillmere::Camera::buildPinhole(
      {{{50.0, 0.0, 32.0}, {0.0, 50.0, 24.0}, {0.0, 0.0, 1.0}}}, 64, 48);
  const std::shared_ptr<const quillmere::Camera> offCentre = quillmere::Camera::buildPinhole(
      {{{50.0, 0.0, 30.0}, {0.0, 51.0, 25.0}, {0.0, 0.0, 1.0}}}, 64, 48);
  const auto poseOf = [](const std::shared_ptr<const quillmere::Camera>& camera, double x) {
    quillmere::Pose pose;
    pose.time = x;
    pose.position = {x, 0.0, 0.0};
    pose.orientation = {0.0, 0.0, 0.0, 1.0};
    return std::make_shared<mapping::FramePose>(quillmere::CameraPose{pose, camera});
  };
  const std::shared_ptr<slam::FrameHelperCache> helpers = slam::createFrameHelperCache();

  slam::KeyFrameFrames three;
  const auto primaryPose = poseOf(centred, 3.0);
  three.primaryFrame = makeFrame(primaryPose, filledImage(ColorFormat::GRAY, 100));
  three.rgbFrame = makeFrame(primaryPose, filledImage(ColorFormat::RGB, 150));
  three.depthFrame = makeFrame(primaryPose, filledImage(ColorFormat::GRAY16, 1500), 0.001);
  three.depthIsPrimary = true;
  three.secondaryFrame = makeFrame(poseOf(offCentre, 3.1), filledImage(ColorFormat::GRAY, 50));
  auto keyFrame3 = std::make_shared<mapping::KeyFrame>();
  keyFrame3->id = 3;
  keyFrame3->frameSet = slam::createMapperFrameSet(three, helpers);
  keyFrame3->pointCloud = makePointCloud({{1, 2, 3}, {4, 5, 6}}, {}, 3, "\x01\x02\x03\x04\x05\x06");

  slam::KeyFrameFrames seven;
  seven.primaryFrame = makeFrame(poseOf(centred, 7.0), nullptr);
  auto keyFrame7 = std::make_shared<mapping::KeyFrame>();
  keyFrame7->id = 7;
  keyFrame7->frameSet = slam::createMapperFrameSet(seven, helpers);

  auto map = std::make_shared<mapping::Map>();
  map->keyFrames = {{7, keyFrame7}, {3, keyFrame3}};
  auto output = std::make_shared<mapping::MapperOutput>();
  output->map = map;
  output->updatedKeyFrames = {3, 7, 9};
  if (withMesh) output->mesh = makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, {}, {});
  output->finalMap = finalMap;
  return output;
}

// Hands `outputs` to an output processor, whose "mapperOutput" thread calls `callback` with each,
// and returns once every output's delivery has completed, with how many did. The interpreter lock
// is released meanwhile, as the engine's threads run without it.
std::size_t deliverMapperOutputs(
    bindings::MapperCallback callback,
    const std::vector<std::shared_ptr<const mapping::MapperOutput>>& outputs) {
  const bindings::MapperCallback reporting =
      bindings::reportingCallbackErrors(std::move(callback), "mapper callback");
  std::mutex mutex;
  std::condition_variable completedMore;
  std::size_t completed = 0;
  py::gil_scoped_release release;
  const std::unique_ptr<api::OutputProcessor> processor =
      api::createOutputProcessor(1, outputs.size() + 1, false, true);
  processor->setMapperCallback(reporting);
  for (const auto& output : outputs) {
    auto item = std::make_shared<api::MapperOutputItem>();
    item->mapperOutput = output;
    item->onDelivered = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++completed;
      completedMore.notify_all();
    };
    processor->addMapperOutput(std::move(item));
  }
  std::unique_lock<std::mutex> lock(mutex);
  completedMore.wait(lock, [&] { return completed == outputs.size(); });
  return completed;
}

// A short SLAM session's mapping without the SLAM: key frames 1 to 6 of the simulated room are
// committed one every other step, key frame 1 moves to x = 100 in step 5, key frame 2 is removed
// in step 8, and the final output follows step 11. Every output goes to `callback` on the output
// processor's thread; returns once the final one has been delivered.
void runMapper(bindings::MapperCallback callback) {
  const bindings::MapperCallback reporting =
      bindings::reportingCallbackErrors(std::move(callback), "mapper callback");
  py::gil_scoped_release release;
  sim::SimulatorSettings settings;
  settings.duration = 1.0;
  settings.imageWidth = 64;
  settings.imageHeight = 48;
  const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
  support::SimulatorFrames frames(*simulator, support::defaultTrackerParameters(), 2);
  const std::unique_ptr<api::OutputProcessor> processor =
      api::createOutputProcessor(4, 4, false, true);
  processor->setMapperCallback(reporting);
  const std::unique_ptr<slam::Map> map = slam::Map::create();
  const std::unique_ptr<slam::Mapper> mapper =
      slam::Mapper::create(*processor, nullptr, *frames.frameSet(0));
  auto cloud = std::make_shared<tracker::PointCloud>();
  cloud->points = {{0.0f, 0.0f, 1.0f}};
  const auto poseAt = [](double x) {
    return util::RigidPose::fromPositionAndOrientation(Eigen::Vector3d(x, 0, 0),
                                                       Eigen::Quaterniond::Identity());
  };
  for (int step = 0; step < 12; ++step) {
    if (step % 2 == 0) {
      const std::int32_t id = step / 2 + 1;
      slam::KeyFrame& keyFrame = map->addKeyFrame(id);
      keyFrame.time = simulator->frameTime(id);
      keyFrame.pose = poseAt(id);
      keyFrame.pointCloud = cloud;
      if (id > 1) map->setPreviousKeyFrame(id, id - 1);
      mapper->addKeyFrame(keyFrame, *frames.frameSet(id));
    }
    if (step == 5) map->keyFrame(1, false).pose = poseAt(100);
    if (step == 8) map->removeKeyFrame(2, false);
    mapper->updateKeyFramePoses(*map);
    mapper->produceOutput(false);
  }
  mapper->updateKeyFramePoses(*map);
  mapper->produceOutput(true);
  mapper->waitForCompletion();
}

}  // namespace

void bindMappingRecords(py::module_& module) {
  module.def("makePointCloud",
             &makePointCloud,
             py::arg("points"),
             py::arg("normals") = Rows(),
             py::arg("colorChannels") = 0,
             py::arg("colorBytes") = std::string());
  module.def("makeMesh",
             &makeMesh,
             py::arg("vertices"),
             py::arg("faces"),
             py::arg("normals") = Rows(),
             py::arg("faceNormals") = Faces());
  module.def("makeMapperOutput",
             &makeMapperOutput,
             py::arg("withMesh") = false,
             py::arg("finalMap") = false);
  module.def("deliverMapperOutputs", &deliverMapperOutputs);
  module.def("runMapper", &runMapper);
}

}  // namespace testsupport
