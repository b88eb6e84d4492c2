#pragma once

#include <memory>
#include <string>
#include <utility>

struct apriltag_family;

namespace slam {

// One of the AprilTag library's tag families, made by its name and destroyed with it. The
// families: "tag36h11", "tag25h9", "tag16h5", "tagCircle21h7", "tagCircle49h12",
// "tagStandard41h12", "tagStandard52h13" and "tagCustom48h12".
class AprilTagFamily {
 public:
  // Null for a name that is none of the above.
  static std::unique_ptr<AprilTagFamily> create(const std::string& name);
  static bool isKnown(const std::string& name);

  ~AprilTagFamily();
  AprilTagFamily(const AprilTagFamily&) = delete;
  AprilTagFamily& operator=(const AprilTagFamily&) = delete;

  // The library's record, owned by this object; the detector and apriltag_to_image take it.
  apriltag_family* get() const { return family_; }
  const std::string& name() const { return name_; }

 private:
  using Destroy = void (*)(apriltag_family*);
  AprilTagFamily(std::string name, apriltag_family* family, Destroy destroy)
      : name_(std::move(name)), family_(family), destroy_(destroy) {}

  std::string name_;
  apriltag_family* family_;
  Destroy destroy_;
};

}  // namespace slam
