/*
 * Checks the text helpers behind the JSONL recording: colour formats become names and are read
 * back, and a JSON value is dumped as a single line. Formats the writer has no name for end the
 * process, whereas a name the reader does not know throws an exception that callers can catch.
 */
#include "recorder/jsonl_format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

// Writing then reading a name must give back what the replay expects, including the lossy cases
// (RGBA reads back as RGB).
TEST(ColorFormatNames, RoundTripAsTheReaderExpects) {
  struct Case {
    int code;
    const char* name;
    quillmere::ColorFormat readBack;
  };
  const Case cases[] = {
      {0, "none", quillmere::ColorFormat::NONE},
      {1, "gray", quillmere::ColorFormat::GRAY},
      {2, "rgb", quillmere::ColorFormat::RGB},
      {3, "rgba", quillmere::ColorFormat::RGB},
      {4, "rgba", quillmere::ColorFormat::RGB},
      {7, "gray16", quillmere::ColorFormat::GRAY16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string name =
        recorder::colorFormatToJsonl(static_cast<quillmere::ColorFormat>(c.code));
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(recorder::colorFormatFromJsonl(name), c.readBack);
  }
}

TEST(ColorFormatNamesDeathTest, RefuseFormatsWithoutAName) {
  // The second argument is a regular expression matched against the dying process's stderr, hence
  // the escaped brackets around A.
  EXPECT_DEATH(recorder::colorFormatToJsonl(quillmere::ColorFormat::BGR),
               "BGR\\(A\\) color formats should not be used in JSONL");
  EXPECT_DEATH(recorder::colorFormatToJsonl(quillmere::ColorFormat::BGRA),
               "BGR\\(A\\) color formats should not be used in JSONL");
  EXPECT_DEATH(recorder::colorFormatToJsonl(quillmere::ColorFormat::GRAY32F),
               "Unsupported recorder color format 8");
}

// Only a damaged dataset names another format: the reader skips its line.
TEST(ColorFormatNames, UnknownNameThrows) {
  try {
    recorder::colorFormatFromJsonl("bgr");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unsupported recorder color format bgr");
  }
}

TEST(DumpJsonLine, WritesOneCompactLineWithSortedKeys) {
  // The input has a line break between members and unsorted keys at both levels. The expected line
  // drops the break, sorts the keys and writes -3e-7 as -3e-07, while the break inside the name
  // stays an escape.
  const nlohmann::json value = nlohmann::json::parse(
      "{\"time\": 0.5,\n \"sensor\": {\"values\": [1.0, 2, -3e-7], \"type\": \"gyro \\\"x\\\"\"},"
      " \"name\": \"Zürich\\n\"}");
  EXPECT_EQ(
      recorder::dumpJsonLine(value),
      "{\"name\":\"Zürich\\n\",\"sensor\":{\"type\":\"gyro \\\"x\\\"\",\"values\":[1.0,2,-3e-07]},"
      "\"time\":0.5}");
}
