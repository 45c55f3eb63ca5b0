#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "central/device_evidence.h"

namespace morvik {

// The priority of a peripheral that is not reported.
inline constexpr std::int64_t kUnreportedPriority = std::numeric_limits<std::int64_t>::max();

// Whether a peripheral is offered to the user, how strongly, and why.
struct ScanDecision {
  bool isLikelyPrinter = false;
  bool isOtherDevice = false;
  std::int64_t priority = kUnreportedPriority;
  std::string reason;

  bool isReported() const { return isLikelyPrinter || isOtherDevice; }
  bool operator==(const ScanDecision&) const = default;
};

// Classifies what discovery has seen of one peripheral. `isSaved` is true
// when the client listed the peripheral among its saved printers. Pure and
// safe to call from any thread; any name classifies without error.
ScanDecision scanDecision(const DeviceEvidence& evidence, bool isSaved);

}  // namespace morvik
