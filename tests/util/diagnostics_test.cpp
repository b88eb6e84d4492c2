/*
 * Checks the text that warnings, fatal errors and failed checks send to standard error; the fatal
 * ones run as death tests, since they end the process.
 */
#include "util/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Diagnostics, WarningCarriesPrefixAndFormattedText) {
  testing::internal::CaptureStderr();
  util::warn("value %d of %s\n", 3, "key");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quillmere WARN: value 3 of key\n");
}

TEST(DiagnosticsDeathTest, FatalPrintsMessageAndAborts) {
  EXPECT_DEATH(util::fatal("Allocator `%s` reached max capacity: %zu.", "FrameSet", size_t{100}),
               "^Quillmere ERROR: Allocator `FrameSet` reached max capacity: 100.\n");
}

TEST(DiagnosticsDeathTest, FatalCutsLongMessagesTo255Characters) {
  const std::string longText(400, 'x');
  // The newline and `$` directly after 255 characters make a 256th one fail the match.
  EXPECT_DEATH(util::fatal("%s", longText.c_str()),
               "^Quillmere ERROR: " + std::string(255, 'x') + "\n$");
}

TEST(DiagnosticsDeathTest, FailedCheckNamesSourceAndLine) {
  EXPECT_DEATH(QUILLMERE_CHECK(1 + 1 == 3), "^Quillmere ERROR: .*diagnostics_test\\.cpp:[0-9]+\n");
}
