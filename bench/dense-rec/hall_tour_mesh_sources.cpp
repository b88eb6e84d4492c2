// Where the error of the hall tour's dense mesh comes from. One walk through the hall with pillars
// (the SLAM scenario's sensors) is fed in-process to two sessions: the odometry alone, and SLAM
// with dense reconstruction. The final map's key frames are then meshed again with their inputs
// swapped for the truth one at a time:
//   truth      true camera poses, depth ray-cast from the true scene;
//   stereo     true camera poses, the session's stereo clouds;
//   odometry   the odometry-alone session's camera poses at the key frames' times, stereo clouds;
//   SLAM       the map's own poses and stereo clouds, as the session meshes them.
// Each mesh is moved onto the truth by the yaw and translation that fit its key-frame camera
// centres to the true ones, and judged by the share of its area within 5 cm of the true surfaces.
// The session's own saved mesh is judged the same way and also as the demo aligns it (by the
// session's output positions). Last, how far the stereo clouds' points lie from the surfaces when
// placed with the true poses, and their depth against the true depth along each point's ray.
//
//   hall_tour_mesh_sources [--seed N] [--duration S] [--keep DIR] [--settings YAML]

#include "api/mapping.hpp"
#include "api/type_convert.hpp"
#include "api/vio.hpp"
#include "codegen/parameter_store.hpp"
#include "codegen/parameters.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/sync_reconstruction.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "slam/mapper/mapping_records.hpp"
#include "tracker/point_cloud.hpp"

#include "support/mesh_accuracy.hpp"
#include "support/number_argument.hpp"
#include "support/obj_geometry.hpp"
#include "support/session_feed.hpp"
#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"
#include "support/simulator_pillars.hpp"
#include "support/trajectory_error.hpp"
#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using quillmere::mapping::KeyFrame;

constexpr double kTolerance = 0.05;  // metres
constexpr int kRenderThreads = 3;

struct Options {
  std::uint64_t seed = 1;
  double duration = 60.0;
  std::string keep;      // where the session's mesh goes; a temporary folder without
  std::string settings;  // YAML lines added to the SLAM session's configuration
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
    } else if (word == "--keep") {
      options.keep = value;
    } else if (word == "--settings") {
      options.settings = value + "\n";
    } else {
      throw std::runtime_error(
          "usage: hall_tour_mesh_sources [--seed N] [--duration S] [--keep DIR] "
          "[--settings YAML]");
    }
  }
  return options;
}

// Camera 0 to world at each output's time, and the output positions while tracking.
struct SessionLog {
  std::mutex mutex;
  std::map<double, quillmere::CameraPose> cameraPoses;
  std::vector<std::pair<double, Eigen::Vector3d>> tracked;
  std::shared_ptr<const quillmere::mapping::MapperOutput> finalOutput;
  // The first colour frame of each key frame: later outputs carry none.
  std::map<std::int64_t, std::shared_ptr<const quillmere::mapping::Frame>> colorFrames;
};

void runSession(const sim::Simulator& simulator,
                const std::string& configuration,
                bool slam,
                SessionLog& log) {
  auto builder = quillmere::Vio::builder()
                     .setCalibrationJSON(simulator.calibrationJson())
                     .setConfigurationYAML("vioThread: false\ndiscardOutputsWhenFull: false\n" +
                                           configuration);
  if (slam) {
    builder.setMapperCallback([&log](std::shared_ptr<const quillmere::mapping::MapperOutput> out) {
      std::lock_guard<std::mutex> lock(log.mutex);
      for (const auto& [id, keyFrame] : out->map->keyFrames) {
        const auto& rgb = keyFrame->frameSet ? keyFrame->frameSet->rgbFrame : nullptr;
        if (rgb && rgb->image && !log.colorFrames.count(id)) log.colorFrames[id] = rgb;
      }
      if (out->finalMap) log.finalOutput = out;
    });
  }
  std::unique_ptr<quillmere::Vio> vio = builder.build();
  vio->setOutputCallback([&log](std::shared_ptr<const quillmere::VioOutput> output) {
    if (output->status != quillmere::TrackingStatus::TRACKING) return;
    std::lock_guard<std::mutex> lock(log.mutex);
    log.cameraPoses[output->pose.time] = output->getCameraPose(0);
    const quillmere::Vector3d& p = output->pose.position;
    log.tracked.emplace_back(output->pose.time, Eigen::Vector3d(p.x, p.y, p.z));
  });
  support::feedSession(simulator, *vio, quillmere::ColorFormat::RGB, kRenderThreads);
}

