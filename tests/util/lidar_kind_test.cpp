/*
 * Pins the number belonging to each listed lidar model name and checks that other names yield no
 * number.
 */
#include "util/lidar_kind.hpp"

#include <gtest/gtest.h>

#include <string>

// Recorded datasets store these numbers, so the table is part of the file format.
TEST(FindLidarKind, MapsEveryModelToItsKind) {
  struct Case {
    const char* model;
    int kind;
  };
  const Case cases[] = {
      {"Livox MID-70", 0},
      {"Ouster OS0-64", 1},
      {"Hesai PandarXT-32", 2},
      {"RoboSense M1", 3},
      {"RoboSense M1 XYZIRT", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(util::findLidarKind(c.model), c.kind);
  }
}

TEST(FindLidarKind, UnknownOrInexactNameHasNone) {
  // `RoboSense M1 XYZ` extends one known name and begins another, so a prefix match in either
  // direction would wrongly accept it.
  const char* const names[] = {"livox mid-70", "RoboSense M1 XYZ", "Livox MID-70 ", ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(util::findLidarKind(name).has_value());
  }
}
