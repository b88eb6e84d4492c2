#include "slam/orb_extractor.hpp"
#include "slam/orb_matcher.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include "support/simulator.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Rendered views of the room, turned about their centre or enlarged, keep most of their ORB
// points: the features of the original find, by brute force alone, their own corners in the
// transformed image. A sign error in the orientation or in the rotated sampling breaks the turned
// views, a scale error in the pyramid the enlarged one. A feature's position is only as exact as
// its level's pixels, so "found" means within 2 pixels of that level.
TEST(OrbFeatures, FindThemselvesInTurnedAndEnlargedViews) {
  sim::SimulatorSettings settings;
  settings.duration = 8.0;
  const auto simulator = sim::buildSimulator(settings);
  const auto matcher =
      slam::OrbMatcher::create(support::defaultPart<odometry::SlamFeatureParameters>());
  const auto extractor = matcher->createExtractor(
      640, 480, support::defaultPart<odometry::TrackerDetectorParameters>());
  const auto enlargedExtractor = matcher->createExtractor(
      768, 576, support::defaultPart<odometry::TrackerDetectorParameters>());

  struct Case {
    const char* name;
    double degrees;  // counter-clockwise on screen, about the image centre
    double scale;    // the whole picture, into an image this much larger
  };
  const Case cases[] = {
      {"turned by 30 degrees", 30.0, 1.0},
      {"turned by 60 degrees", 60.0, 1.0},
      {"turned by 90 degrees", 90.0, 1.0},
      {"enlarged by 1.2", 0.0, 1.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int visible = 0;
    int found = 0;
    for (const std::size_t frame : {20, 60, 140}) {
      const cv::Mat image = simulator->renderImage(frame, 0)->asMat();
      std::vector<slam::OrbPoint> original;
      extractor->extract(image, original);

      cv::Mat transform;
      cv::Size size = image.size();
      if (c.scale == 1.0) {
        const cv::Point2f centre(0.5f * (image.cols - 1), 0.5f * (image.rows - 1));
        transform = cv::getRotationMatrix2D(centre, c.degrees, 1.0);
      } else {
        // Pixel centres stay pixel centres: x' + 0.5 = scale (x + 0.5).
        const double shift = 0.5 * (c.scale - 1.0);
        transform = (cv::Mat_<double>(2, 3) << c.scale, 0.0, shift, 0.0, c.scale, shift);
        size = cv::Size(768, 576);
      }
      cv::Mat transformed;
      cv::warpAffine(image, transformed, transform, size, cv::INTER_LINEAR);
      std::vector<slam::OrbPoint> features;
      (c.scale == 1.0 ? extractor : enlargedExtractor)->extract(transformed, features);

      std::vector<cv::DMatch> matches;
      matcher->matchBruteForce(features, original, matches);
      ASSERT_EQ(matches.size(), original.size());
      const cv::Matx23d m(transform);
      // Points whose true place lies well inside the transformed image.
      const cv::Rect inside(20, 20, size.width - 40, size.height - 40);
      for (const cv::DMatch& match : matches) {
        const slam::OrbPoint& from = original[match.queryIdx];
        const cv::Point2d truth = m * cv::Vec3d(from.x, from.y, 1.0);
        if (!inside.contains(truth)) continue;
        ++visible;
        const double levelPixel = std::pow(1.2, from.descriptors[0].level) * c.scale;
        const slam::OrbPoint& to = features[match.trainIdx];
        found += cv::norm(truth - cv::Point2d(to.x, to.y)) <= 2.0 * levelPixel ? 1 : 0;
      }
    }
    ASSERT_GT(visible, 900);
    EXPECT_GE(found, 0.7 * visible) << found << " of " << visible;
  }
}

}  // namespace
