#pragma once

#include <boost/json/object.hpp>

#include "protocol/json_line_writer.h"

namespace morvik {

// Results of the two codec checks the protocol depends on.
struct SelfTestResults {
  bool base64RoundTrip = false;
  bool stableUuidRoundTrip = false;

  bool ok() const { return base64RoundTrip && stableUuidRoundTrip; }
};

// Base64: the bytes 0..255 encoded and strictly decoded give them back.
bool checkBase64RoundTrip();
// UUID: a canonical string parses and formats back to itself.
bool checkStableUuidRoundTrip();

SelfTestResults runSelfTestChecks();

// {"ok","name","version","tests":{"base64RoundTrip","stableUuidRoundTrip","maxPayloadBytes"}}
boost::json::object selfTestReport(const SelfTestResults& results);

// Runs the checks, writes the report and returns the exit status: 0 when
// every check passed, 1 otherwise.
int runSelfTest(JsonLineWriter& writer);

}  // namespace morvik
