// Draws the engine's POSE view of a replay that has already run, as a PNG: the estimate of a
// trajectory file (the demo's NAME-trajectory.csv) beside the dataset's reference tracks (the
// simulator's "groundTruth"), so that the drawing needs no second replay.
//
//   draw_pose_view FOLDER TRAJECTORY_CSV PNG
//
// The CSV's columns are time, x, y, z, qw, qx, qy, qz and status, one row per output in time
// order. The rows carry no covariance, pose trail or IMU biases, so the view draws those of the
// newest output as empty.

#include "api/types.hpp"
#include "api/vio.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay.hpp"
#include "util/bitmap.hpp"
#include "views/visualization.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kHeader = "time,x,y,z,qw,qx,qy,qz,status";

// An output made from a trajectory row: its pose and status, nothing else.
class TrajectoryRow final : public quillmere::VioOutput {
 public:
  quillmere::CameraPose getCameraPose(std::int32_t) const override {
    throw std::out_of_range("a trajectory row has no camera poses");
  }
};

quillmere::TrackingStatus parseStatus(const std::string& name) {
  if (name == "INIT") return quillmere::TrackingStatus::INIT;
  if (name == "TRACKING") return quillmere::TrackingStatus::TRACKING;
  if (name == "LOST_TRACKING") return quillmere::TrackingStatus::LOST_TRACKING;
  throw std::runtime_error("unknown status \"" + name + "\"");
}

std::shared_ptr<const quillmere::VioOutput> parseRow(const std::string& line) {
  std::istringstream fields(line);
  std::array<double, 8> values{};
  std::string field;
  for (double& value : values) {
    if (!std::getline(fields, field, ',')) throw std::runtime_error("too few columns");
    std::size_t used = 0;
    value = std::stod(field, &used);
    if (used != field.size()) throw std::runtime_error("\"" + field + "\" is not a number");
  }
  if (!std::getline(fields, field) || field.find(',') != std::string::npos) {
    throw std::runtime_error("expected 9 columns");
  }
  auto output = std::make_shared<TrajectoryRow>();
  output->status = parseStatus(field);
  output->pose.time = values[0];
  output->pose.position = {values[1], values[2], values[3]};
  output->pose.orientation = {values[5], values[6], values[7], values[4]};
  return output;
}

// A line without its end, which is "\r\n" in files written by Python's csv module.
bool readLine(std::istream& file, std::string& line) {
  if (!std::getline(file, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::vector<std::shared_ptr<const quillmere::VioOutput>> readTrajectory(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::string line;
  if (!readLine(file, line) || line != kHeader) {
    throw std::runtime_error(path + " does not start with the header " + kHeader);
  }
  std::vector<std::shared_ptr<const quillmere::VioOutput>> outputs;
  for (int number = 2; readLine(file, line); ++number) {
    try {
      outputs.push_back(parseRow(line));
    } catch (const std::exception& error) {
      throw std::runtime_error(path + " line " + std::to_string(number) + ": " + error.what());
    }
  }
  return outputs;
}

void drawPoseView(const std::string& folder, const std::string& csv, const std::string& png) {
  const std::vector<std::shared_ptr<const quillmere::VioOutput>> outputs = readTrajectory(csv);
  // The replay is built, never run: it gives the session the view belongs to and loads the
  // dataset's reference tracks into the view.
  std::unique_ptr<quillmere::Replay> replay =
      quillmere::Replay::builder(folder, quillmere::Vio::builder()).build();
  const std::shared_ptr<quillmere::Visualization> view =
      dynamic_cast<replay::InternalReplay&>(*replay).addVisualization("POSE");
  for (const std::shared_ptr<const quillmere::VioOutput>& output : outputs) view->update(output);

  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  view->draw(*target);
  cv::Mat bgr;
  cv::cvtColor(dynamic_cast<util::Bitmap&>(*target).asMat(), bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite(png, bgr)) throw std::runtime_error("cannot write " + png);
  replay->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: draw_pose_view FOLDER TRAJECTORY_CSV PNG\n");
    return 2;
  }
  try {
    drawPoseView(argv[1], argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "draw_pose_view: %s\n", error.what());
    return 1;
  }
  return 0;
}
