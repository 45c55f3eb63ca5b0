#pragma once

#include <string>

namespace morvik {

// The one failure value that request handlers raise (throw) or pass to
// completions. Every code and message the helper uses is in error_catalog.h.
struct BridgeError {
  std::string code;
  std::string message;

  bool operator==(const BridgeError&) const = default;
};

}  // namespace morvik
