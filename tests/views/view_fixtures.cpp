/*
 * Makes one 320 x 200 visualization helper on the first request and hands out the same one
 * afterwards, so settings belong before that call; an empty covariance returns before the target
 * is touched.
 */
#include "view_fixtures.hpp"

#include "codegen/parameters.hpp"

namespace viewstest {

FakeSession::FakeSession() : parameters_(std::make_unique<odometry::Parameters>()) {}

FakeSession::~FakeSession() = default;

api::VisualizationHelper& FakeSession::getVisualizationHelper() {
  if (!helper_) helper_ = api::createVisualizationHelper(320, 200, *parameters_, settings);
  return *helper_;
}

void FakeSession::visualizeCovariance(cv::Mat& target, bool correlation) {
  if (covariance.size() == 0) return;
  api::drawCovarianceMatrix(
      target, covariance, firstMapPointIndex, correlation, &parameters_->odometry);
}

}  // namespace viewstest
