// How close the dense mesh built from the engine's own stereo clouds comes to the hall tour's
// true surfaces when every key frame sits at its true pose: the mesh's own error, apart from any
// error of the map. Key frames are taken along the walk whenever camera 0 has moved `--spacing`
// metres or turned 15 degrees; each rendered pair goes through the session's image processor
// (rectification, block matching, the depth frame's cloud with normals) and is placed with the
// true camera pose. Prints the mesh's area share within 5 and 10 cm of the surfaces, and how far
// the cloud points lie from them by range. --exact-calibration gives the engine the rig's true
// calibration (the tour's user calibration is a little off); --true-depth moves every cloud point
// onto the true surface along its ray, which leaves the mesher's own error. Last, the mesh's area
// by how many fused points lie near it: where the error sits.
//
//   stereo_mesh_accuracy [--seed N] [--duration S] [--spacing M] [--settings YAML] [--keep DIR]
//                        [--exact-calibration 0|1] [--true-depth 0|1]

#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "api/type_convert.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/sync_reconstruction.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "slam/mapper/mapping_records.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/image_processor.hpp"
#include "tracker/point_cloud.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/mesh_accuracy.hpp"
#include "support/number_argument.hpp"
#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"
#include "support/simulator_pillars.hpp"
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Options {
  std::uint64_t seed = 3;
  double duration = 60.0;
  double spacing = 0.3;  // metres between key frames
  std::string settings;  // YAML lines added to the reconstruction's configuration
  std::string keep;      // where the mesh goes, when given
  bool exactCalibration = false;  // the engine gets the rig's true calibration
  bool trueDepth = false;         // each cloud point moved to the true surface along its ray
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (i + 1 >= argc) throw std::runtime_error(word + " needs a value");
    const std::string value = argv[++i];
    if (word == "--seed") {
      options.seed = support::numberArgument<std::uint64_t>(word, value, "a whole number");
    } else if (word == "--duration") {
      options.duration = support::numberArgument<double>(word, value, "a number");
    } else if (word == "--spacing") {
      options.spacing = support::numberArgument<double>(word, value, "a number");
    } else if (word == "--settings") {
      options.settings = value + "\n";
    } else if (word == "--exact-calibration") {
      options.exactCalibration = value == "1";
    } else if (word == "--true-depth") {
      options.trueDepth = value == "1";
    } else if (word == "--keep") {
      options.keep = value;
    } else {
      throw std::runtime_error(
          "usage: stereo_mesh_accuracy [--seed N] [--duration S] [--spacing M] [--settings YAML] "
          "[--keep DIR] [--exact-calibration 0|1] [--true-depth 0|1]");
    }
  }
  return options;
}

// The grey value of the image pixel each point projects to, as the session colours its clouds.
void addGreyColors(const tracker::Camera& camera,
                   const cv::Mat& grey,
                   tracker::PointCloud& cloud) {
  cloud.colors.clear();
  for (const Eigen::Vector3f& point : cloud.points) {
    Eigen::Vector2d pixel;
    std::uint8_t value = 0;
    if (camera.rayToPixel(point.cast<double>(), pixel)) {
      const int x = static_cast<int>(pixel.x());
      const int y = static_cast<int>(pixel.y());
      if (x >= 0 && y >= 0 && x < grey.cols && y < grey.rows) value = grey.at<std::uint8_t>(y, x);
    }
    cloud.colors.addGray(value);
  }
}

quillmere::mapping::KeyFrame keyFrame(std::int64_t id,
                                      const Eigen::Isometry3d& worldFromCamera,
                                      const std::shared_ptr<tracker::PointCloud>& cloud) {
  const quillmere::Pose pose = quillmere::Pose::fromMatrix(0.0, api::toMatrix4(worldFromCamera.matrix()));
  auto framePose =
      std::make_shared<quillmere::mapping::FramePose>(quillmere::CameraPose{pose, nullptr});
  slam::KeyFrameFrames frames;
  frames.primaryFrame = std::make_shared<quillmere::mapping::Frame>(framePose, nullptr, -1.0);
  quillmere::mapping::KeyFrame record;
  record.id = id;
  record.frameSet = slam::createMapperFrameSet(frames, slam::createFrameHelperCache());
  record.pointCloud = slam::createMappingPointCloud(cloud);
  return record;
}

