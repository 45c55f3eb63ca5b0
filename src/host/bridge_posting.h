#pragma once

#include <functional>
#include <memory>

#include "host/request_backlog.h"
#include "protocol/json_line_reader.h"
#include "runtime/main_queue.h"

namespace morvik {

class MorvikBleBridge;

// The hand-overs from other threads to the bridge: each schedules the call on
// the main queue, holds the bridge weakly and does nothing once it is gone.

// What may wait for the main queue: a few dozen requests, or one request of
// the largest size (and the next one parsed and blocked in the reader).
inline constexpr RequestBacklog::Limits kRequestBacklogLimits{64, 6 * 1024 * 1024};

// Valid requests from the reader become `handle` calls. The handler blocks
// the reader while `backlog` is full; each request leaves it once handled.
JsonLineReader::RequestHandler postRequestsTo(
    std::weak_ptr<MorvikBleBridge> bridge, MainQueue& queue,
    std::shared_ptr<RequestBacklog> backlog =
        std::make_shared<RequestBacklog>(kRequestBacklogLimits));

// End of input, SIGTERM, SIGINT and a closed standard output become
// `shutdown(0)` calls.
std::function<void()> postShutdownTo(std::weak_ptr<MorvikBleBridge> bridge, MainQueue& queue);

}  // namespace morvik
