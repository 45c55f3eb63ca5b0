#pragma once

#include <boost/json/object.hpp>
#include <set>
#include <string>

namespace morvik {

// What the process does, decided by its command-line arguments.
enum class CommandLineAction { SelfTest, Version, Serve, UnknownArgument };

// The arguments after the program path; order and repetition do not matter.
std::set<std::string> argumentSet(int argc, const char* const* argv);

// "--self-test" wins over "--version"; either wins over anything else; any
// other argument (the empty string included) is unknown; none means serve.
CommandLineAction chooseAction(const std::set<std::string>& arguments);

// {"name":"MorvikBleHelper","version":...}
boost::json::object versionRecord();

// The failure shape without an id: ok false and the INVALID_ARGUMENT error.
boost::json::object unknownArgumentRecord();

}  // namespace morvik
