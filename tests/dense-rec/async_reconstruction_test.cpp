#include "dense-rec/async_reconstruction.hpp"

#include "codegen/slam_reconstruction_parameters.hpp"
#include "dense-rec/key_frame_scenes.hpp"
#include "dense-rec/mesh.hpp"
#include "dense-rec/sync_reconstruction.hpp"
#include "util/bitmap.hpp"

#include "support/one_shot_event.hpp"
#include "support/temporary_directory.hpp"
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using denserec::AsyncReconstruction;
using denserec::Mesh;
using denserec::QueuedKeyFrame;
using quillmere::mapping::Frame;
using quillmere::mapping::KeyFrame;

// What the worker handed to the synchronous reconstruction, shared with the test.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<QueuedKeyFrame>> queues;  // guarded by mutex
  bool hold = false;                                // guarded by mutex
  bool failNext = false;                            // guarded by mutex

  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      hold = false;
    }
    changed.notify_all();
  }

  // Returns once `count` reconstructions have started.
  void waitForStarts(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return queues.size() >= count; });
  }

  std::vector<std::vector<std::int64_t>> ids() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::vector<std::int64_t>> result;
    for (const std::vector<QueuedKeyFrame>& queue : queues) {
      result.emplace_back();
      for (const QueuedKeyFrame& entry : queue) result.back().push_back(entry.keyFrame.id);
    }
    return result;
  }
};

// Records each queue, waits while held, and builds a one-vertex mesh at x = the call number.
class RecordingReconstruction final : public denserec::SyncReconstruction {
 public:
  explicit RecordingReconstruction(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  void process(const std::vector<QueuedKeyFrame>& queue, Mesh& mesh) override {
    std::unique_lock<std::mutex> lock(calls_->mutex);
    calls_->queues.push_back(queue);
    calls_->changed.notify_all();
    calls_->changed.wait(lock, [&] { return !calls_->hold; });
    if (std::exchange(calls_->failNext, false)) throw std::runtime_error("atlas refused");
    mesh.clear();
    mesh.vertices.emplace_back(static_cast<float>(calls_->queues.size()), 0.0f, 0.0f);
  }

 private:
  std::shared_ptr<Calls> calls_;
};

class AsyncReconstructionTest : public testsupport::TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    parameters_.recEnabled = true;
  }

  std::unique_ptr<AsyncReconstruction> create() {
    return AsyncReconstruction::create(parameters_,
                                       std::make_unique<RecordingReconstruction>(calls_));
  }

  // A key frame of 8 x 6 pixels; with `colorImage` its frame set has a colour frame, whose
  // pixels differ by `viewpoint`.
  static KeyFrame keyFrame(std::int64_t id, bool colorImage = true, double viewpoint = 0.0) {
    denserec_test::ViewSettings settings;
    settings.width = 8;
    settings.height = 6;
    settings.focalLength = 6;
    settings.colorImage = colorImage;
    static const auto plane = denserec_test::planeScene(2.0);
    const Eigen::Isometry3d pose =
        denserec_test::lookAt({viewpoint, 0.3, 1.0}, {0, 0, 0}, Eigen::Vector3d::UnitZ());
    return denserec_test::renderKeyFrame(
        *plane, id, pose, denserec_test::pinholeCamera(settings), settings);
  }

  static std::shared_ptr<const quillmere::mapping::MapperOutput> output(
      const std::vector<std::int64_t>& ids, bool finalMap = false) {
    std::vector<KeyFrame> keyFrames;
    for (const std::int64_t id : ids) keyFrames.push_back(keyFrame(id, false));
    return denserec_test::mapperOutput(keyFrames, finalMap);
  }

  // An output of `ids` that lists only `changed` as created, moved or removed.
  static std::shared_ptr<const quillmere::mapping::MapperOutput> changing(
      const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& changed) {
    auto result = std::make_shared<quillmere::mapping::MapperOutput>(*output(ids));
    result->updatedKeyFrames = changed;
    return result;
  }

  static bool samePixels(const quillmere::Bitmap& a, const quillmere::Bitmap& b) {
    const cv::Mat first = const_cast<quillmere::Bitmap&>(a).asOpenCV(false);
    const cv::Mat second = const_cast<quillmere::Bitmap&>(b).asOpenCV(false);
    return first.size() == second.size() && cv::norm(first, second, cv::NORM_INF) == 0.0;
  }

  odometry::SlamReconstructionParameters parameters_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(AsyncReconstructionTest, IsMadeOnlyWhenEnabled) {
  parameters_.recEnabled = false;
  EXPECT_EQ(AsyncReconstruction::create(parameters_), nullptr);
  parameters_.recEnabled = true;
  const auto reconstruction = AsyncReconstruction::create(parameters_);
  ASSERT_NE(reconstruction, nullptr);
  EXPECT_EQ(reconstruction->getMesh(), nullptr);
  EXPECT_FALSE(reconstruction->isBusy());
}

