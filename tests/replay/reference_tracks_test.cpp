/*
 * Checks how the JSONL lines of a dataset become reference tracks, poses through one loader and
 * GNSS fixes through the other. Each test writes data.jsonl into the fixture's folder, loads it by
 * path and compares the tracks, which are keyed by pose history. Lines holding several sources at
 * once pin down which of them is kept.
 */
#include "replay/reference_tracks.hpp"

#include "dataset_folder.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

class ReferenceTracksTest : public replay_test::DatasetFolderTest {};

// std::to_string writes six decimals, so the small whole numbers used here read back exactly.
std::string pose(const std::string& key, double time, double x) {
  return R"({")" + key + R"(":{"orientation":{"w":1,"x":0,"y":0,"z":0},"position":{"x":)" +
         std::to_string(x) + R"(,"y":0,"z":0}},"time":)" + std::to_string(time) + "}";
}

TEST_F(ReferenceTracksTest, SortsPosesIntoTracksByTheirFirstKey) {
  writeJsonl({
      pose("groundTruth", 1, 1),
      pose("output", 2, 2),
      pose("groundTruth", 3, 3),
      R"({"groundTruth":{"position":{"x":4,"y":0,"z":0}},"output":{"position":{"x":9,"y":0,"z":0}},"time":4})",
      R"({"gnssEnu":{"mean":[5,6,7],"other":1},"groundTruth":{"position":{"x":5,"y":0,"z":0}},"time":5})",
      pose("quest", 6, 6),
      pose("unknownPose", 7, 7),
      R"({"note":"frames included","groundTruth":{"position":{"x":8,"y":0,"z":0}},"time":8})",
      R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"time":9})",
      R"([1,2])",
  });
  const api::PoseTracks tracks = odometry::loadReferencePoses(path("data.jsonl"));
  // Only x is compared, as it is different for each source pose. x = 9 is absent because
  // groundTruth wins over output on that line, while the gnssEnu line gives x = 5 to both track 6
  // and track 1. Both quest and unknownPose land in 15; the note line, x = 8, gives nothing.
  std::map<int, std::vector<double>> xs;
  for (const auto& [id, poses] : tracks) {
    for (const quillmere::Pose& p : poses) xs[static_cast<int>(id)].push_back(p.position.x);
  }
  EXPECT_EQ(
      xs,
      (std::map<int, std::vector<double>>{{1, {1, 3, 4, 5}}, {4, {2}}, {6, {5}}, {15, {6, 7}}}));
  EXPECT_EQ(tracks.at(api::PoseHistory::GROUND_TRUTH).at(0).orientation.w, 1);
  const quillmere::Pose& enu = tracks.at(api::PoseHistory::RTK_GPS).at(0);
  EXPECT_EQ(enu.position.z, 7);
  EXPECT_EQ(enu.time, 5);
  // A gnssEnu mean carries no orientation, so w stays 0 rather than the 1 of a unit quaternion.
  EXPECT_EQ(enu.orientation.w, 0);
}

TEST_F(ReferenceTracksTest, SortsGnssFixesIntoTracks) {
  writeJsonl({
      R"({"gps":{"accuracy":2,"altitude":3,"latitude":60,"longitude":24},"time":1})",
      R"({"rtkgps":{"accuracy":1,"altitude":3,"latitude":61,"longitude":24},"time":2})",
      R"({"gps":{"accuracy":2,"altitude":3,"latitude":62,"longitude":24},"rtkgps":{"accuracy":1,"altitude":3,"latitude":63,"longitude":24},"time":3})",
  });
  const api::GnssTracks tracks = odometry::loadReferenceGnss(path("data.jsonl"));
  ASSERT_EQ(tracks.size(), 2u);
  const std::vector<api::GnssReading>& gps = tracks.at(api::PoseHistory::GPS);
  ASSERT_EQ(gps.size(), 2u);
  EXPECT_EQ(gps[1].coordinates.latitude, 62);
  EXPECT_EQ(gps[1].time, 3);
  // diag(accuracy²) with the accuracy as vertical accuracy.
  EXPECT_EQ(gps[1].covariance[0][0], 4);
  EXPECT_EQ(gps[1].covariance[2][2], 4);
  EXPECT_EQ(gps[1].covariance[0][1], 0);
  // The third line holds both kinds of fix but counts for GPS alone, so latitude 63 appears in
  // neither track.
  ASSERT_EQ(tracks.at(api::PoseHistory::RTK_GPS).size(), 1u);
  EXPECT_EQ(tracks.at(api::PoseHistory::RTK_GPS)[0].coordinates.latitude, 61);
}

TEST_F(ReferenceTracksTest, MissingFileGivesNoTracksAndBadLinesThrow) {
  // These two checks must come before the first writeJsonl, while the file does not exist yet.
  EXPECT_TRUE(odometry::loadReferencePoses(path("data.jsonl")).empty());
  EXPECT_TRUE(odometry::loadReferenceGnss(path("data.jsonl")).empty());
  writeJsonl({"{"});
  EXPECT_THROW(odometry::loadReferencePoses(path("data.jsonl")), nlohmann::json::parse_error);
  // A mean needs three elements. The write must replace the earlier "{" line, whose parse_error is
  // not a std::runtime_error.
  writeJsonl({R"({"gnssEnu":{"mean":[1,2]},"time":1})"});
  EXPECT_THROW(odometry::loadReferencePoses(path("data.jsonl")), std::runtime_error);
  writeJsonl({R"({"groundTruth":{},"time":1})"});
  EXPECT_THROW(odometry::loadReferencePoses(path("data.jsonl")), nlohmann::json::exception);
}

}  // namespace
