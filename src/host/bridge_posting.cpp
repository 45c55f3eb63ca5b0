#include "host/bridge_posting.h"

#include "central/morvik_ble_bridge.h"

namespace morvik {

JsonLineReader::RequestHandler postRequestsTo(std::weak_ptr<MorvikBleBridge> bridge,
                                              MainQueue& queue) {
  return [bridge = std::move(bridge), &queue](Request request) {
    // The request is shared, not copied, into the posted task.
    auto shared = std::make_shared<Request>(std::move(request));
    queue.post([bridge, shared] {
      if (const auto target = bridge.lock())
        target->handle(shared->id, shared->method, shared->params);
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
