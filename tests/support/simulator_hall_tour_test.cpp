// The long SLAM scenario: the walk keeps clear of the hall's walls and pillars and comes back to
// its start every lap, and the pillars are drawn where they stand, with their own paint.

#include "support/simulator.hpp"
#include "support/simulator_hall_tour.hpp"
#include "support/simulator_pillars.hpp"

#include "tracker/camera/camera.hpp"

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace {

TEST(SimulatorHallTour, WalksClearOfWallsAndPillarsAndPassesItsStartEveryLap) {
  const double duration = 240.0;
  const std::unique_ptr<sim::Simulator> tour = sim::buildSimulator(sim::hallTourSettings(3, duration));
  const Eigen::AlignedBox3d hall = tour->room();
  const std::vector<Eigen::AlignedBox3d> pillars = tour->pillars();
  ASSERT_EQ(pillars.size(), 8u);
  EXPECT_NEAR(tour->travelledDistance(), 267.0, 20.0);

  const Eigen::Vector3d start = tour->stateAt(5.0).position;
  double nearestSurface = INFINITY;
  double slowest = INFINITY;
  double fastest = 0.0;
  double fastestTurn = 0.0;
  // The closest approach to the start within each lap after the first.
  std::vector<double> returns(static_cast<std::size_t>((duration - 5.0) / sim::kHallTourLapSeconds),
                              INFINITY);
  for (double t = 5.0; t <= duration; t += 0.05) {
    const sim::TrajectoryState state = tour->stateAt(t);
    nearestSurface =
        std::min(nearestSurface, sim::distanceToSurfaces(hall, pillars, state.position));
    slowest = std::min(slowest, state.velocity.norm());
    fastest = std::max(fastest, state.velocity.norm());
    fastestTurn = std::max(fastestTurn, state.angularVelocity.norm());
    const auto lap = static_cast<std::size_t>((t - 5.0) / sim::kHallTourLapSeconds + 0.5);
    if (lap >= 1 && lap <= returns.size()) {
      returns[lap - 1] = std::min(returns[lap - 1], (state.position - start).norm());
    }
  }
  EXPECT_GE(nearestSurface, 1.1);  // the height above the floor bounds it from below
  EXPECT_GT(slowest, 0.2);
  EXPECT_LT(fastest, 2.5);
  EXPECT_LT(fastestTurn, 1.5);
  ASSERT_EQ(returns.size(), 5u);
  for (const double distance : returns) EXPECT_LT(distance, 0.6);
}

// Rays of camera 0 that meet a pillar before the hall's surface must show the pillar's texture
// there; a face taken from the wrong side or with its axes swapped shows other paint.
TEST(SimulatorHallTour, DrawsThePillarsInFrontOfTheHall) {
  sim::SimulatorSettings settings = sim::hallTourSettings(2, 60.0);
  // An ideal sensor: the image is the scene itself.
  settings.exposureTime = 0.0;
  settings.exposureChange = 0.0;
  settings.imageNoise = 0.0;
  settings.cameraKind = sim::CameraKind::PINHOLE;
  const std::unique_ptr<sim::Simulator> tour = sim::buildSimulator(settings);
  const api::CameraCalibration calibration = tour->rigCalibration(0);
  const std::unique_ptr<tracker::Camera> camera = tracker::Camera::build(
      calibration.modelParameters, settings.imageWidth, settings.imageHeight);
  const std::vector<Eigen::AlignedBox3d> pillars = tour->pillars();
  std::vector<double> errors;
  for (std::size_t frame = 100; frame < tour->frameCount(); frame += 50) {
    const std::unique_ptr<util::Bitmap> image = tour->renderImage(frame, 0);
    const Eigen::Matrix4d worldFromCamera = sim::worldFromCamera(*tour, frame, 0);
    const Eigen::Vector3d origin = worldFromCamera.topRightCorner<3, 1>();
    for (int y = 4; y < settings.imageHeight; y += 16) {
      for (int x = 4; x < settings.imageWidth; x += 16) {
        Eigen::Vector3d ray;
        if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
        const Eigen::Vector3d direction = worldFromCamera.topLeftCorner<3, 3>() * ray.normalized();
        const double distance = sim::distanceToPillars(pillars, origin, direction);
        if (!(distance < 4.0 && distance < sim::distanceToSurface(tour->room(), origin, direction))) {
          continue;
        }
        const std::optional<float> texture = tour->textureValueAt(origin + distance * direction);
        ASSERT_TRUE(texture.has_value());
        errors.push_back(std::abs(image->asMat().at<std::uint8_t>(y, x) - *texture));
      }
    }
  }
  ASSERT_GT(errors.size(), 50u) << "the walk hardly sees a pillar";
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 6.0);
}

}  // namespace
