#pragma once

#include "slam/optimization_problem.hpp"

#include <string>
#include <vector>

namespace slamtest {

// Problem entries as "K1 P2 C0" (key frame, map point, camera), for readable expectations.
inline std::string problemText(const std::vector<slam::OptimizationProblem::Entry>& entries) {
  std::string text;
  for (const slam::OptimizationProblem::Entry& entry : entries) {
    if (!text.empty()) text += ' ';
    text += entry.kind == slam::OptimizationProblem::POINT       ? 'P'
            : entry.kind == slam::OptimizationProblem::KEY_FRAME ? 'K'
                                                                 : 'C';
    text += std::to_string(entry.id);
  }
  return text;
}

}  // namespace slamtest
