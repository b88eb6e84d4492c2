/*
 * Checks images that replay features computed elsewhere instead of searching pixels. The factory
 * turns a feature list into one image or a pair; tracking looks a previous pixel up among the
 * previous image's features and follows its id into the current one, and detection offers the ids
 * that tracking has not continued. An image therefore remembers what was tracked into it, and
 * detection has to come after tracking. Second images differ: the stereo one goes from first to
 * second pixels of its own features, the depth one projects through the previous image's depth,
 * and neither can detect.
 */
#include "tracker/pretracked_image_factory.hpp"

#include "tracker/depth_image_input.hpp"
#include "tracker/image_feature_tracker.hpp"
#include "tracker/pretracked_features.hpp"
#include "tracker/test_images.hpp"
#include "tracker/tracker_frames.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"

#include "support/default_parameters.hpp"
#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using Status = tracker::Feature::Status;
using Pair = std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// The second pixel defaults to (-1, -1) for features that are seen by one camera only.
tracker::Feature feature(int id, float x, float y, float x2 = -1.0f, float y2 = -1.0f) {
  tracker::Feature made;
  made.id = id;
  made.pixels = {{{x, y}, {x2, y2}}};
  return made;
}

// The order of the members matters: the factory's initializer reads the parameters, so these must
// be declared before it.
struct Fixture {
  const tracker::TrackerSettings parameters = support::trackerSettings();
  std::shared_ptr<const tracker::Camera> camera = test_images::pinhole(kWidth, kHeight, 100.0);
  // At least one transform is required; with an empty list the factory throws.
  std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
  std::unique_ptr<tracker::PretrackedImageFactory> factory =
      tracker::PretrackedImageFactory::create(parameters);

  std::unique_ptr<tracker::Image> mono(const std::vector<tracker::Feature>& features) {
    return factory->makeMonoImage({kWidth, kHeight, features, transforms}, camera);
  }

  // Depth of a wall 2 m away, aligned with the camera, in millimetres.
  Pair withDepth(const std::vector<tracker::Feature>& features) {
    const cv::Mat depth(kHeight, kWidth, CV_16UC1, 2000);
    // One camera serves for both the picture and the depth, so projecting between them changes no
    // pixel. A stored value of 2000 times the scale 0.001 gives 2.0 m.
    return factory->makeImagesWithDepth({kWidth, kHeight, features, transforms},
                                        camera,
                                        {camera, *util::Bitmap::fromOpenCV(depth), 0.001, true});
  }
};

struct Tracked {
  std::vector<cv::Point2f> points;
  std::vector<Status> status;
};

Tracked track(tracker::Image& image,
              const tracker::Image& previous,
              const std::vector<cv::Point2f>& points) {
  Tracked result;
  // A leftover point that the call must replace; if track appended instead, the size and equality
  // checks of the tests would fail.
  result.points = {{-5.0f, -5.0f}};
  image.track(previous, points, result.points, result.status, false, -1);
  return result;
}

std::vector<cv::Point2f> detect(tracker::Image& image) {
  std::vector<cv::Point2f> corners = {{-5.0f, -5.0f}};
  // The corner list starts with a leftover that has to disappear, even when nothing is detected.
  // The pixel (10, 10) passed in does not stop a new feature at that same pixel from being
  // offered.
  image.detect({{10.0f, 10.0f}}, 50, corners, nullptr);
  return corners;
}

