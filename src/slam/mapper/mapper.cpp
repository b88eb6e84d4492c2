#include "slam/mapper/mapper.hpp"

#include "api/mapping.hpp"
#include "api/output_processor.hpp"
#include "api/type_convert.hpp"
#include "dense-rec/mesh.hpp"
#include "slam/frame_set_access.hpp"
#include "slam/map.hpp"
#include "slam/mapper/mapper_frame_set.hpp"
#include "slam/mapper/mapping_records.hpp"
#include "tracker/camera/public_camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker_image.hpp"
#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"
#include "util/rigid_pose.hpp"

#include <Eigen/LU>
#include <opencv2/core/mat.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace slam {

namespace {

using quillmere::mapping::Frame;
using quillmere::mapping::FramePose;
using quillmere::mapping::MapperOutput;

// What the completion tasks of outputs report back. The tasks share it with the mapper, so a
// task run late (by an output processor that releases an output after the mapper is gone)
// touches nothing freed.
struct DeliveryState {
  std::mutex mutex;  // guards the fields below
  std::condition_variable finalDelivered;
  bool completed = false;
  // Key frames whose first output has been delivered, each with the primary frame it was
  // introduced with, so that a key frame recorded anew meanwhile keeps its images.
  std::vector<std::pair<std::int64_t, std::shared_ptr<const Frame>>> delivered;
};

// A frame pose of a recorded key frame: the pose record its frames share, and where its camera
// sits in the primary camera's coordinates (primary from camera).
struct MovingPose {
  std::shared_ptr<FramePose> pose;
  util::RigidPose primaryFromCamera;
};

struct RecordedKeyFrame {
  util::RigidPose mapPose;  // as last reported by the map
  KeyFrameFrames frames;
  std::vector<MovingPose> poses;
  std::shared_ptr<const quillmere::mapping::PointCloud> pointCloud;
};

// The public pose of the camera at `worldFromPrimary` ∘ `primaryFromCamera`.
quillmere::Pose cameraPose(double time,
                           const util::RigidPose& worldFromPrimary,
                           const util::RigidPose& primaryFromCamera) {
  const util::RigidPose worldFromCamera = worldFromPrimary * primaryFromCamera;
  return quillmere::Pose::fromMatrix(time, api::toMatrix4(worldFromCamera.toMatrix()));
}

void setFramePoses(const RecordedKeyFrame& record, double time, const util::RigidPose& mapPose) {
  for (const MovingPose& moving : record.poses) {
    moving.pose->set(cameraPose(time, mapPose, moving.primaryFromCamera));
  }
}

// The same frames without their images, sharing their pose records.
KeyFrameFrames withoutImages(const KeyFrameFrames& frames) {
  const auto strip = [](const std::shared_ptr<const Frame>& frame) -> std::shared_ptr<const Frame> {
    if (!frame) return nullptr;
    return std::make_shared<Frame>(frame->sharedPose(), nullptr, frame->depthScale);
  };
  KeyFrameFrames stripped = frames;
  stripped.primaryFrame = strip(frames.primaryFrame);
  stripped.secondaryFrame = strip(frames.secondaryFrame);
  stripped.rgbFrame = strip(frames.rgbFrame);
  stripped.depthFrame = strip(frames.depthFrame);
  return stripped;
}

// Depth images the aligner reads: one unsigned channel. A disparity picture (signed 16-bit) is
// no depth image.
bool isDepthImage(const std::shared_ptr<util::Bitmap>& bitmap) {
  if (!bitmap || bitmap->isEmpty()) return false;
  const int type = bitmap->asMat().type();
  return type == CV_16UC1 || type == CV_8UC1;
}

// Deep copies of one key frame's images, each source copied once.
class ImageCopies {
 public:
  std::shared_ptr<const quillmere::Bitmap> copy(const std::shared_ptr<util::Bitmap>& source) {
    if (!source || source->isEmpty()) return nullptr;
    for (const auto& [original, copied] : copies_) {
      if (original == source.get()) return copied;
    }
    std::shared_ptr<const quillmere::Bitmap> copied = source->clone();
    copies_.emplace_back(source.get(), copied);
    return copied;
  }

 private:
  std::vector<std::pair<const util::Bitmap*, std::shared_ptr<const quillmere::Bitmap>>> copies_;
};

class MapperImpl final : public Mapper {
 public:
  MapperImpl(api::OutputProcessor& outputProcessor,
             Callback callback,
             const tracker::FrameSet& firstFrameSet)
      : outputProcessor_(outputProcessor),
        callback_(std::move(callback)),
        helpers_(createFrameHelperCache()),
        delivery_(std::make_shared<DeliveryState>()) {
    firstFrameSet.getFramesToTrack(frames_);
    cameraExtrinsics_.push_back(util::RigidPose::identity());
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      const Eigen::Matrix4d primaryFromCamera =
          frames_[0]->getImuToCamera() * frames_[i]->getImuToCamera().inverse();
      cameraExtrinsics_.push_back(util::RigidPose::fromMatrix(primaryFromCamera));
    }
  }

