#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvik::testing {

// Our environment with `changes` applied, as NAME=value entries for a child
// process: a value sets a variable, an empty optional unsets it.
std::vector<std::string> childEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace morvik::testing