// A previous pixel continues the track whose id the previous frame had at exactly that pixel, at
// the id's new pixel; anything else is lost where it was.
TEST(PretrackedImageFactory, ContinuesTracksByExactPreviousPixel) {
  Fixture f;
  // Each feature prepares one way to match or fail: id 1 continues, id 2 is gone from the next
  // frame, id 3 sits at x = 0 for the test of signed zero, and id 5 has a pixel that equals
  // nothing, not even itself.
  const auto previous = f.mono({feature(1, 10.0f, 10.0f),
                                feature(2, 20.0f, 20.0f),
                                feature(3, 0.0f, 30.0f),
                                feature(5, std::nanf(""), 1.0f)});
  const auto current = f.mono({feature(1, 11.0f, 10.5f),
                               feature(3, 1.0f, 31.0f),
                               feature(4, 40.0f, 40.0f),
                               feature(5, 2.0f, 2.0f)});
  struct Case {
    const char* name;
    cv::Point2f previous;
    cv::Point2f expected;
    Status status;
  };
  // The smallest float above 10, which shows that the lookup has no tolerance at all.
  const float nextAfterTen = std::nextafter(10.0f, 11.0f);
  // Negative zero differs from zero in its bits but compares equal, so a lookup keyed on raw bits
  // would fail that case. In the lost cases the expected point is the previous one, unchanged.
  const Case cases[] = {
      {"exact", {10.0f, 10.0f}, {11.0f, 10.5f}, Status::TRACKED},
      {"one float step off", {nextAfterTen, 10.0f}, {nextAfterTen, 10.0f}, Status::FLOW},
      {"id gone from this frame", {20.0f, 20.0f}, {20.0f, 20.0f}, Status::FLOW},
      {"negative zero matches zero", {-0.0f, 30.0f}, {1.0f, 31.0f}, Status::TRACKED},
      {"not a number", {std::nanf(""), 1.0f}, {std::nanf(""), 1.0f}, Status::FLOW},
      {"unknown pixel", {33.0f, 33.0f}, {33.0f, 33.0f}, Status::FLOW},
  };
  // All cases track into the same current image, so the ids they continue add up and the detection
  // after the loop sees the sum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tracked result = track(*current, *previous, {c.previous});
    // Stops the test on a wrong length, before the first point is read below.
    ASSERT_EQ(result.status, std::vector<Status>{c.status});
    ASSERT_EQ(result.points.size(), 1u);
    // NaN is unequal to itself, so comparing the points directly would fail even for the right
    // answer.
    if (std::isnan(c.expected.x)) {
      EXPECT_TRUE(std::isnan(result.points[0].x));
    } else {
      EXPECT_EQ(result.points[0], c.expected);
    }
  }
  // Ids 1 and 3 were continued; 4 and 5 are left for detection.
  const std::vector<cv::Point2f> corners = detect(*current);
  // Id 5 exists in both frames, but its NaN pixel could not be found, so it counts as new. The
  // order of detection is shuffled, hence the two accepted orders.
  ASSERT_EQ(corners.size(), 2u);
  EXPECT_TRUE((corners == std::vector<cv::Point2f>{{40.0f, 40.0f}, {2.0f, 2.0f}}) ||
              (corners == std::vector<cv::Point2f>{{2.0f, 2.0f}, {40.0f, 40.0f}}));
}

TEST(PretrackedImageFactory, LetsTheLaterOfRepeatedIdsOrPixelsWin) {
  Fixture f;
  // Ids 1 and 2 share a pixel and the later, 2, takes it. In the current frame id 2 occurs twice
  // and the later pixel counts, so (10, 10) leads to (14, 14).
  const auto previous = f.mono({feature(1, 10.0f, 10.0f), feature(2, 10.0f, 10.0f)});
  const auto current = f.mono({feature(2, 12.0f, 12.0f), feature(2, 14.0f, 14.0f)});
  const Tracked result = track(*current, *previous, {{10.0f, 10.0f}});
  EXPECT_EQ(result.points, (std::vector<cv::Point2f>{{14.0f, 14.0f}}));
  EXPECT_EQ(result.status, std::vector<Status>{Status::TRACKED});
}

TEST(PretrackedImageFactory, EmptyFeatureListDetectsNothingAndLosesEveryPoint) {
  Fixture f;
  const auto previous = f.mono({feature(1, 10.0f, 10.0f)});
  const auto current = f.mono({});
  EXPECT_TRUE(detect(*current).empty());
  // Without features no id can continue, so even (10, 10), which the previous frame knows, is lost
  // and stays in place.
  const Tracked result = track(*current, *previous, {{10.0f, 10.0f}, {3.0f, 4.0f}});
  EXPECT_EQ(result.points, (std::vector<cv::Point2f>{{10.0f, 10.0f}, {3.0f, 4.0f}}));
  EXPECT_EQ(result.status, std::vector<Status>(2, Status::FLOW));
}

