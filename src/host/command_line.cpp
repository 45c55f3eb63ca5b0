/*
 * Reduces the process arguments to a set, picks one action from it by membership tests, and builds
 * the JSON records printed for the version and for an unknown argument.
 */
#include "host/command_line.h"

#include "protocol/error_catalog.h"
#include "protocol/process_constants.h"

namespace morvik {

std::set<std::string> argumentSet(int argc, const char* const* argv) {
  std::set<std::string> arguments;
  // Starts past the program path; with argc 0 or 1 the set stays empty, which means serve.
  for (int i = 1; i < argc; ++i) arguments.emplace(argv[i]);
  return arguments;
}

CommandLineAction chooseAction(const std::set<std::string>& arguments) {
  if (arguments.contains("--self-test")) return CommandLineAction::SelfTest;
  if (arguments.contains("--version")) return CommandLineAction::Version;
  if (!arguments.empty()) return CommandLineAction::UnknownArgument;
  return CommandLineAction::Serve;
}

boost::json::object versionRecord() {
  return {{"name", kHelperName}, {"version", kHelperVersion}};
}

boost::json::object unknownArgumentRecord() {
  const BridgeError error = errors::unknownCommandLineArgument();
  return {{"ok", false}, {"error", {{"code", error.code}, {"message", error.message}}}};
}

}  // namespace morvik
