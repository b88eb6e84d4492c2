/*
 * Resets, copies and fills one camera's frame, and answers queries about the camera it is
 * configured for. Frames are reused, so clear, copyFrom and setFromInputFrame each write every
 * data member; a new member has to be handled in all three, or a value from an earlier moment
 * survives. All three also null cameraConfig, so the getters at the end work only after the frame
 * has been linked to a configuration again.
 */
#include "tracker/frame.hpp"

#include "util/bitmap.hpp"
#include "util/diagnostics.hpp"

namespace tracker {

namespace {

// The reference points into a configuration that the frame does not own, so that configuration
// must outlive the link.
const FrameSetConfig::CameraConfig& configOf(const Frame& frame) {
  // The getters describe the configured camera: without autoConfigure there is none.
  QUILLMERE_CHECK(frame.cameraConfig != nullptr);
  return *frame.cameraConfig;
}

}  // namespace

void Frame::clear() {
  camera.reset();
  cameraConfig = nullptr;
  bitmap.reset();
  depthBitmap.reset();
  depthFrame.reset();
  imagePyramid.reset();
  disparityToDepth.setZero();
  imuToCamera.setZero();
  features.clear();
  descriptors256.clear();
  descriptors512.clear();
  rectificationSources.clear();
  rollingShutter = RollingShutter();
  rectified = false;
  rectificationSource = -1;
  frameWidth = -1;
  frameHeight = -1;
}

void Frame::copyFrom(const Frame& other) {
  camera.reset();
  cameraConfig = nullptr;
  // The pyramid is built from the bitmap on demand; keeping it would pair the new image with
  // levels of the old one.
  imagePyramid.reset();
  bitmap = other.bitmap;
  depthBitmap = other.depthBitmap;
  depthFrame.reset();
  disparityToDepth.setZero();
  features = other.features;
  descriptors256 = other.descriptors256;
  descriptors512 = other.descriptors512;
  frameWidth = other.frameWidth;
  frameHeight = other.frameHeight;
  imuToCamera = other.imuToCamera;
  rollingShutter = other.rollingShutter;
  rectified = other.rectified;
  rectificationSource = other.rectificationSource;
  rectificationSources = other.rectificationSources;
}

void Frame::setFromInputFrame(const InputFrame& input) {
  camera.reset();
  cameraConfig = nullptr;
  imagePyramid.reset();
  if (input.data == nullptr) {
    bitmap.reset();
  } else {
    bitmap =
        util::Bitmap::createReferenceToData(input.width,
                                            input.height,
                                            static_cast<quillmere::ColorFormat>(input.colorFormat),
                                            input.data,
                                            input.stride);
  }
  depthBitmap.reset();
  frameWidth = input.width;
  frameHeight = input.height;
  depthFrame.reset();
  disparityToDepth.setZero();
  // With no features, a null pointer plus a count of 0 is a valid empty range.
  features.assign(input.features, input.features + input.featureCount);
  descriptors256.clear();
  descriptors512.clear();
  rollingShutter = RollingShutter();
  rectified = false;
  rectificationSource = -1;
  imuToCamera.setZero();
  rectificationSources.clear();
  // Everything is reset by now, so both early returns leave a complete frame with no descriptors.
  if (input.extraData == nullptr) {
    return;
  }
  if (input.extraDataType != kInputDescriptorListType) {
    util::warn(
        "inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! "
        "Ignoring it\n",
        input.extraDataType);
    return;
  }
  const auto& list = *static_cast<const InputDescriptorList*>(input.extraData);
  descriptors512.resize(list.count);
  for (std::size_t k = 0; k < list.count; ++k) {
    const InputDescriptor& in = list.descriptors[k];
    Descriptor512& out = descriptors512[k];
    out.descriptor = in.descriptor;
    out.x = in.x;
    out.y = in.y;
    out.attribute = in.attribute;
    // Exact up to a magnitude of 16777216 (2^24); 16777217 would become 16777216.
    out.scale = static_cast<float>(in.scale);
    out.reserved = -1.0f;
  }
}

std::size_t Frame::getCameraIndex() const {
  return configOf(*this).cameraIndex;
}

// Reads the configured width, not frameWidth, which getFrameWidth returns; the two are stored
// separately.
std::int32_t Frame::getWidth() const {
  return configOf(*this).width;
}

std::int32_t Frame::getHeight() const {
  return configOf(*this).height;
}

// Setting the member through setImuToCamera does not change this result, which comes from the
// configuration entry.
Eigen::Matrix4d Frame::getImuToCamera() const {
  return configOf(*this).imuToCamera;
}

RollingShutter Frame::getRollingShutter() const {
  return configOf(*this).rollingShutter;
}

bool Frame::isRectified() const {
  return configOf(*this).rectified;
}

std::int32_t Frame::getRectificationSource() const {
  return configOf(*this).rectificationSource;
}

}  // namespace tracker
