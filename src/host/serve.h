#pragma once

#include "protocol/json_line_writer.h"

namespace morvik {

// Serves requests from standard input until an orderly shutdown ends the
// process (it exits from the main queue and never comes back here). Returns
// 1 at once, with one log line, when MORVIK_BLE_BACKEND names no known
// backend or the backend cannot be set up; returns 0 if the main loop ever
// stops.
int serve(JsonLineWriter& writer);

}  // namespace morvik