// Every image draws its shuffle from an engine seeded anew: lists of one length are permuted
// alike, whatever the ids and the images before.
TEST(PretrackedImageFactory, ShufflesEveryImagesNewIdsAlike) {
  Fixture f;
  std::vector<tracker::Feature> first;
  std::vector<tracker::Feature> second;
  // The first list has falling ids 20 to 13 and the second rising ids 100 to 107, with the varying
  // coordinate once in x and once in y. Sorted by id, both run from 7 down to 0, so equal
  // permutations give equal sequences.
  for (int k = 0; k < 8; ++k) {
    first.push_back(feature(20 - k, static_cast<float>(k), 1.0f));
    second.push_back(feature(100 + k, 1.0f, static_cast<float>(7 - k)));
  }
  const auto a = f.mono(first);
  const auto b = f.mono(second);
  // In ascending id order, both lists hold the pixels (k, ·) for k = 7, 6, …, 0.
  const std::vector<cv::Point2f> cornersA = detect(*a);
  const std::vector<cv::Point2f> cornersB = detect(*b);
  ASSERT_EQ(cornersA.size(), 8u);
  ASSERT_EQ(cornersB.size(), 8u);
  bool shuffled = false;
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(cornersA[j].x, cornersB[j].y);
    // The sorted order would have 7 - j at position j. One deviation is enough; an even shuffle of
    // eight entries would leave them all in place only once in 40320 times.
    shuffled |= cornersA[j].x != static_cast<float>(7 - j);
  }
  EXPECT_TRUE(shuffled);
}

// The first call fixes the image size; stereo images follow first-camera pixels to the features'
// second pixels, whatever image they are given.
TEST(PretrackedImageFactory, FollowsStereoFeaturesToTheirSecondPixel) {
  Fixture f;
  // This call fixes the size at 64 x 48. The stereo call below asks for 128 x 96 and still gets
  // images of the first size.
  const auto first = f.mono({});
  const std::vector<tracker::Feature> features = {feature(1, 10.0f, 10.0f, 4.0f, 10.0f),
                                                  feature(2, 30.0f, 20.0f, 22.0f, 20.5f)};
  Pair images = f.factory->makeStereoImages(
      {2 * kWidth, 2 * kHeight, features, f.transforms}, f.camera, f.camera, nullptr, nullptr);
  EXPECT_EQ(images.first->getWidth(), kWidth);
  EXPECT_EQ(images.second->getHeight(), kHeight);
  EXPECT_EQ(images.second->getCameraIndex(), 0);
  // The first image has no features at all and the second has the right ones, yet both give the
  // same result, because the stereo image looks only at its own feature list. (11, 10) is nobody's
  // first pixel and is therefore lost.
  for (const tracker::Image* previous : {first.get(), images.first.get()}) {
    const Tracked result = track(*images.second, *previous, {{30.0f, 20.0f}, {11.0f, 10.0f}});
    EXPECT_EQ(result.points, (std::vector<cv::Point2f>{{22.0f, 20.5f}, {11.0f, 10.0f}}));
    EXPECT_EQ(result.status, (std::vector<Status>{Status::TRACKED, Status::FLOW}));
  }
}

