/*
 * Checks string splitting, printf-style formatting, upper-casing and a modulo that stays
 * non-negative.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(SplitString, KeepsInnerEmptyPiecesAndDropsTrailingOne) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // An empty piece is dropped only at the end: "a," gives one piece while ",a" gives two.
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {"", {}},
      {",a", {"", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out;
    util::splitString(c.text, out, ',');
    EXPECT_EQ(out, c.expected);
  }
}

TEST(SplitString, AppendsWithoutClearing) {
  std::vector<std::string> out = {"kept"};
  util::splitString("x", out, ',');
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x"}));
}

TEST(Format, ReturnsLongResultsWhole) {
  EXPECT_EQ(util::format("%s", std::string(10000, 'y').c_str()).size(), 10000u);
  EXPECT_EQ(util::format("no conversions"), "no conversions");
  EXPECT_EQ(util::format("%d-%s", 7, "x"), "7-x");
}

TEST(ToUpper, UpperCasesEveryByte) { EXPECT_EQ(util::toUpper("Pinhole_kb4"), "PINHOLE_KB4"); }

TEST(PositiveModulo, NeverNegative) {
  // In C++ -1 % 5 is -1, so 5 must be added to reach 4, whereas -5 % 5 is already 0 and must not
  // become 5.
  EXPECT_EQ(util::positiveModulo(-1, 5), 4);
  EXPECT_EQ(util::positiveModulo(7, 5), 2);
  EXPECT_EQ(util::positiveModulo(-5, 5), 0);
}
