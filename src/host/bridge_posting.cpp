#include "host/bridge_posting.h"

#include "central/morvik_ble_bridge.h"

namespace morvik {

namespace {

// A request in the backlog: it leaves the backlog when it is freed, whether
// it was handled or its task was dropped unrun.
struct WaitingRequest {
  WaitingRequest(Request request, std::shared_ptr<RequestBacklog> backlog)
      : request(std::move(request)), backlog(std::move(backlog)) {}
  WaitingRequest(const WaitingRequest&) = delete;
  WaitingRequest& operator=(const WaitingRequest&) = delete;
  ~WaitingRequest() { backlog->release(request.lineBytes); }

  Request request;
  std::shared_ptr<RequestBacklog> backlog;
};

}  // namespace

JsonLineReader::RequestHandler postRequestsTo(std::weak_ptr<MorvikBleBridge> bridge,
                                              MainQueue& queue,
                                              std::shared_ptr<RequestBacklog> backlog) {
  return [bridge = std::move(bridge), &queue, backlog = std::move(backlog)](Request request) {
    backlog->admit(request.lineBytes);
    // The request is shared, not copied, into the posted task.
    auto waiting = std::make_shared<WaitingRequest>(std::move(request), backlog);
    queue.post([bridge, waiting = std::move(waiting)]() mutable {
      if (const auto target = bridge.lock()) {
        auto& request = waiting->request;
        target->handle(request.id, request.method, request.params,
                       request.payload ? &*request.payload : nullptr);
      }
      waiting.reset();
    });
  };
}

std::function<void()> postShutdownTo(std::weak_ptr<MorvikBleBridge> bridge, MainQueue& queue) {
  return [bridge = std::move(bridge), &queue] {
    queue.post([bridge] {
      if (const auto target = bridge.lock()) target->shutdown(0);
    });
  };
}

}  // namespace morvik