Eigen::Isometry3d toIsometry(const quillmere::Pose& pose) {
  return Eigen::Isometry3d(api::toEigen(pose.asMatrix()));
}

std::size_t frameAt(const sim::Simulator& simulator, double time) {
  return static_cast<std::size_t>(std::lround(time / simulator.frameTime(1)));
}

// A copy of `keyFrame` whose primary camera sits at `worldFromCamera`, with `cloud` when given.
KeyFrame withPose(const KeyFrame& keyFrame,
                  const Eigen::Isometry3d& worldFromCamera,
                  const std::shared_ptr<const quillmere::mapping::PointCloud>& cloud,
                  const std::shared_ptr<slam::FrameHelperCache>& helpers) {
  const auto& primary = keyFrame.frameSet->primaryFrame;
  const quillmere::Pose pose = quillmere::Pose::fromMatrix(
      primary->cameraPose().pose.time, api::toMatrix4(worldFromCamera.matrix()));
  auto framePose = std::make_shared<quillmere::mapping::FramePose>(
      quillmere::CameraPose{pose, primary->camera()});
  slam::KeyFrameFrames frames;
  frames.primaryFrame = std::make_shared<quillmere::mapping::Frame>(framePose, nullptr, -1.0);
  KeyFrame copy;
  copy.id = keyFrame.id;
  copy.frameSet = slam::createMapperFrameSet(frames, helpers);
  copy.pointCloud = cloud ? cloud : keyFrame.pointCloud;
  return copy;
}

enum class Normals { NONE, TRUE };

// The points and colours of `cloud` (camera frame) with the normals that `normals` says: none, or
// those of the true surface each point's ray meets from `worldFromCamera` (the point dropped when
// the ray meets none).
std::shared_ptr<const quillmere::mapping::PointCloud> withNormals(
    const quillmere::mapping::PointCloud& cloud,
    Normals normals,
    const Eigen::Isometry3d& worldFromCamera,
    const denserec_test::Scene& scene) {
  auto copy = std::make_shared<tracker::PointCloud>();
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const quillmere::Vector3f p = cloud.getPosition(i);
    const Eigen::Vector3f point(p.x, p.y, p.z);
    if (normals == Normals::TRUE) {
      const Eigen::Vector3d direction =
          worldFromCamera.linear() * point.cast<double>().normalized();
      const auto hit = scene.intersect(worldFromCamera.translation(), direction);
      if (!hit) continue;
      copy->normals.push_back((worldFromCamera.linear().transpose() * hit->normal).cast<float>());
    }
    copy->points.push_back(point);
    if (cloud.hasColors()) copy->colors.addRgb(cloud.getRGB24(i));
  }
  for (const Eigen::Vector3f& point : copy->points) copy->center += point;
  if (!copy->points.empty()) copy->center /= static_cast<float>(copy->points.size());
  return slam::createMappingPointCloud(copy);
}

struct Variant {
  const char* name;
  std::vector<denserec::QueuedKeyFrame> queue;
  std::vector<Eigen::Vector3d> centres;  // key-frame camera centres, in the variant's frame

  void add(denserec::QueuedKeyFrame keyFrame, const Eigen::Isometry3d& camera) {
    queue.push_back(std::move(keyFrame));
    centres.push_back(camera.translation());
  }
};

// Pearson correlation of pairs added one at a time.
struct Correlation {
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  void add(double x, double y) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  double value() const {
    const double cov = sxy / n - (sx / n) * (sy / n);
    return cov / std::sqrt((sxx / n - (sx / n) * (sx / n)) * (syy / n - (sy / n) * (sy / n)));
  }
};