// The store keeps the first copy per id; an update hands stored colour frames to their key frames
// and forgets those up to the newest key frame of the map.
TEST_F(AsyncReconstructionTest, QueuesTheMapWithTheStoredColourFrames) {
  const auto reconstruction = create();
  const KeyFrame first = keyFrame(7, true, 0.0);
  const KeyFrame second = keyFrame(7, true, 0.5);
  const KeyFrame newer = keyFrame(12, true, 0.2);
  ASSERT_FALSE(samePixels(*first.frameSet->rgbFrame->image, *second.frameSet->rgbFrame->image));
  reconstruction->addKeyFrame(first);
  reconstruction->addKeyFrame(second);
  reconstruction->addKeyFrame(newer);
  reconstruction->addKeyFrame(keyFrame(3, false));  // no colour frame: ignored

  reconstruction->updateKeyFrames(output({9, 3, 7}));
  reconstruction->waitUntilIdle();
  reconstruction->updateKeyFrames(output({3, 7, 9, 12}));
  reconstruction->waitUntilIdle();
  reconstruction->updateKeyFrames(output({}));  // no key frames: stays idle
  EXPECT_FALSE(reconstruction->isBusy());

  ASSERT_EQ(calls_->ids(), (std::vector<std::vector<std::int64_t>>{{3, 7, 9}, {3, 7, 9, 12}}));
  const std::vector<QueuedKeyFrame>& queue = calls_->queues[0];
  EXPECT_EQ(queue[0].colorFrame, nullptr);
  ASSERT_NE(queue[1].colorFrame, nullptr);
  EXPECT_NE(queue[1].colorFrame->image, first.frameSet->rgbFrame->image) << "a private copy";
  EXPECT_TRUE(samePixels(*queue[1].colorFrame->image, *first.frameSet->rgbFrame->image));
  EXPECT_EQ(queue[1].colorFrame->camera(), first.frameSet->rgbFrame->camera());
  EXPECT_EQ(queue[2].colorFrame, nullptr);
  EXPECT_EQ(calls_->queues[1][1].colorFrame, nullptr) << "handed over once";
  ASSERT_NE(calls_->queues[1][3].colorFrame, nullptr) << "kept for the newer key frame";
  EXPECT_TRUE(
      samePixels(*calls_->queues[1][3].colorFrame->image, *newer.frameSet->rgbFrame->image));
  ASSERT_NE(reconstruction->getMesh(), nullptr);
  EXPECT_EQ(reconstruction->getMesh()->vertices[0].x(), 2.0f);
}

TEST_F(AsyncReconstructionTest, DropsMapsArrivingWhileBusy) {
  const auto reconstruction = create();
  calls_->hold = true;
  reconstruction->updateKeyFrames(output({1, 2}));
  EXPECT_TRUE(reconstruction->isBusy());
  reconstruction->updateKeyFrames(output({1, 2, 3}));
  calls_->release();
  reconstruction->waitUntilIdle();
  EXPECT_FALSE(reconstruction->isBusy());
  EXPECT_EQ(calls_->ids(), (std::vector<std::vector<std::int64_t>>{{1, 2}}));
  ASSERT_NE(reconstruction->getMesh(), nullptr);
}

