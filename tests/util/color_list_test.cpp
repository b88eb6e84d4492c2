/*
 * Checks a list of colours kept as one flat byte array, where a channel count of 1 or 3 says how
 * the bytes group into entries. Entries go in as grey, RGB bytes or floats and are read back as
 * bytes or as vectors scaled to the range 0 to 1. Reading past the last whole entry throws, while
 * mixing the two kinds in one list ends the process.
 */
#include "util/color_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

TEST(ColorList, CountsWholeColoursOnly) {
  util::ColorList colors;
  colors.channels = 3;
  colors.bytes = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(colors.count(), 2u);
  EXPECT_FALSE(colors.isEmpty());
  // Byte 7 would begin a third colour, but 7 / 3 leaves only two whole ones, so index 2 is already
  // out of range.
  EXPECT_THROW(colors.colorAt(2), std::out_of_range);

  colors.bytes = {1, 2};
  EXPECT_EQ(colors.count(), 0u);
  // Emptiness follows the count of whole colours, not whether bytes are present.
  EXPECT_TRUE(colors.isEmpty());
}

TEST(ColorList, GrayEntriesReadAsThreeEqualComponents) {
  util::ColorList colors;
  colors.addGray(9);
  colors.addGray(255);
  EXPECT_EQ(colors.channels, 1);
  EXPECT_EQ(colors.count(), 2u);
  EXPECT_EQ(colors.colorAt(0), (std::array<uint8_t, 3>{9, 9, 9}));
  EXPECT_TRUE(colors.getColor(0).isApprox(Eigen::Vector3f::Constant(9.0f / 255.0f)));
  // The fourth component is 0, not an opaque 1, for grey and RGB alike.
  EXPECT_TRUE(colors.getColor4(1).isApprox(Eigen::Vector4f(1, 1, 1, 0)));
}

// Catches a swapped channel order and an off-by-one in the entry offset.
TEST(ColorList, RgbEntriesKeepTheirOrder) {
  util::ColorList colors;
  colors.addRgb({10, 20, 30});
  colors.addRgb({40, 50, 60});
  EXPECT_EQ(colors.channels, 3);
  EXPECT_EQ(colors.bytes, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
  // Entry 1 starts at byte 1 * 3 = 3.
  EXPECT_EQ(colors.colorAt(1), (std::array<uint8_t, 3>{40, 50, 60}));
  EXPECT_TRUE(colors.getColor(1).isApprox(Eigen::Vector3f(40, 50, 60) / 255.0f));
  EXPECT_TRUE(colors.getColor4(0).isApprox(Eigen::Vector4f(10, 20, 30, 0) / 255.0f));
}

TEST(ColorList, FloatComponentsAreTruncatedAndClamped) {
  struct Case {
    const char* name;
    Eigen::Vector3f colour;
    std::array<uint8_t, 3> expected;
  };
  // Components are limited to 0..1 and scaled by 255 without rounding: 0.5 gives 127.5 and is
  // stored as 127, 0.999 gives 254.7 and is stored as 254. Not-a-number must become 0 explicitly,
  // since C++ leaves its conversion to an integer undefined.
  const Case cases[] = {
      {"truncates toward zero and clamps", {1.2f, -0.3f, 0.5f}, {255, 0, 127}},
      {"exact ends", {0.0f, 1.0f, 0.999f}, {0, 255, 254}},
      {"not a number", {std::nanf(""), 0.1f, 0.2f}, {0, 25, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::ColorList colors;
    colors.addRgbFloat(c.colour);
    EXPECT_EQ(colors.colorAt(0), c.expected);
  }
}

TEST(ColorList, ClearAllowsTheOtherKind) {
  util::ColorList colors;
  colors.addGray(1);
  colors.clear();
  EXPECT_TRUE(colors.isEmpty());
  EXPECT_EQ(colors.count(), 0u);
  // Without the clear this call would be fatal, as the list would still hold a grey entry.
  colors.addRgb({1, 2, 3});
  EXPECT_EQ(colors.count(), 1u);
}

TEST(ColorList, ReadsPastTheEndThrow) {
  util::ColorList none;
  util::ColorList gray;
  gray.addGray(1);
  util::ColorList rgb;
  rgb.addRgb({1, 2, 3});
  struct Case {
    const char* name;
    // Refers to the lists above, which therefore have to outlive the table.
    const util::ColorList& colors;
    size_t index;
  };
  const Case cases[] = {{"no colour", none, 0}, {"gray", gray, 1}, {"rgb", rgb, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.colors.colorAt(c.index), std::out_of_range);
    EXPECT_THROW(c.colors.getColor(c.index), std::out_of_range);
    EXPECT_THROW(c.colors.getColor4(c.index), std::out_of_range);
  }
}

// A grey byte among RGB triples would shift every colour after it.
TEST(ColorListDeathTest, MixingGrayAndRgbIsRefused) {
  util::ColorList gray;
  gray.addGray(1);
  EXPECT_DEATH(gray.addRgb({1, 2, 3}), "^Quillmere ERROR: .*color_list\\.cpp:[0-9]+\n");
  EXPECT_DEATH(gray.addRgbFloat({0.1f, 0.2f, 0.3f}),
               "^Quillmere ERROR: .*color_list\\.cpp:[0-9]+\n");
  util::ColorList rgb;
  rgb.addRgb({1, 2, 3});
  EXPECT_DEATH(rgb.addGray(1), "^Quillmere ERROR: .*color_list\\.cpp:[0-9]+\n");
}
