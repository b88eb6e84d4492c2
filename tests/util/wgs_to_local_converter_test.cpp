/*
 * Checks util::WgsToLocalConverter, which maps latitude, longitude and altitude to east, north and
 * up metres around an origin. The first accepted fix becomes that origin and fixes the longitude
 * scale, so the converter is stateful and the order of calls matters; each table case therefore
 * creates its own. The tests cover the scales, the accuracy gate, the result for a rejected fix,
 * the inverse conversion and the state before any fix.
 */
#include "util/wgs_to_local_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Takes latitude first, while local vectors put east, the longitude direction, first.
quillmere::WgsCoordinates wgs(double latitude, double longitude, double altitude) {
  quillmere::WgsCoordinates coordinates;
  coordinates.latitude = latitude;
  coordinates.longitude = longitude;
  coordinates.altitude = altitude;
  return coordinates;
}

// A limit of zero or less switches the accuracy gate off.
constexpr double kNoGate = -1.0;

}  // namespace

// The east/north swap, the latitude scaling of longitude and the altitude offset are the faults
// these cases tell apart.
TEST(WgsToLocalConverter, ConvertsRelativeToFirstFix) {
  struct Case {
    const char* name;
    quillmere::WgsCoordinates origin;
    quillmere::WgsCoordinates fix;
    Eigen::Vector3d expected;
  };
  // One degree of longitude at the equator is 40075017 / 360 = 111319.49 m, so 0.001 degrees gives
  // 111.31949 m, and at 60 degrees cos 60 = 0.5 halves that to 55.659746 m. North uses a slightly
  // smaller scale, 111132.95 m per degree, at every latitude.
  const Case cases[] = {
      {"origin itself", wgs(60.1, 24.9, 12.0), wgs(60.1, 24.9, 12.0), {0, 0, 0}},
      {"0.001 degrees north", wgs(60.1, 24.9, 12.0), wgs(60.101, 24.9, 12.0), {0, 111.13295, 0}},
      {"0.001 degrees east at the equator", wgs(0, 10, 0), wgs(0, 10.001, 0), {111.31949, 0, 0}},
      {"0.001 degrees east at 60 degrees", wgs(60, 10, 0), wgs(60, 10.001, 0), {55.659746, 0, 0}},
      {"5 m above the origin", wgs(-33.9, 151.2, -20.0), wgs(-33.9, 151.2, -15.0), {0, 0, 5}},
      {"west and south", wgs(0, 0, 0), wgs(-0.002, -0.001, 0), {-111.31949, -222.2659, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converter = util::WgsToLocalConverter::create();
    // This call also sets the origin, so it has to come before the conversion of c.fix.
    EXPECT_TRUE(converter->toLocal(c.origin, 1.0, kNoGate).isZero());
    const Eigen::Vector3d local = converter->toLocal(c.fix, 1.0, kNoGate);
    EXPECT_LT((local - c.expected).cwiseAbs().maxCoeff(), 1e-5) << local.transpose();
  }
}

TEST(WgsToLocalConverter, KeepsOriginScaleForLaterFixes) {
  const auto converter = util::WgsToLocalConverter::create();
  converter->toLocal(wgs(0, 0, 0), 1.0, kNoGate);
  // Far north the true scale of longitude shrinks; the flat frame keeps the origin's.
  const Eigen::Vector3d local = converter->toLocal(wgs(60, 0.001, 0), 1.0, kNoGate);
  // Scaling by the fix's own latitude of 60 degrees would give about 55.66 instead.
  EXPECT_NEAR(local.x(), 111.31949, 1e-5);
  EXPECT_NEAR(converter->metresPerDegreeLongitude(), 40075017.0 / 360.0, 1e-9);
}

TEST(WgsToLocalConverter, GateRejectsInaccurateFixesWithoutTakingThemAsOrigin) {
  struct Case {
    const char* name;
    double accuracy;
    double maxAccuracy;
    bool accepted;
  };
  const Case cases[] = {
      {"above the limit", 6.0, 5.0, false},
      {"negative accuracy", -1.0, 5.0, false},
      {"at the limit", 5.0, 5.0, true},
      {"gate off with a zero limit", 100.0, 0.0, true},
      {"gate off with a negative limit, negative accuracy", -1.0, -1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converter = util::WgsToLocalConverter::create();
    // Zero either way: an accepted fix is the origin itself, and a rejected one returns the last
    // accepted point, which is zero before any fix. Only the next call tells the two apart.
    EXPECT_TRUE(converter->toLocal(wgs(45, 10, 100), c.accuracy, c.maxAccuracy).isZero());
    // Only an accepted fix may become the origin.
    const Eigen::Vector3d next = converter->toLocal(wgs(45.001, 10, 100), 1.0, kNoGate);
    // If the first fix was accepted, the second lies 0.001 degrees, about 111 m, north of it; if
    // not, the second becomes the origin and y is 0.
    EXPECT_EQ(next.y() > 100.0, c.accepted) << next.transpose();
  }
}

TEST(WgsToLocalConverter, RejectedFixReturnsLastAcceptedPoint) {
  const auto converter = util::WgsToLocalConverter::create();
  converter->toLocal(wgs(45, 10, 100), 1.0, 5.0);
  // This point is away from the origin, so returning zero for the rejected fix would not pass.
  const Eigen::Vector3d accepted = converter->toLocal(wgs(45.001, 10.001, 103), 1.0, 5.0);
  const Eigen::Vector3d rejected = converter->toLocal(wgs(46, 11, 0), 9.0, 5.0);
  EXPECT_EQ(rejected, accepted);
}

TEST(WgsToLocalConverter, ToWgsInvertsToLocal) {
  const auto converter = util::WgsToLocalConverter::create();
  // Sets the origin for both directions; the loop's fixes are all measured from it.
  converter->toLocal(wgs(48.85, 2.35, 35.0), 1.0, kNoGate);
  const quillmere::WgsCoordinates fixes[] = {
      wgs(48.85, 2.35, 35.0), wgs(48.8612, 2.3297, 80.5), wgs(48.80, 2.40, -3.0)};
  for (const quillmere::WgsCoordinates& fix : fixes) {
    const quillmere::WgsCoordinates back = converter->toWgs(converter->toLocal(fix, 1.0, kNoGate));
    EXPECT_NEAR(back.latitude, fix.latitude, 1e-12);
    EXPECT_NEAR(back.longitude, fix.longitude, 1e-12);
    EXPECT_NEAR(back.altitude, fix.altitude, 1e-12);
  }
}

// Before any fix the origin fields must hold defined values, not whatever memory held.
TEST(WgsToLocalConverter, ConvertsAroundZeroOriginBeforeFirstFix) {
  const auto converter = util::WgsToLocalConverter::create();
  const quillmere::WgsCoordinates origin = converter->toWgs(Eigen::Vector3d::Zero());
  EXPECT_EQ(origin.latitude, 0.0);
  EXPECT_EQ(origin.longitude, 0.0);
  EXPECT_EQ(origin.altitude, 0.0);
  // With the origin at latitude 0 the equator scale applies: 111.319491666 / 111319.49 gives 0.001
  // degrees.
  const quillmere::WgsCoordinates moved = converter->toWgs(Eigen::Vector3d(111.319491666, 0, 2));
  EXPECT_NEAR(moved.longitude, 0.001, 1e-9);
  EXPECT_EQ(moved.altitude, 2.0);
  EXPECT_DOUBLE_EQ(converter->metresPerDegreeLongitude(), 40075017.0 / 360.0);
}
