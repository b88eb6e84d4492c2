/*
 * Fills a session's parameters and run options from the argument words, or run options alone from
 * a JSON command file. Both paths fill a fresh ParameterStore, run the loaders and finish with
 * checkUnused, which has to come last because it rejects keys that nothing has read.
 */
#include "codegen/command_line_parameters.hpp"

#include "codegen/parameter_store.hpp"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>

namespace {

constexpr const char* kCommandFilePath = "../data/cmd.json";
constexpr int kFlagWidth = 25;

void writeHelpListing(std::ostream& out) {
  out << "Supported arguments" << std::endl;
  for (const RunOptionDefinition& option : runOptionTable) {
    const std::string flag = "-" + (option.alias.empty() ? option.name : option.alias);
    out << std::setw(kFlagWidth) << flag << "   " << option.help << " [" << option.defaultText
        << "]" << std::endl;
  }
  out << "\n ... or any of the values in codegen/parameter_definitions.c\n"
      << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n"
      << std::endl;
}

}  // namespace

void CommandLineParameters::parseCommandLine(int argc, char** argv) {
  ParameterStore store;
  store.setFromCommandLine(argc, argv);
  odometry::loadParameters(*this, store);
  loadRunOptions(runOptions, store);
  // has() does not mark a key as read, so the help branch must end the process before checkUnused
  // can reject the help key.
  if (store.has("h") || store.has("help")) {
    writeHelpListing(std::cout);
    std::exit(0);
  }
  store.checkUnused();
}

void loadCommandFile(RunOptions& options) {
  std::ifstream file(kCommandFilePath);
  if (!file.is_open()) return;
  ParameterStore store;
  store.loadJson(file);
  loadRunOptions(options, store);
  store.checkUnused();
}