  void addKeyFrame(const KeyFrame& keyFrame, const tracker::FrameSet& frameSet) override {
    RecordedKeyFrame record;
    record.mapPose = keyFrame.pose;
    buildFrames(frameSet, record);
    setFramePoses(record, keyFrame.time, keyFrame.pose);
    if (keyFrame.pointCloud) record.pointCloud = createMappingPointCloud(keyFrame.pointCloud);

    const std::int64_t id = keyFrame.id;
    const auto existing = keyFrames_.find(id);
    if (existing != keyFrames_.end()) {
      // The reported pose stays: the next comparison with the map goes on from it.
      record.mapPose = existing->second.mapPose;
      existing->second = std::move(record);
    } else {
      keyFrames_.emplace(id, std::move(record));
    }
    addedIds_.insert(id);
    updatedIds_.insert(id);
  }

  // A merge of the two ascending sequences; the map's position only advances past ids the mapper
  // never recorded, so those cannot make recorded key frames look removed.
  void updateKeyFramePoses(const Map& map) override {
    const Range<KeyFrameTable::const_iterator> mapKeyFrames = map.keyFrames();
    auto mapEntry = mapKeyFrames.begin();
    for (auto entry = keyFrames_.begin(); entry != keyFrames_.end();) {
      const std::int64_t id = entry->first;
      while (mapEntry != mapKeyFrames.end() && mapEntry->first < id) ++mapEntry;
      if (mapEntry == mapKeyFrames.end() || mapEntry->first != id) {
        updatedIds_.insert(id);
        entry = keyFrames_.erase(entry);
        continue;
      }
      const KeyFrame& keyFrame = mapEntry->second;
      RecordedKeyFrame& record = entry->second;
      if (record.mapPose != keyFrame.pose) {
        updatedIds_.insert(id);
        record.mapPose = keyFrame.pose;
        setFramePoses(record, keyFrame.time, keyFrame.pose);
      }
      ++mapEntry;
      ++entry;
    }
  }

  void setMesh(std::shared_ptr<const denserec::Mesh> mesh) override {
    if (!mesh || mesh == meshSource_) return;
    mesh_ = createMappingMesh(mesh);
    meshSource_ = std::move(mesh);
  }

  void produceOutput(bool finalMap) override {
    dropDeliveredImages();

    auto map = std::make_shared<quillmere::mapping::Map>();
    for (const auto& [id, record] : keyFrames_) {
      auto keyFrame = std::make_shared<quillmere::mapping::KeyFrame>();
      keyFrame->id = id;
      keyFrame->frameSet = createMapperFrameSet(record.frames, helpers_);
      keyFrame->pointCloud = record.pointCloud;
      map->keyFrames.emplace_hint(map->keyFrames.end(), id, std::move(keyFrame));
    }
    auto output = std::make_shared<MapperOutput>();
    output->map = std::move(map);
    output->updatedKeyFrames.assign(updatedIds_.begin(), updatedIds_.end());
    output->mesh = mesh_;
    output->finalMap = finalMap;

    std::vector<std::pair<std::int64_t, std::shared_ptr<const Frame>>> introduced;
    for (const std::int64_t id : addedIds_) {
      const auto found = keyFrames_.find(id);
      if (found != keyFrames_.end()) introduced.emplace_back(id, found->second.frames.primaryFrame);
    }

    const std::shared_ptr<const MapperOutput> handedOut = std::move(output);
    if (callback_) callback_(handedOut);

    // Runs once the output has been delivered, on the delivery thread, or here.
    auto completion = [delivery = delivery_, finalMap, introduced = std::move(introduced)] {
      std::lock_guard<std::mutex> lock(delivery->mutex);
      delivery->delivered.insert(delivery->delivered.end(), introduced.begin(), introduced.end());
      if (finalMap) {
        delivery->completed = true;
        delivery->finalDelivered.notify_all();
      }
    };
    if (outputProcessor_.hasMapperCallback()) {
      auto item = std::make_shared<api::MapperOutputItem>();
      item->mapperOutput = handedOut;
      item->onDelivered = std::move(completion);
      outputProcessor_.addMapperOutput(std::move(item));
    } else {
      completion();
    }
    addedIds_.clear();
    updatedIds_.clear();
  }

  void waitForCompletion() override {
    std::unique_lock<std::mutex> lock(delivery_->mutex);
    delivery_->finalDelivered.wait(lock, [&] { return delivery_->completed; });
  }

