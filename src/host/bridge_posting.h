#pragma once

#include <functional>
#include <memory>

#include "host/main_queue.h"
#include "protocol/json_line_reader.h"

namespace morvik {

class MorvikBleBridge;

// The hand-overs from other threads to the bridge: each schedules the call on
// the main queue, holds the bridge weakly and does nothing once it is gone.

// Valid requests from the reader become `handle` calls.
JsonLineReader::RequestHandler postRequestsTo(std::weak_ptr<MorvikBleBridge> bridge,
                                              MainQueue& queue);

// End of input, SIGTERM, SIGINT and a closed standard output become
// `shutdown(0)` calls.
std::function<void()> postShutdownTo(std::weak_ptr<MorvikBleBridge> bridge, MainQueue& queue);

}  // namespace morvik
