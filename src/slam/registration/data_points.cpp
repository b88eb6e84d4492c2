/*
 * Stores a point cloud as two matrices with one column per point, and finds bands of rows by name
 * through label lists. A label holds no row number: its position follows from the spans before it,
 * so labels and matrix rows must change together and in the same order. Adding a descriptor,
 * selecting columns and joining clouds build new matrices and swap them in, keeping features and
 * descriptors at equal column counts.
 */
#include "slam/registration/data_points.hpp"

#include <stdexcept>

namespace registration {

namespace {

// First row of `name`, or -1.
Eigen::Index findRow(const std::vector<DataPoints::Label>& labels,
                     const std::string& name,
                     Eigen::Index& span) {
  Eigen::Index row = 0;
  for (const DataPoints::Label& label : labels) {
    if (label.text == name) {
      span = label.span;
      return row;
    }
    // Spans add up to the next start: after labels spanning 3 and 1 rows, the third begins at row
    // 4.
    row += label.span;
  }
  return -1;
}

// Order counts as well as content, because it decides which matrix row a label stands for.
bool sameLabels(const std::vector<DataPoints::Label>& a, const std::vector<DataPoints::Label>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || a[i].span != b[i].span) return false;
  }
  return true;
}

std::invalid_argument missingDescriptor(const std::string& name) {
  return std::invalid_argument("cloud has no descriptor \"" + name + "\"");
}

}  // namespace

DataPoints DataPoints::withNormals(Eigen::Index count) {
  DataPoints cloud;
  cloud.features = Eigen::MatrixXf::Zero(4, count);
  // A 1 in the pad row makes each column a homogeneous point, so a 4x4 transform also applies its
  // translation.
  cloud.features.row(3).setOnes();
  cloud.featureLabels = {{"x", 1}, {"y", 1}, {"z", 1}, {"pad", 1}};
  cloud.descriptors = Eigen::MatrixXf::Zero(3, count);
  cloud.descriptorLabels = {{"normals", 3}};
  return cloud;
}

bool DataPoints::hasDescriptor(const std::string& name) const {
  Eigen::Index span = 0;
  return findRow(descriptorLabels, name, span) >= 0;
}

// Returns a view, so writing to it changes the cloud. It must not be used after a new descriptor
// is added or after keepColumns or append, which replace the storage it points into.
Eigen::Block<Eigen::MatrixXf> DataPoints::descriptor(const std::string& name) {
  Eigen::Index span = 0;
  const Eigen::Index row = findRow(descriptorLabels, name, span);
  if (row < 0) throw missingDescriptor(name);
  return descriptors.middleRows(row, span);
}

Eigen::Block<const Eigen::MatrixXf> DataPoints::descriptor(const std::string& name) const {
  Eigen::Index span = 0;
  const Eigen::Index row = findRow(descriptorLabels, name, span);
  if (row < 0) throw missingDescriptor(name);
  return descriptors.middleRows(row, span);
}

void DataPoints::setDescriptor(const std::string& name, const Eigen::MatrixXf& values) {
  if (values.cols() != size()) {
    throw std::invalid_argument("descriptor \"" + name + "\" has " + std::to_string(values.cols()) +
                                " columns for " + std::to_string(size()) + " points");
  }
  Eigen::Index span = 0;
  const Eigen::Index row = findRow(descriptorLabels, name, span);
  if (row >= 0) {
    // An existing name keeps its width; a wider or narrower band would shift the rows of the
    // labels after it.
    if (span != values.rows()) {
      throw std::invalid_argument("descriptor \"" + name + "\" spans " + std::to_string(span) +
                                  " rows, not " + std::to_string(values.rows()));
    }
    descriptors.middleRows(row, span) = values;
    return;
  }
  // The new band goes at the bottom to match its label, which is appended last, so existing bands
  // keep their rows.
  Eigen::MatrixXf grown(descriptors.rows() + values.rows(), size());
  grown.topRows(descriptors.rows()) = descriptors;
  grown.bottomRows(values.rows()) = values;
  descriptors.swap(grown);
  descriptorLabels.push_back({name, values.rows()});
}

// The list sets the new order and may repeat a column: 4, 0, 0 leaves three points, the last two
// equal. Indices must be below the present point count. Copying into new matrices keeps a source
// column from being overwritten before it is read.
void DataPoints::keepColumns(const std::vector<Eigen::Index>& columns) {
  const auto count = static_cast<Eigen::Index>(columns.size());
  Eigen::MatrixXf keptFeatures(features.rows(), count);
  Eigen::MatrixXf keptDescriptors(descriptors.rows(), count);
  for (Eigen::Index i = 0; i < count; ++i) {
    keptFeatures.col(i) = features.col(columns[static_cast<std::size_t>(i)]);
    keptDescriptors.col(i) = descriptors.col(columns[static_cast<std::size_t>(i)]);
  }
  features.swap(keptFeatures);
  descriptors.swap(keptDescriptors);
}

void DataPoints::append(const DataPoints& other) {
  // A blank cloud takes everything from the other; going on would fail the label check or drop the
  // other's descriptors.
  if (featureLabels.empty() && descriptorLabels.empty() && size() == 0) {
    *this = other;
    return;
  }
  // Checked before anything is changed, so a refused join leaves this cloud intact.
  if (!sameLabels(featureLabels, other.featureLabels)) {
    throw std::invalid_argument("clouds with different features cannot be joined");
  }
  // Taken before the resize, as the old point count is needed below to place both halves.
  const Eigen::Index count = size();
  features.conservativeResize(Eigen::NoChange, count + other.size());
  features.rightCols(other.size()) = other.features;

  // Descriptors both clouds carry survive, in this cloud's order.
  std::vector<Label> keptLabels;
  Eigen::Index keptRows = 0;
  for (const Label& label : descriptorLabels) {
    Eigen::Index span = 0;
    // A shared name with a different span is dropped, since its rows could not be lined up.
    if (findRow(other.descriptorLabels, label.text, span) >= 0 && span == label.span) {
      keptLabels.push_back(label);
      keptRows += label.span;
    }
  }
  Eigen::MatrixXf joined(keptRows, count + other.size());
  Eigen::Index row = 0;
  for (const Label& label : keptLabels) {
    // Looked up by name on both sides, because the same band may start at row 0 here and row 3 in
    // the other cloud.
    joined.block(row, 0, label.span, count) = descriptor(label.text).leftCols(count);
    joined.block(row, count, label.span, other.size()) = other.descriptor(label.text);
    row += label.span;
  }
  // Swapped only after the loop, whose lookups need the old labels and the old matrix together.
  descriptors.swap(joined);
  descriptorLabels.swap(keptLabels);
}

}  // namespace registration