// A map no key frame of which changed since the latest mesh's is not rebuilt; a change listed by
// an output dropped while busy is not lost.
TEST_F(AsyncReconstructionTest, RebuildsOnlyWhenAKeyFrameChanged) {
  const auto reconstruction = create();
  reconstruction->updateKeyFrames(changing({1}, {1}));
  reconstruction->waitUntilIdle();
  const std::shared_ptr<const Mesh> first = reconstruction->getMesh();
  reconstruction->updateKeyFrames(changing({1}, {}));
  EXPECT_FALSE(reconstruction->isBusy());

  calls_->hold = true;
  reconstruction->updateKeyFrames(changing({1, 2}, {2}));
  calls_->waitForStarts(2);
  reconstruction->updateKeyFrames(changing({1, 2}, {1}));  // dropped: moves key frame 1
  calls_->release();
  reconstruction->waitUntilIdle();
  reconstruction->updateKeyFrames(changing({1, 2}, {}));
  reconstruction->waitUntilIdle();
  reconstruction->updateKeyFrames(changing({1, 2}, {}));
  EXPECT_FALSE(reconstruction->isBusy());
  EXPECT_EQ(calls_->ids(), (std::vector<std::vector<std::int64_t>>{{1}, {1, 2}, {1, 2}}));
  EXPECT_NE(reconstruction->getMesh(), first);

  // After a failed reconstruction the map is built again.
  calls_->failNext = true;
  reconstruction->updateKeyFrames(changing({1, 2, 3}, {3}));
  reconstruction->waitUntilIdle();
  EXPECT_THROW(reconstruction->updateKeyFrames(changing({1, 2, 3}, {})), std::runtime_error);
  reconstruction->updateKeyFrames(changing({1, 2, 3}, {}));
  reconstruction->waitUntilIdle();
  EXPECT_EQ(calls_->ids().size(), 5u);
}

// The SLAM core's hook: a busy reconstruction drops ordinary outputs but still keeps the newest
// key frame's colours; the final map waits when its mesh is to be saved, and is the mesh saved.
TEST_F(AsyncReconstructionTest, HandlesMapperOutputsAsTheSlamCoreDoes) {
  parameters_.recTexturize = true;
  parameters_.recMeshSavePath = path("out/mesh.obj");
  std::vector<std::vector<std::int64_t>> ids;
  {
    const auto reconstruction = create();
    calls_->hold = true;
    denserec::handleMapperOutput(*reconstruction, parameters_, output({1}));
    calls_->waitForStarts(1);
    const auto withColour = denserec_test::mapperOutput({keyFrame(1, false), keyFrame(2, true)});
    denserec::handleMapperOutput(*reconstruction, parameters_, withColour);
    std::thread releaser([&] { calls_->release(); });
    denserec::handleMapperOutput(*reconstruction, parameters_, output({1, 2, 3}, true));
    releaser.join();
    EXPECT_FALSE(reconstruction->isBusy()) << "the final map's mesh is published";
    ids = calls_->ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(calls_->queues[1][1].colorFrame, nullptr) << "stored while busy";
  }
  EXPECT_EQ(ids, (std::vector<std::vector<std::int64_t>>{{1}, {1, 2, 3}}));
  std::ifstream saved(path("out/mesh.obj"));
  std::string line;
  ASSERT_TRUE(std::getline(saved, line));
  EXPECT_EQ(line, "v 2 0 0");
}