 private:
  // Frames of the key frame being recorded, from the frame set of the input that made it.
  void buildFrames(const tracker::FrameSet& frameSet, RecordedKeyFrame& record) {
    frameSet.getFramesToTrack(frames_);
    QUILLMERE_CHECK(!frames_.empty());
    const std::size_t trackedCount = frames_.size();
    const std::shared_ptr<const tracker::Camera> primaryModel =
        getFrameCamera(frameSet, frames_, 0);
    if (!primaryCamera_) primaryCamera_ = api::createCamera(primaryModel);

    ImageCopies images;
    KeyFrameFrames& frames = record.frames;
    const auto addPose = [&](const std::shared_ptr<const quillmere::Camera>& camera,
                             const util::RigidPose& primaryFromCamera) {
      auto pose = std::make_shared<FramePose>(quillmere::CameraPose{{}, camera});
      record.poses.push_back({pose, primaryFromCamera});
      return pose;
    };

    const std::shared_ptr<FramePose> primaryPose =
        addPose(primaryCamera_, util::RigidPose::identity());
    const std::shared_ptr<util::Bitmap> primaryImage = getFrameImage(frameSet, frames_, 0);
    frames.primaryFrame = std::make_shared<Frame>(primaryPose, images.copy(primaryImage), -1.0);

    // The colour copy that the session keeps when it passes colour images through.
    const std::shared_ptr<tracker::Image> slot = getOverride(frameSet, frames_, 0);
    const std::shared_ptr<util::Bitmap> colorImage =
        slot && slot->getColorBitmap() ? slot->getColorBitmap() : primaryImage;
    if (colorImage) {
      frames.rgbFrame = std::make_shared<Frame>(primaryPose, images.copy(colorImage), -1.0);
    }

    const std::shared_ptr<tracker::DepthFrame> depth = getPrimaryFrameExtra(frameSet, frames_);
    if (depth && isDepthImage(depth->getDepthBitmap())) {
      const std::shared_ptr<const tracker::Camera> depthModel = depth->getDepthCamera();
      std::shared_ptr<FramePose> depthPose;
      if (depthModel && depthModel != primaryModel) {
        // One public camera per depth model, so that the aligners' ray tables are shared.
        if (depthModel != depthModel_) {
          depthModel_ = depthModel;
          depthCamera_ = api::createCamera(depthModel);
        }
        // The depth camera's own placement: the session may give a depth camera that is not a
        // tracked one.
        depthPose =
            addPose(depthCamera_, util::RigidPose::fromMatrix(depth->getCameraToDepth().inverse()));
      } else {
        depthPose = primaryPose;
        frames.depthIsPrimary = true;
      }
      frames.depthFrame = std::make_shared<Frame>(
          depthPose, images.copy(depth->getDepthBitmap()), depth->getDepthScale());
    }

    if (getImageCount(frameSet, frames_) >= 2 && trackedCount >= 2) {
      const std::shared_ptr<util::Bitmap> secondImage = getFrameImage(frameSet, frames_, 1);
      if (secondImage && secondImage != primaryImage) {
        if (!secondaryCamera_) {
          secondaryCamera_ = api::createCamera(getFrameCamera(frameSet, frames_, 1));
        }
        // The rig does not change within a session: the first frame set places the camera.
        QUILLMERE_CHECK(cameraExtrinsics_.size() >= 2);
        frames.secondaryFrame = std::make_shared<Frame>(
            addPose(secondaryCamera_, cameraExtrinsics_[1]), images.copy(secondImage), -1.0);
      }
    }
  }

  // Replaces the recorded frames of key frames whose first output has been delivered by
  // image-less records, so that later outputs do not keep the images alive.
  void dropDeliveredImages() {
    std::vector<std::pair<std::int64_t, std::shared_ptr<const Frame>>> delivered;
    {
      std::lock_guard<std::mutex> lock(delivery_->mutex);
      delivered.swap(delivery_->delivered);
    }
    for (const auto& [id, primaryFrame] : delivered) {
      const auto found = keyFrames_.find(id);
      if (found == keyFrames_.end() || found->second.frames.primaryFrame != primaryFrame) continue;
      found->second.frames = withoutImages(found->second.frames);
    }
  }

  api::OutputProcessor& outputProcessor_;
  const Callback callback_;
  const std::shared_ptr<FrameHelperCache> helpers_;
  const std::shared_ptr<DeliveryState> delivery_;

  std::map<std::int64_t, RecordedKeyFrame> keyFrames_;
  std::set<std::int64_t> updatedIds_;  // created, moved or removed since the last output
  std::set<std::int64_t> addedIds_;    // created since the last output
  std::shared_ptr<const quillmere::mapping::Mesh> mesh_;
  std::shared_ptr<const denserec::Mesh> meshSource_;  // what mesh_ wraps

  // The public cameras of the frames, made when first needed and shared by every key frame.
  std::shared_ptr<const quillmere::Camera> primaryCamera_;
  std::shared_ptr<const quillmere::Camera> secondaryCamera_;
  std::shared_ptr<const quillmere::Camera> depthCamera_;
  std::shared_ptr<const tracker::Camera> depthModel_;  // what depthCamera_ wraps

  // Entry i: tracked camera i in the coordinates of tracked camera 0 (primary from camera i).
  std::vector<util::RigidPose> cameraExtrinsics_;
  std::vector<tracker::Frame*> frames_;  // scratch for the frame-set accessors
};

}  // namespace

std::unique_ptr<Mapper> Mapper::create(api::OutputProcessor& outputProcessor,
                                       Callback callback,
                                       const tracker::FrameSet& firstFrameSet) {
  return std::make_unique<MapperImpl>(outputProcessor, std::move(callback), firstFrameSet);
}

}  // namespace slam
