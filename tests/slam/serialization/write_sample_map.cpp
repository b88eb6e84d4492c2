// Writes the sample map (every record kind) in each of the engine's map files, for the
// independent readers of map_files_test.py and as seeds of the map-file fuzzer:
//   <folder>/sample.bin              the binary map
//   <folder>/sample_no_clouds.bin    the binary map without point clouds (with
//   sample_no_clouds.pcd) <folder>/sample.csv, .ply, .pcd  the point-cloud exports
//   <folder>/two_key_frames.bin      a hand-laid file of two key frames
//   <folder>/sample.json             what the map holds, for the readers to compare against
#include "slam/camera_model.hpp"
#include "slam/serialization/map_export.hpp"
#include "tracker/point_cloud.hpp"

#include "map_file_builder.hpp"
#include "sample_map.hpp"
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using json = nlohmann::json;

// Copies n doubles from raw storage into a JSON array; the caller must pass a pointer to at least
// n values.
json vector(const double* values, int n) {
  json array = json::array();
  for (int i = 0; i < n; ++i) array.push_back(values[i]);
  return array;
}

// As vector(), but each float is widened to double, so the text shows the float's exact neighbour:
// 0.01f prints as 0.009999999776482582. Readers have to compare in single precision or against
// that widened value.
json floats(const float* values, int n) {
  json array = json::array();
  for (int i = 0; i < n; ++i) array.push_back(values[i]);
  return array;
}

// Position and quaternion (x, y, z, w) as the map holds them; the readers build the matrix.
json pose(const util::RigidPose& pose) {
  const Eigen::Quaterniond& q = pose.orientation;
  return {{"position", vector(pose.position.data(), 3)}, {"xyzw", {q.x(), q.y(), q.z(), q.w()}}};
}

