#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace registration {

// A point cloud as the registration modules see it, one column per point: feature rows (the
// coordinates "x", "y", "z", then "pad", all ones, so that a homogeneous transform applies as one
// product) and descriptor rows (per-point vectors such as "normals"). Each label names one or
// more consecutive rows. A plain value: copies are deep.
struct DataPoints {
  struct Label {
    std::string text;
    Eigen::Index span = 1;
  };

  Eigen::MatrixXf features;
  std::vector<Label> featureLabels;
  Eigen::MatrixXf descriptors;
  std::vector<Label> descriptorLabels;

  // `count` points at the origin ("pad" 1) with a zero "normals" descriptor of three rows.
  static DataPoints withNormals(Eigen::Index count);

  Eigen::Index size() const { return features.cols(); }

  auto coordinates() { return features.topRows<3>(); }
  auto coordinates() const { return features.topRows<3>(); }

  bool hasDescriptor(const std::string& name) const;
  // The descriptor's rows; std::invalid_argument naming it when the cloud has none.
  Eigen::Block<Eigen::MatrixXf> descriptor(const std::string& name);
  Eigen::Block<const Eigen::MatrixXf> descriptor(const std::string& name) const;
  // Replaces the descriptor's rows, or appends it; `values` needs one column per point
  // (std::invalid_argument otherwise, and when it would change an existing descriptor's span).
  void setDescriptor(const std::string& name, const Eigen::MatrixXf& values);

  // Keeps the points `columns` lists, in that order (each below size()).
  void keepColumns(const std::vector<Eigen::Index>& columns);

  // Appends the points of `other`. An empty cloud without labels takes `other` whole; otherwise
  // both must carry the same features (std::invalid_argument), and only the descriptors both
  // carry with the same span are kept.
  void append(const DataPoints& other);
};

}  // namespace registration