TEST_F(AsyncReconstructionTest, SavesTheLatestMeshOnlyWhenThereIsOne) {
  parameters_.recMeshSavePath = path("mesh.obj");
  create().reset();
  EXPECT_FALSE(std::filesystem::exists(path("mesh.obj")));
  {
    const auto reconstruction = create();
    reconstruction->updateKeyFrames(output({4}));
    reconstruction->waitUntilIdle();
  }
  EXPECT_TRUE(std::filesystem::exists(path("mesh.obj")));
}

// Destruction lets a running reconstruction finish and saves its mesh, wherever the release falls.
TEST_F(AsyncReconstructionTest, SavesTheMeshOfAReconstructionRunningAtDestruction) {
  parameters_.recMeshSavePath = path("mesh.obj");
  auto reconstruction = create();
  reconstruction->updateKeyFrames(output({1}));
  reconstruction->waitUntilIdle();
  calls_->hold = true;
  reconstruction->updateKeyFrames(output({1, 2}));
  calls_->waitForStarts(2);
  std::thread releaser([&] { calls_->release(); });
  reconstruction.reset();
  releaser.join();
  std::ifstream saved(path("mesh.obj"));
  std::string line;
  ASSERT_TRUE(std::getline(saved, line));
  EXPECT_EQ(line, "v 2 0 0");
}

// A failed reconstruction publishes nothing; its error reaches the caller at the next update.
TEST_F(AsyncReconstructionTest, PassesReconstructionErrorsToTheNextUpdate) {
  const auto reconstruction = create();
  reconstruction->updateKeyFrames(output({1}));
  reconstruction->waitUntilIdle();
  const std::shared_ptr<const Mesh> published = reconstruction->getMesh();
  calls_->failNext = true;
  reconstruction->updateKeyFrames(output({1, 2}));
  reconstruction->waitUntilIdle();
  EXPECT_EQ(reconstruction->getMesh(), published);
  EXPECT_THROW(reconstruction->updateKeyFrames(output({1, 2})), std::runtime_error);
  reconstruction->updateKeyFrames(output({1, 2}));
  reconstruction->waitUntilIdle();
  EXPECT_EQ(calls_->ids().size(), 3u);
  EXPECT_NE(reconstruction->getMesh(), published);
}

// Readers may keep every mesh: past the pool's 100 the worker makes meshes of its own, and says
// so once.
// A published mesh that only the pool holds any more gives up its buffers before the next
// reconstruction; one that a reader holds stays as it was.
TEST_F(AsyncReconstructionTest, EmptiesPublishedMeshesNoReaderHolds) {
  const auto reconstruction = create();
  reconstruction->updateKeyFrames(output({1}));
  reconstruction->waitUntilIdle();
  const std::weak_ptr<const Mesh> dropped = reconstruction->getMesh();
  reconstruction->updateKeyFrames(output({1}));
  reconstruction->waitUntilIdle();
  const std::shared_ptr<const Mesh> held = reconstruction->getMesh();
  for (int i = 0; i < 2; ++i) {
    reconstruction->updateKeyFrames(output({1}));
    reconstruction->waitUntilIdle();
  }
  const std::shared_ptr<const Mesh> pooled = dropped.lock();
  ASSERT_TRUE(pooled) << "the pool keeps its meshes";
  EXPECT_TRUE(pooled->vertices.empty());
  ASSERT_EQ(held->vertices.size(), 1u);
  EXPECT_EQ(held->vertices[0].x(), 2.0f);
}

TEST_F(AsyncReconstructionTest, OutlivesReadersThatHoldEveryPooledMesh) {
  const auto reconstruction = create();
  std::vector<std::shared_ptr<const Mesh>> held;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 103; ++i) {
    reconstruction->updateKeyFrames(output({1}));
    reconstruction->waitUntilIdle();
    held.push_back(reconstruction->getMesh());
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings,
            "Quillmere WARN: readers hold all pooled dense meshes; making further meshes outside "
            "the pool\n");
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]->vertices[0].x(), static_cast<float>(i + 1)) << "never rewritten";
  }
}

}  // namespace