// The correlation between the grey of a key frame's colour image and the true paint that its
// camera, at the true pose, sees through each 8th pixel: near 1 when image and camera belong
// together.
double imageCorrelation(const quillmere::mapping::Frame& frame,
                        const Eigen::Isometry3d& worldFromCamera,
                        const sim::Simulator& simulator,
                        const denserec_test::Scene& scene) {
  cv::Mat image = const_cast<quillmere::Bitmap&>(*frame.image).asOpenCV(true);
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
  Correlation correlation;
  for (int y = 4; y < image.rows; y += 8) {
    for (int x = 4; x < image.cols; x += 8) {
      quillmere::Vector3d ray;
      if (!frame.camera()->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray)) {
        continue;
      }
      const Eigen::Vector3d direction =
          worldFromCamera.linear() * Eigen::Vector3d(ray.x, ray.y, ray.z).normalized();
      const auto hit = scene.intersect(worldFromCamera.translation(), direction);
      if (!hit) continue;
      const std::optional<float> paint =
          simulator.textureValueAt(worldFromCamera.translation() + hit->distance * direction);
      if (paint) correlation.add(image.at<std::uint8_t>(y, x), *paint);
    }
  }
  return correlation.value();
}

// The correlation between the atlas's grey at each face centre's texture coordinates and the
// true paint there, over faces within 2 cm of a surface: near 1 when the texture coordinates put
// the right image part on each face, near 0 when they do not. NaN without a texture.
double textureCorrelation(const denserec::Mesh& mesh,
                          const sim::Simulator& simulator,
                          const denserec_test::Scene& scene,
                          const support::YawTranslation& toWorld) {
  if (mesh.textures.size() < 2 || mesh.faceTexCoords.size() != mesh.faces.size()) return NAN;
  cv::Mat grey;
  const cv::Mat& atlas = mesh.textures[1];
  if (atlas.channels() == 1) {
    grey = atlas;
  } else {
    cv::cvtColor(atlas, grey, atlas.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
  }
  Correlation correlation;
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector2f uv = Eigen::Vector2f::Zero();
    for (int k = 0; k < 3; ++k) {
      centre += toWorld.apply(mesh.vertices[mesh.faces[f][k]].cast<double>()) / 3.0;
      uv += mesh.texCoords[mesh.faceTexCoords[f][k]] / 3.0f;
    }
    const Eigen::Vector3d surface = scene.closestPoint(centre);
    if ((surface - centre).norm() > 0.02) continue;
    const std::optional<float> paint = simulator.textureValueAt(surface);
    const int column = static_cast<int>(uv.x() * static_cast<float>(grey.cols));
    const int row = static_cast<int>((1.0f - uv.y()) * static_cast<float>(grey.rows));
    if (!paint || column < 0 || row < 0 || column >= grey.cols || row >= grey.rows) continue;
    correlation.add(grey.at<std::uint8_t>(row, column), *paint);
  }
  return correlation.value();
}

