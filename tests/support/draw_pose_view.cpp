// Replays a dataset folder with a POSE view and writes the view, drawn after the last output, as
// a PNG: the estimate beside the dataset's reference tracks (the simulator's "groundTruth").
//
//   draw_pose_view FOLDER PNG

#include "api/vio.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay.hpp"
#include "util/bitmap.hpp"
#include "views/visualization.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

void drawPoseView(const std::string& folder, const std::string& png) {
  std::unique_ptr<quillmere::Replay> replay =
      quillmere::Replay::builder(folder, quillmere::Vio::builder()).build();
  const std::shared_ptr<quillmere::Visualization> view =
      dynamic_cast<replay::InternalReplay&>(*replay).addVisualization("POSE");
  // Only the delivery thread updates the view until the replay has ended.
  replay->setOutputCallback(
      [&view](std::shared_ptr<const quillmere::VioOutput> output) { view->update(output); });
  replay->setPlaybackSpeed(-1.0);
  replay->runReplay();
  replay->close();

  std::unique_ptr<quillmere::Bitmap> target = view->createDefaultRenderTarget();
  view->draw(*target);
  cv::Mat bgr;
  cv::cvtColor(dynamic_cast<util::Bitmap&>(*target).asMat(), bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite(png, bgr)) throw std::runtime_error("cannot write " + png);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: draw_pose_view FOLDER PNG\n");
    return 2;
  }
  try {
    drawPoseView(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "draw_pose_view: %s\n", error.what());
    return 1;
  }
  return 0;
}
