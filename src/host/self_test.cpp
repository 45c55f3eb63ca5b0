/*
 * Checks the Base64 and UUID codecs by round trip and reports the outcome as one JSON record. The
 * checks fill a result struct, from which both the report and the exit status are taken, so the
 * two agree.
 */
#include "host/self_test.h"

#include <cstdint>
#include <vector>

#include "central/uuid.h"
#include "protocol/base64.h"
#include "protocol/process_constants.h"

namespace morvik {

bool checkBase64RoundTrip() {
  // 256 bytes make 85 groups of three and one byte over, so the padded last group is tested as
  // well as every byte value.
  std::vector<std::uint8_t> bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const auto decoded = decodeBase64Strict(encodeBase64(bytes));
  return decoded && *decoded == bytes;
}

bool checkStableUuidRoundTrip() {
  constexpr const char* kText = "12345678-1234-5678-1234-567812345678";
  const auto uuid = Uuid::parse(kText);
  return uuid && uuid->toString() == kText;
}

SelfTestResults runSelfTestChecks() {
  return {.base64RoundTrip = checkBase64RoundTrip(),
          .stableUuidRoundTrip = checkStableUuidRoundTrip()};
}

boost::json::object selfTestReport(const SelfTestResults& results) {
  return {
      {"ok", results.ok()},
      {"name", kHelperName},
      {"version", kHelperVersion},
      {"tests",
       {{"base64RoundTrip", results.base64RoundTrip},
        {"stableUuidRoundTrip", results.stableUuidRoundTrip},
        {"maxPayloadBytes", kMaximumPayloadBytes}}},
  };
}

int runSelfTest(JsonLineWriter& writer) {
  const SelfTestResults results = runSelfTestChecks();
  writer.write(selfTestReport(results));
  // The report is written on failure too.
  return results.ok() ? 0 : 1;
}

}  // namespace morvik
