#pragma once

#include "api/camera_calibration.hpp"
#include "codegen/parameters.hpp"
#include "codegen/run_options.hpp"

#include <Eigen/Core>

#include <vector>

// The parameter record of one session together with its run options and camera calibrations.
// Deriving from the record brings its whole definition in, so, like "codegen/parameters.hpp",
// only .cpp files include this header. Made with std::make_shared by the session builder or the
// replay, filled while the session is built, on the builder's thread.
struct CommandLineParameters : odometry::Parameters {
  RunOptions runOptions;
  // One per camera of the calibration document; the calibration reader fills it.
  std::vector<api::CameraCalibration, Eigen::aligned_allocator<api::CameraCalibration>> cameras;

  // Loads the parameters and run options given as argument words argv[1] to argv[argc - 1]
  // (-key=value; see ParameterStore::setFromCommandLine), then rejects keys that neither read.
  // When the words hold the key h or help, prints the run-option help to standard output instead
  // of the check and ends the process with status 0. Throws the store's and the loaders'
  // exceptions; what was loaded before one stays loaded.
  void parseCommandLine(int argc, char** argv);
};

// Applies the run options of the developer command file "../data/cmd.json", relative to the
// working directory: one JSON object of string values, each as it would follow "-key=". Does
// nothing when the file cannot be opened; throws the store's and the loader's exceptions, and
// std::runtime_error for a key that is no run option.
void loadCommandFile(RunOptions& options);
