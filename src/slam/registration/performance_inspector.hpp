#pragma once

#include "slam/registration/module_parameters.hpp"

#include <memory>

namespace registration {

class Inspector;

// "NullInspector": records nothing.
std::unique_ptr<Inspector> buildNullInspector(const ModuleParameters& parameters);

// "PerformanceInspector": times the chain's stages. With "dumpStats" 1 it prints each run's
// iteration count and stage times when the run ends; with "dumpPerfOnExit" 1 the average time
// per call of every stage when the inspector is destroyed. Both on standard error.
std::unique_ptr<Inspector> buildPerformanceInspector(const ModuleParameters& parameters);

}  // namespace registration