// Without colour pictures the images show a blank picture of the first call's size; with them,
// their grey forms.
TEST(PretrackedImageFactory, ShowsTheGreyPicturesItWasGiven) {
  Fixture f;
  // The two pictures come from different seeds, so an exchange of left and right would show in the
  // comparisons below.
  const cv::Mat left = test_images::noiseTexture(kWidth, kHeight, 0.0, 0.0, 1);
  const cv::Mat right = test_images::noiseTexture(kWidth, kHeight, 0.0, 0.0, 2);
  const auto blank = f.mono({});
  Pair images = f.factory->makeStereoImages({kWidth, kHeight, {}, f.transforms},
                                            f.camera,
                                            f.camera,
                                            util::Bitmap::fromOpenCV(left).get(),
                                            util::Bitmap::fromOpenCV(right).get());
  // The cast to a reference throws if the image is of another kind. The result refers into the
  // image and must not be used after it is gone.
  const auto greyOf = [](const tracker::Image& image) -> const cv::Mat& {
    return dynamic_cast<const tracker::CpuImage&>(image).getGrayMat();
  };
  EXPECT_FALSE(blank->hasBitmap());
  EXPECT_EQ(blank->getBitmap(), nullptr);
  EXPECT_EQ(cv::countNonZero(greyOf(*blank)), 0);
  EXPECT_EQ(greyOf(*blank).size(), cv::Size(kWidth, kHeight));
  // Code that reads the raw bitmap gets the blank picture, although hasBitmap says no and
  // getBitmap is null.
  ASSERT_NE(blank->getRawBitmap(), nullptr);
  EXPECT_EQ(blank->getRawBitmap()->getWidth(), kWidth);

  EXPECT_TRUE(images.first->hasBitmap());
  // The maximum norm is zero only if every pixel agrees.
  EXPECT_EQ(cv::norm(greyOf(*images.first), left, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(greyOf(*images.second), right, cv::NORM_INF), 0.0);
  // The same object, not a copy of it.
  EXPECT_EQ(images.first->getRawBitmap(), images.first->getBitmap().get());

  for (const tracker::Image* image : {blank.get(), images.first.get(), images.second.get()}) {
    EXPECT_TRUE(image->isPretracked());
    EXPECT_FALSE(image->isPlainImage());
  }
  // An image differs even from itself, so this answer does not come from comparing content.
  EXPECT_TRUE(blank->differsFrom(*blank));
  // Filled with 7 so that any drawing, even in black, would be noticed.
  cv::Mat untouched(2, 2, CV_8UC1, cv::Scalar(7));
  images.first->visualize(untouched, 0);
  EXPECT_EQ(cv::countNonZero(untouched != 7), 0);
}

// The depth image projects the first image's points through its depth (the same camera here:
// the same pixels); from an image without a depth picture every point stays where it is.
TEST(PretrackedImageFactory, FollowsPointsThroughTheDepthImage) {
  Fixture f;
  const std::vector<tracker::Feature> features = {feature(1, 10.0f, 10.0f)};
  Pair withDepth = f.withDepth(features);
  EXPECT_TRUE(withDepth.first->hasDepth());
  EXPECT_EQ(withDepth.first->getDepthScale(), 0.001);
  EXPECT_NEAR(withDepth.first->getDistance({32.0f, 24.0f}), 2.0f, 1e-3f);
  // (40, 30) belongs to no feature. It is still tracked, because the depth image follows points by
  // geometry and not by id.
  const std::vector<cv::Point2f> points = {{10.0f, 10.0f}, {40.0f, 30.0f}};
  Tracked result = track(*withDepth.second, *withDepth.first, points);
  ASSERT_EQ(result.status, std::vector<Status>(2, Status::TRACKED));
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_NEAR(result.points[k].x, points[k].x, 1e-3f);
    EXPECT_NEAR(result.points[k].y, points[k].y, 1e-3f);
  }
  // A second pair is needed to get a previous image without depth: the depth image of the first
  // pair has none to offer, so both points are lost where they are.
  Pair next = f.withDepth(features);
  result = track(*next.second, *withDepth.second, points);
  EXPECT_EQ(result.points, points);
  EXPECT_EQ(result.status, std::vector<Status>(2, Status::FLOW));
}

// Images share the factory's pools and blank picture, so they stay usable without it.
TEST(PretrackedImageFactory, ImagesOutliveTheirFactory) {
  Fixture f;
  Pair images = f.withDepth({feature(1, 10.0f, 10.0f)});
  // The images have to exist before this point; afterwards the checks use the depth, the blank
  // picture and the features, each of which must not depend on the factory being alive.
  f.factory.reset();
  EXPECT_NEAR(images.first->getDistance({32.0f, 24.0f}), 2.0f, 1e-3f);
  EXPECT_EQ(cv::countNonZero(dynamic_cast<const tracker::CpuImage&>(*images.second).getGrayMat()),
            0);
  EXPECT_EQ(detect(*images.first), (std::vector<cv::Point2f>{{10.0f, 10.0f}}));
}