void report(const char* name,
            const denserec::Mesh& mesh,
            const sim::Simulator& simulator,
            const denserec_test::Scene& scene,
            const support::YawTranslation& toWorld,
            double alignmentRmse) {
  std::printf(
      "%-34s %8zu faces  %5.1f %% within 5 cm  texture/paint correlation %5.2f  "
      "(key-frame alignment RMSE %.3f m)\n",
      name,
      mesh.faces.size(),
      100.0 * support::areaNearSurfaces(
                  mesh, simulator.room(), simulator.pillars(), kTolerance, toWorld),
      textureCorrelation(mesh, simulator, scene, toWorld),
      alignmentRmse);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parseOptions(argc, argv);
    const std::unique_ptr<sim::Simulator> simulator =
        sim::buildSimulator(sim::hallTourSettings(options.seed, options.duration));
    const std::string folder =
        options.keep.empty() ? std::filesystem::temp_directory_path().string() + "/hall_tour_mesh"
                             : options.keep;
    std::filesystem::create_directories(folder);
    const std::string meshPath = folder + "/session.obj";
    const std::string meshSettings = sim::hallTourMeshSettings(meshPath) + options.settings;

    SessionLog odometry;
    runSession(*simulator, "", false, odometry);
    SessionLog slam;
    runSession(*simulator, meshSettings, true, slam);
    if (!slam.finalOutput) throw std::runtime_error("the SLAM session gave no final map");
    const auto& keyFrames = slam.finalOutput->map->keyFrames;
    std::printf("seed %llu, %.0f s: %zu key frames in the final map\n",
                static_cast<unsigned long long>(options.seed),
                options.duration,
                keyFrames.size());

    const auto helpers = slam::createFrameHelperCache();
    const auto hall = denserec_test::hallScene(simulator->room(), simulator->pillars());
    Variant truth{"true poses, ray-cast depth", {}, {}};
    Variant stereo{"true poses, stereo clouds", {}, {}};
    Variant trueNormals{"true poses, stereo, true normals", {}, {}};
    Variant noNormals{"true poses, stereo, no normals", {}, {}};
    Variant odometryPoses{"odometry poses, stereo clouds", {}, {}};
    Variant slamPoses{"SLAM poses, stereo clouds", {}, {}};
    std::vector<Eigen::Vector3d> trueCentres;
    std::vector<double> imageCorrelations;
    // Per range bin of the stereo points: distances to the surfaces and depth / true depth.
    const std::array<double, 6> binEdges = {0.5, 1.0, 1.5, 2.0, 3.0, 4.0};
    std::array<std::vector<double>, 5> binDistances;
    std::array<std::vector<double>, 5> binRatios;
    std::array<std::vector<double>, 5> binNormalAngles;  // degrees
    for (const auto& [id, keyFrame] : keyFrames) {
      if (!keyFrame->pointCloud || !keyFrame->frameSet) continue;
      const auto& primary = keyFrame->frameSet->primaryFrame;
      const quillmere::CameraPose mapPose = primary->cameraPose();
      const double time = mapPose.pose.time;
      const auto odometryPose = odometry.cameraPoses.find(time);
      if (odometryPose == odometry.cameraPoses.end()) continue;
      const auto color = slam.colorFrames.find(id);
      if (color == slam.colorFrames.end()) continue;
      const Eigen::Isometry3d trueCamera(
          sim::worldFromCamera(*simulator, frameAt(*simulator, time), 0));
      const Eigen::Isometry3d slamCamera = toIsometry(mapPose.pose);
      trueCentres.push_back(trueCamera.translation());
      imageCorrelations.push_back(imageCorrelation(*color->second, trueCamera, *simulator, *hall));

      denserec_test::ViewSettings view;
      view.width = color->second->image->getWidth();
      view.height = color->second->image->getHeight();
      view.stride = 5;
      const KeyFrame rendered =
          denserec_test::renderKeyFrame(*hall, id, trueCamera, primary->camera(), view);
      truth.add({withPose(*keyFrame, trueCamera, rendered.pointCloud, helpers),
                 rendered.frameSet->rgbFrame},
                trueCamera);
      stereo.add({withPose(*keyFrame, trueCamera, nullptr, helpers), color->second}, trueCamera);
      for (const auto& [variant, normals] :
           {std::pair{&trueNormals, Normals::TRUE}, std::pair{&noNormals, Normals::NONE}}) {
        const auto cloud = withNormals(*keyFrame->pointCloud, normals, trueCamera, *hall);
        variant->add({withPose(*keyFrame, trueCamera, cloud, helpers), color->second}, trueCamera);
      }
      const Eigen::Isometry3d odometryCamera = toIsometry(odometryPose->second.pose);
      odometryPoses.add({withPose(*keyFrame, odometryCamera, nullptr, helpers), color->second},
                        odometryCamera);
      slamPoses.add({*keyFrame, color->second}, slamCamera);

      // The stereo cloud placed with the true pose.
      const quillmere::mapping::PointCloud& cloud = *keyFrame->pointCloud;
      for (std::size_t i = 0; i < cloud.size(); ++i) {
        const quillmere::Vector3f p = cloud.getPosition(i);
        const Eigen::Vector3d inCamera(p.x, p.y, p.z);
        const double range = inCamera.norm();
        if (range < 0.5 || range > 4.0) continue;
        const Eigen::Vector3d direction = trueCamera.linear() * inCamera / range;
        const auto hit = hall->intersect(trueCamera.translation(), direction);
        if (!hit) continue;
        const double distance =
            sim::distanceToSurfaces(simulator->room(), simulator->pillars(), trueCamera * inCamera);
        const auto bin = static_cast<std::size_t>(
            std::upper_bound(binEdges.begin(), binEdges.end(), range) - binEdges.begin() - 1);
        binDistances[std::min<std::size_t>(bin, 4)].push_back(distance);
        binRatios[std::min<std::size_t>(bin, 4)].push_back(range / hit->distance);
        if (cloud.hasNormals()) {
          const quillmere::Vector3f n = cloud.getNormal(i);
          const double cosine = std::clamp(
              (trueCamera.linear() * Eigen::Vector3d(n.x, n.y, n.z)).normalized().dot(hit->normal),
              -1.0,
              1.0);
          binNormalAngles[std::min<std::size_t>(bin, 4)].push_back(std::acos(cosine) * 180.0 /
                                                                   M_PI);
        }
      }
    }

    const auto align = [&](const Variant& variant, double& rmse) {
      const support::YawTranslation toWorld =
          support::alignYawAndTranslation(variant.centres, trueCentres);
      double sum = 0.0;
      for (std::size_t i = 0; i < trueCentres.size(); ++i) {
        sum += (toWorld.apply(variant.centres[i]) - trueCentres[i]).squaredNorm();
      }
      rmse = std::sqrt(sum / static_cast<double>(trueCentres.size()));
      return toWorld;
    };
    // The offline reconstructions take the SLAM session's settings.
    odometry::Parameters parameters;
    {
      std::istringstream yaml(meshSettings);
      ParameterStore store;
      store.loadYaml(yaml);
      odometry::loadParameters(parameters, store);
    }
    int number = 0;
    for (const Variant* variant :
         {&truth, &stereo, &trueNormals, &noNormals, &odometryPoses, &slamPoses}) {
      const auto reconstruction = denserec::SyncReconstruction::create(parameters.slam);
      denserec::Mesh mesh;
      reconstruction->process(variant->queue, mesh);
      double rmse = 0.0;
      const support::YawTranslation toWorld = align(*variant, rmse);
      report(variant->name, mesh, *simulator, *hall, toWorld, rmse);
      mesh.saveObj(folder + "/variant" + std::to_string(++number) + ".obj");
    }
    double rmse = 0.0;
    const denserec::Mesh saved = support::readObjGeometry(meshPath);
    report("session's mesh, key-frame alignment",
           saved,
           *simulator,
           *hall,
           align(slamPoses, rmse),
           rmse);
    std::vector<Eigen::Vector3d> estimate;
    std::vector<Eigen::Vector3d> reference;
    for (const auto& [time, position] : slam.tracked) {
      estimate.push_back(position);
      reference.push_back(simulator->stateAt(time).position);
    }
    const support::YawTranslation byOutputs = support::alignYawAndTranslation(estimate, reference);
    report("session's mesh, output alignment",
           saved,
           *simulator,
           *hall,
           byOutputs,
           support::absoluteTrajectoryError(estimate, reference));
    std::printf(
        "key frames' colour images against the true paint seen through their cameras at "
        "the true poses: median correlation %.2f\n",
        support::median(imageCorrelations));
    std::printf("stereo cloud points placed with the true poses, by their range:\n");
    for (std::size_t bin = 0; bin < binDistances.size(); ++bin) {
      const std::vector<double>& distances = binDistances[bin];
      const auto within = [&](double limit) {
        return 100.0 *
               static_cast<double>(std::count_if(
                   distances.begin(), distances.end(), [&](double d) { return d <= limit; })) /
               static_cast<double>(std::max<std::size_t>(distances.size(), 1));
      };
      std::printf(
          "  %.1f-%.1f m: %7zu points, %5.1f %% within 5 cm, %5.1f %% within 20 cm, "
          "median distance %.3f m, median depth / true depth %.4f, median normal error "
          "%.1f deg\n",
          binEdges[bin],
          binEdges[bin + 1],
          distances.size(),
          within(kTolerance),
          within(0.2),
          support::median(distances),
          support::median(binRatios[bin]),
          support::median(binNormalAngles[bin]));
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "hall_tour_mesh_sources: %s\n", error.what());
    return 1;
  }
}