// The world points the reconstruction fuses, counted per cube of kSupportRadius edge, for
// counting the points near a place.
class PointGrid {
 public:
  void add(const Eigen::Vector3d& point) { ++counts_[cellOf(point)]; }

  // Points within the 27 cubes around `point`'s: all within kSupportRadius and some up to
  // twice as far.
  int countNear(const Eigen::Vector3d& point) const {
    const std::array<std::int64_t, 3> centre = cellOf(point);
    int count = 0;
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
          const auto found = counts_.find({centre[0] + dx, centre[1] + dy, centre[2] + dz});
          if (found != counts_.end()) count += found->second;
        }
      }
    }
    return count;
  }

  static constexpr double kSupportRadius = 0.12;  // metres

 private:
  static std::array<std::int64_t, 3> cellOf(const Eigen::Vector3d& point) {
    return {static_cast<std::int64_t>(std::floor(point.x() / kSupportRadius)),
            static_cast<std::int64_t>(std::floor(point.y() / kSupportRadius)),
            static_cast<std::int64_t>(std::floor(point.z() / kSupportRadius))};
  }

  std::map<std::array<std::int64_t, 3>, int> counts_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parseOptions(argc, argv);
    sim::SimulatorSettings settings = sim::hallTourSettings(options.seed, options.duration);
    if (options.exactCalibration) {
      settings.focalLengthError = 0.0;
      settings.principalPointError = 0.0;
      settings.stereoRotationError = 0.0;
      settings.stereoTranslationError = 0.0;
    }
    const std::unique_ptr<sim::Simulator> simulator = sim::buildSimulator(settings);
    const std::string folder =
        options.keep.empty()
            ? std::filesystem::temp_directory_path().string() + "/stereo_mesh_accuracy"
            : options.keep;
    std::filesystem::create_directories(folder);
    odometry::Parameters parameters;
    {
      std::istringstream yaml(sim::hallTourMeshSettings(folder + "/mesh.obj") +
                              "useStereo: true\nrecTexturize: false\n" + options.settings);
      ParameterStore store;
      store.loadYaml(yaml);
      odometry::loadParameters(parameters, store);
    }

    // The engine sees the cameras as the calibration document describes them.
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (int i = 0; i < 2; ++i) {
      const api::CameraCalibration calibration = simulator->cameraCalibration(i);
      const std::unique_ptr<util::Bitmap> probe = simulator->renderImage(0, i);
      cameras.push_back(tracker::Camera::build(
          calibration.modelParameters, probe->getWidth(), probe->getHeight()));
      imuToCameras.push_back(calibration.imuToCamera);
    }
    const std::unique_ptr<tracker::ImageProcessor> processor =
        tracker::ImageProcessor::create(parameters);

    const Eigen::AlignedBox3d room = simulator->room();
    const std::vector<Eigen::AlignedBox3d> pillars = simulator->pillars();
    const auto hall = denserec_test::hallScene(room, pillars);
    std::vector<denserec::QueuedKeyFrame> queue;
    const std::array<double, 7> binEdges = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0};
    std::array<std::vector<double>, 6> binDistances;
    std::array<std::vector<double>, 6> binRatios;
    Eigen::Isometry3d last = Eigen::Isometry3d::Identity();
    PointGrid fused;
    for (std::size_t frame = 0; frame < simulator->frameCount(); ++frame) {
      const Eigen::Isometry3d camera(sim::worldFromCamera(*simulator, frame, 0));
      if (!queue.empty()) {
        const double turn = Eigen::AngleAxisd(last.linear().transpose() * camera.linear()).angle();
        if ((camera.translation() - last.translation()).norm() < options.spacing &&
            turn < 15.0 * M_PI / 180.0) {
          continue;
        }
      }
      last = camera;
      const std::unique_ptr<util::Bitmap> left = simulator->renderImage(frame, 0);
      const std::unique_ptr<util::Bitmap> right = simulator->renderImage(frame, 1);
      auto images =
          processor->createStereoImages(*left, *right, cameras[0], cameras[1], imuToCameras);
      images.first->computeStereoDepth(*images.second);
      const std::shared_ptr<tracker::DepthFrame> depth = images.first->getDepthFrame();
      auto cloud = std::make_shared<tracker::PointCloud>(depth->getPointCloud());
      addGreyColors(*depth->getCamera(), images.first->getRawBitmap()->asMat(), *cloud);
      if (options.trueDepth) {
        for (std::size_t i = 0; i < cloud->points.size(); ++i) {
          const Eigen::Vector3d inCamera = cloud->points[i].cast<double>().normalized();
          const auto hit = hall->intersect(camera.translation(), camera.linear() * inCamera);
          if (!hit) continue;
          cloud->points[i] = (hit->distance * inCamera).cast<float>();
          if (!cloud->normals.empty()) {
            cloud->normals[i] = (camera.linear().transpose() * hit->normal).cast<float>();
          }
        }
      }
      queue.push_back({keyFrame(static_cast<std::int64_t>(frame) + 1, camera, cloud), nullptr});

      for (const Eigen::Vector3f& p : cloud->points) {
        const Eigen::Vector3d inCamera = p.cast<double>();
        const double range = inCamera.norm();
        if (range >= parameters.slam.recMinDistance && range <= parameters.slam.recMaxDistance) {
          fused.add(camera * inCamera);
        }
        if (range < binEdges.front() || range > binEdges.back()) continue;
        const auto hit =
            hall->intersect(camera.translation(), camera.linear() * inCamera / range);
        if (!hit) continue;
        const auto bin = std::min<std::size_t>(
            static_cast<std::size_t>(std::upper_bound(binEdges.begin(), binEdges.end(), range) -
                                     binEdges.begin() - 1),
            binDistances.size() - 1);
        binDistances[bin].push_back(sim::distanceToSurfaces(room, pillars, camera * inCamera));
        binRatios[bin].push_back(range / hit->distance);
      }
    }

    const auto reconstruction = denserec::SyncReconstruction::create(parameters.slam);
    denserec::Mesh mesh;
    reconstruction->process(queue, mesh);
    mesh.saveObj(folder + "/mesh.obj");
    std::printf("seed %llu, %.0f s, %zu key frames: %zu faces, %.1f %% of the area within 5 cm, "
                "%.1f %% within 10 cm\n",
                static_cast<unsigned long long>(options.seed),
                options.duration,
                queue.size(),
                mesh.faces.size(),
                100.0 * support::areaNearSurfaces(mesh, room, pillars, 0.05),
                100.0 * support::areaNearSurfaces(mesh, room, pillars, 0.10));
    std::printf("cloud points at the true poses, by range:\n");
    for (std::size_t bin = 0; bin < binDistances.size(); ++bin) {
      const std::vector<double>& distances = binDistances[bin];
      const double within = static_cast<double>(std::count_if(
          distances.begin(), distances.end(), [](double d) { return d <= 0.05; }));
      std::printf("  %.1f-%.1f m: %7zu points, %5.1f %% within 5 cm, median distance %.3f m, "
                  "median depth / true depth %.4f\n",
                  binEdges[bin],
                  binEdges[bin + 1],
                  distances.size(),
                  100.0 * within / static_cast<double>(std::max<std::size_t>(distances.size(), 1)),
                  support::median(distances),
                  support::median(binRatios[bin]));
    }
    std::printf("mesh area by the fused points in the %.2f m grid cube around it:\n",
                3.0 * PointGrid::kSupportRadius);
    const std::array<int, 7> supportEdges = {0, 5, 10, 20, 40, 80, 1 << 30};
    std::array<double, 6> areas{};
    std::array<double, 6> nearAreas{};
    double total = 0.0;
    support::forEachAreaSample(
        mesh, support::YawTranslation(), [&](const Eigen::Vector3d& point, double area) {
          const int count = fused.countNear(point);
          const auto row = static_cast<std::size_t>(
              std::upper_bound(supportEdges.begin(), supportEdges.end(), count) -
              supportEdges.begin() - 1);
          total += area;
          areas[row] += area;
          if (sim::distanceToSurfaces(room, pillars, point) <= 0.05) nearAreas[row] += area;
        });
    for (std::size_t row = 0; row < areas.size(); ++row) {
      if (areas[row] <= 0.0) continue;
      std::printf("  from %3d points: %5.1f %% of the area, %5.1f %% of it within 5 cm\n",
                  supportEdges[row],
                  100.0 * areas[row] / total,
                  100.0 * nearAreas[row] / areas[row]);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stereo_mesh_accuracy: %s\n", error.what());
    return 1;
  }
}