// Through the image feature tracker, stereo features become stereo tracks with their own second
// pixels; a track goes on while its input id does, and detection offers the ids not continued.
TEST(PretrackedImageFactory, RunsThroughTheImageFeatureTracker) {
  Fixture f;
  // Both cameras are the same one with the same transform, since the positions of the second
  // pixels come from the features and not from the geometry.
  tracker_frames::FrameSetSeries series(
      f.parameters.tracker, {f.camera, f.camera}, {f.transforms[0], f.transforms[0]});
  // Builds the stereo pair of one moment and moves it into a frame set, so the images are
  // reachable only through that set from then on.
  const auto moment = [&](const std::vector<tracker::Feature>& features) {
    Pair images = f.factory->makeStereoImages(
        {kWidth, kHeight, features, f.transforms}, f.camera, f.camera, nullptr, nullptr);
    return series.withImages({std::move(images.first), std::move(images.second)});
  };
  const auto previous =
      moment({feature(1, 10.0f, 10.0f, 6.0f, 10.0f), feature(2, 30.0f, 20.0f, 22.0f, 20.0f)});
  const auto current =
      moment({feature(1, 12.0f, 11.0f, 8.0f, 11.0f), feature(3, 40.0f, 30.0f, 35.0f, 30.0f)});
  const auto tracker = tracker::ImageFeatureTracker::create(2, f.parameters);

  std::vector<tracker::Feature> detected;
  tracker->detect(
      series.input(previous, nullptr), {}, detected, 3, tracker_frames::kAllDetections, nullptr);
  ASSERT_EQ(detected.size(), 2u);
  // Detection order is shuffled; sort by pixel for the checks.
  std::sort(detected.begin(), detected.end(), [](const auto& a, const auto& b) {
    return a.pixels[0][0] < b.pixels[0][0];
  });
  // In the order of the first pixels' x: 10 belongs to (6, 10) and 30 to (22, 20).
  const std::array<std::array<float, 2>, 2> firstPixels = {{{6.0f, 10.0f}, {22.0f, 20.0f}}};
  for (std::size_t k = 0; k < 2; ++k) {
    // The ids are given here by hand. Continuing a track depends on its pixel and not on this
    // number, because the images look up the input id by the previous pixel.
    detected[k].id = static_cast<int>(k) + 1;
    EXPECT_TRUE(detected[k].isStereo());
    EXPECT_EQ(detected[k].pixels[1], firstPixels[k]);
  }

  // The tracks start as a copy of the detected features and are updated by the call, while the
  // detected list stays as the state of the previous moment.
  std::vector<tracker::Feature> tracks = detected;
  tracker->track(series.input(current, nullptr), previous, detected, tracks, nullptr);
  EXPECT_TRUE(tracks[0].isStereo());
  // The first pixel (10, 10) leads to input id 1, which is now at (12, 11) with the second pixel
  // (8, 11). Input id 2 is missing from the current moment, so the other track is lost.
  EXPECT_EQ(tracks[0].pixels[0], (std::array<float, 2>{12.0f, 11.0f}));
  EXPECT_EQ(tracks[0].pixels[1], (std::array<float, 2>{8.0f, 11.0f}));
  EXPECT_EQ(tracks[1].status[0], Status::FLOW);

  std::vector<tracker::Feature> fresh;
  // Has to follow the tracking into the same frames: id 1 has been continued there, which leaves
  // id 3 as the only one to offer.
  tracker->detect(
      series.input(current, nullptr), tracks, fresh, 3, tracker_frames::kAllDetections, nullptr);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].pixels[0], (std::array<float, 2>{40.0f, 30.0f}));
  EXPECT_EQ(fresh[0].pixels[1], (std::array<float, 2>{35.0f, 30.0f}));
}

TEST(PretrackedImageFactory, NeedsACameraTransform) {
  Fixture f;
  // The last pair of braces is the empty list of transforms.
  EXPECT_THROW(f.factory->makeMonoImage({kWidth, kHeight, {}, {}}, f.camera), std::out_of_range);
  // A refused call leaves the factory usable.
  EXPECT_NE(f.mono({}), nullptr);
}

TEST(PretrackedImageFactoryDeathTest, SecondImagesCannotDetect) {
  Fixture f;
  Pair stereo = f.factory->makeStereoImages(
      {kWidth, kHeight, {}, f.transforms}, f.camera, f.camera, nullptr, nullptr);
  Pair depth = f.withDepth({});
  // Covers both kinds of second image, the stereo one and the one made from depth.
  for (tracker::Image* image : {stereo.second.get(), depth.second.get()}) {
    std::vector<cv::Point2f> corners;
    // The call runs in a child process, so the abort does not end the test and the loop reaches
    // the second image. The pattern is matched against the error output and requires the message
    // to name the factory's source file.
    EXPECT_DEATH(image->detect({}, 5, corners, nullptr),
                 "Quillmere ERROR: .*pretracked_image_factory\\.cpp");
  }
}

}  // namespace
