#include "slam/debug_publisher.hpp"

#include "slam/mock_debug_publisher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// The loop-closure components report their status under another name than the sink's state.
TEST(DebugPublisher, LoopClosureStatusIsTheLoopClosureState) {
  slam_test::MockDebugPublisher publisher;
  EXPECT_CALL(publisher, setLoopClosureState(3));
  publisher.loopClosureStatus(3);
}

}  // namespace