// Turns the map into one JSON object with the arrays mapPoints, cameras and keyFrames, reading it
// only through const access. Braced lists of name and value pairs become JSON objects, while
// braced lists of plain numbers become arrays.
json describe(const slam::Map& map) {
  json mapPoints = json::array();
  for (const auto& [id, mapPoint] : map.mapPoints()) {
    json descriptors = json::array();
    for (const slam::MapPointDescriptor descriptor : map.descriptors(id)) {
      // Kept in a local so that data() points at live storage while floats() copies the three
      // values.
      const Eigen::Vector3f direction = descriptor.viewDirection();
      descriptors.push_back(
          {{"bytes", json(std::vector<int>(descriptor.data(), descriptor.data() + 32))},
           {"direction", floats(direction.data(), 3)},
           {"scale", descriptor.logScale()}});
    }
    mapPoints.push_back({{"id", id},
                         {"position", vector(mapPoint.position.data(), 3)},
                         {"descriptors", descriptors}});
  }

  json cameras = json::array();
  for (const std::int32_t id : map.cameraIds()) {
    const slam::Camera& camera = map.camera(id);
    cameras.push_back(
        {{"id", id},
         {"pose", pose(camera.pose)},
         {"type", camera.model->type()},
         {"parameters", vector(camera.model->parameters(), camera.model->parameterCount())}});
  }

  json keyFrames = json::array();
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    // A key frame without a predecessor gets previous 0, which no key frame of the sample map has
    // as its id. The sample gives 0, 1, 2 for key frames 1, 2, 3.
    json entry = {{"id", id},
                  {"time", keyFrame.time},
                  {"pose", pose(keyFrame.pose)},
                  {"vioPose", pose(keyFrame.vioPose)},
                  {"vioPrior", keyFrame.vioPrior},
                  {"previous", keyFrame.previous != nullptr ? keyFrame.previous->id : 0}};
    // The null test must come first, as the lookup needs the predecessor's id. Key frame 3 has a
    // predecessor but no constraint, so its entry lacks the key altogether instead of holding an
    // empty value.
    if (keyFrame.previous != nullptr && map.hasVioConstraint(keyFrame.previous->id, id)) {
      const slam::VioConstraint& constraint = map.vioConstraint(keyFrame.previous->id, id);
      entry["constraint"] = {{"pose", pose(constraint.relativePose)},
                             {"uncertainty", floats(constraint.uncertainty.data(), 18)}};
    }
    json observations = json::array();
    for (const std::int32_t mapPointId : map.observedMapPointIds(id)) {
      const slam::Observation& observation = map.observation(id, mapPointId);
      json keyPoints = json::array();
      // Each key point becomes an array of camera id, x, y, in stored order: key frame 1 and map
      // point 10 give [0,100.5,200.25] and [1,0.125,-0.25].
      for (const slam::KeyPoint& k : observation.keyPoints)
        keyPoints.push_back({k.cameraId, k.x, k.y});
      observations.push_back({{"mapPoint", mapPointId},
                              {"depth", observation.depth},
                              {"stereoDepth", observation.stereoDepth},
                              {"keyPoints", keyPoints}});
    }
    entry["observations"] = observations;
    json links = json::array();
    for (const auto& [b, link] : map.keyFrameLinks(id)) {
      // The link's weight is not described, so a reader has nothing here to compare a weight with.
      links.push_back({{"a", link.keyFrameA},
                       {"b", link.keyFrameB},
                       {"pose", pose(link.relativePose)},
                       {"uncertainty", floats(link.uncertainty.data(), 18)}});
    }
    entry["links"] = links;
    // Dereferenced without a test, so describe() needs a cloud on each key frame; makeSampleMap
    // gives one to all three.
    const tracker::PointCloud& cloud = *keyFrame.pointCloud;
    json points = json::array();
    // Normals and colours stay empty arrays when the cloud has none, as for key frame 2, so their
    // lengths may differ from that of points.
    json normals = json::array();
    json colors = json::array();
    for (const auto& p : cloud.points) points.push_back(floats(p.data(), 3));
    for (const auto& n : cloud.normals) normals.push_back(floats(n.data(), 3));
    for (std::size_t i = 0; i < cloud.colors.count(); ++i)
      colors.push_back(cloud.colors.colorAt(i));
    entry["cloud"] = {{"points", points}, {"normals", normals}, {"colors", colors}};
    const slam::AbsolutePosePrior& prior = keyFrame.absolutePosePrior;
    if (prior.present) {
      const Eigen::Quaterniond& q = prior.orientation;
      // Matrices are listed in storage order, so the transform of key frame 2 reads -1, -0.5 up to
      // 6.5. The orientation fields are written even when hasOrientation is false; that flag tells
      // readers whether they count.
      entry["prior"] = {{"time", prior.time},
                        {"position", vector(prior.position.data(), 3)},
                        {"positionCovariance", vector(prior.positionCovariance.data(), 9)},
                        {"hasOrientation", prior.hasOrientation},
                        {"xyzw", {q.x(), q.y(), q.z(), q.w()}},
                        {"orientationCovariance", vector(prior.orientationCovariance.data(), 9)},
                        {"transform", floats(prior.transform.data(), 16)}};
    }
    keyFrames.push_back(entry);
  }
  return {{"mapPoints", mapPoints}, {"cameras", cameras}, {"keyFrames", keyFrames}};
}

}  // namespace

// Returns 2 for a wrong argument count, 1 when a saveMap call or the description fails, and 0
// otherwise. The folder is used as given and is not created here.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::unique_ptr<slam::Map> map = maptest::makeSampleMap();
  bool written = true;
  // The ending selects the format. &= evaluates its right side even after a failure, so the
  // remaining files are still attempted.
  for (const char* ending : {".bin", ".csv", ".ply", ".pcd"}) {
    written &= slam::saveMap(*map, folder + "/sample" + ending);
  }
  // The ending differs from the four above: this one call accounts for both sample_no_clouds files
  // listed at the top.
  written &= slam::saveMap(*map, folder + "/sample_no_clouds._");
  // The unnamed stream is flushed and closed at the end of this statement. Binary mode keeps
  // newline bytes from being translated on platforms that do so.
  std::ofstream(folder + "/two_key_frames.bin", std::ios::binary)
      << maptest::buildTwoKeyFrameFile().bytes;
  std::ofstream description(folder + "/sample.json");
  description << describe(*map).dump(1) << '\n';
  // Closed before the check below because buffered text may reach the disk only now, and a failed
  // flush sets the fail state that the exit code reads.
  description.close();
  return written && !description.fail() ? 0 : 1;
}
