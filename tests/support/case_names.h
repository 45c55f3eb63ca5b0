#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

// Readable names for value-parameterised tests whose cases are only texts:
// the words of `text` run together in camel case (letters and digits only,
// as test names must be), cut to a readable length, after the case's index,
// which keeps them unique.
namespace morvik::testing {

inline std::string caseName(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index) + "_";
  bool wordStart = false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      wordStart = true;
      continue;
    }
    if (name.size() >= 48) break;
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return name;
}

}  // namespace morvik::testing
