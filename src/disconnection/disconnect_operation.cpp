// The `disconnect` request, its time-out, and the platform's disconnection
// report: the end of a requested disconnection, of a connect attempt whose
// link dropped, or of a session whose link was lost.
#include "central/morvik_ble_bridge.h"
#include "central/platform_error_text.h"
#include "dispatch/parameter_readers.h"
#include "protocol/error_catalog.h"

namespace morvik {
namespace {

boost::json::object disconnectResult(const Uuid& peripheralId) {
  return {{"peripheralId", peripheralId.toString()}, {"connected", false}};
}

}  // namespace

void MorvikBleBridge::handleDisconnect(const std::string& requestId,
                                       const boost::json::object& params) {
  const Uuid peripheralId = params::requiredUuid(params, "peripheralId");
  if (disconnectOperations_.contains(peripheralId)) throw errors::alreadyBeingDisconnected();

  if (const auto operation = connectOperationFor(peripheralId)) {
    if (operation->peripheral && operation->peripheral->state() != PeripheralState::Disconnected) {
      cancelConnection(operation->peripheral);
    }
    failConnect(operation, errors::connectionFailed(errors::kCancelledByDisconnecting));
  }

  const auto session = sessionFor(peripheralId);
  if (session && session->peripheral->state() != PeripheralState::Disconnected) {
    failAllWrites(*session, errors::writeFailed(errors::kInterruptedByDisconnecting));
    auto operation = std::make_shared<DisconnectOperation>();
    operation->requestId = requestId;
    operation->peripheralId = peripheralId;
    disconnectOperations_[peripheralId] = operation;
    cancelConnection(session->peripheral);
    operation->timeout = queue_.scheduleTimeout(
        kDisconnectTimeout,
        [weakBridge = weak_from_this(),
         weakOperation = std::weak_ptr<DisconnectOperation>(operation), peripheralId] {
          const auto bridge = weakBridge.lock();
          const auto operation = weakOperation.lock();
          if (!bridge || !operation) return;
          const auto registered = bridge->disconnectOperations_.find(peripheralId);
          if (registered == bridge->disconnectOperations_.end() ||
              registered->second != operation) {
            return;
          }
          bridge->disconnectOperations_.erase(registered);
          bridge->writer_.failure(operation->requestId, errors::disconnectTimedOut());
        });
    // The session stays registered until the disconnection is reported.
    return;
  }

  if (session) {
    sessions_.erase(peripheralId);
    failAllWrites(*session, errors::writeFailed(errors::kInterruptedByDisconnecting));
  }
  writer_.response(requestId, disconnectResult(peripheralId));
}

void MorvikBleBridge::didDisconnectPeripheral(CentralManager& /*central*/,
                                              const std::shared_ptr<Peripheral>& peripheral,
                                              const OptionalError& error) {
  const Uuid peripheralId = peripheral->identifier();
  if (const auto operation = connectOperationFor(peripheralId);
      operation && operation->phase == ConnectPhase::AwaitingDisconnection &&
      !disconnectOperations_.contains(peripheralId)) {
    // The earlier link is down now: this attempt may ask for its own.
    requestLink(operation, peripheral);
    return;
  }
  handleLinkDown(peripheralId, error);
}

void MorvikBleBridge::handleLinkDown(const Uuid& peripheralId, const OptionalError& error) {
  if (const auto pending = disconnectOperations_.find(peripheralId);
      pending != disconnectOperations_.end()) {
    const auto operation = pending->second;
    disconnectOperations_.erase(pending);
    if (operation->timeout) operation->timeout->cancel();
    std::shared_ptr<PrinterSession> session = sessionFor(peripheralId);
    if (session) {
      sessions_.erase(peripheralId);
      // Jobs accepted while the disconnection was pending (the link still
      // reported itself connected) end here, before the disconnect answer.
      failAllWrites(*session, errors::writeFailed(errors::kInterruptedByDisconnecting));
    }
    writer_.response(operation->requestId, disconnectResult(peripheralId));
    writeStatusChanged(peripheralId, false, "disconnected", session ? session->name : std::nullopt);
    return;
  }

  if (const auto operation = connectOperationFor(peripheralId)) {
    failConnect(operation,
                errors::connectionFailed(describeOr(error, errors::kDisconnectedWhileConnecting)));
    return;
  }

  const auto session = sessionFor(peripheralId);
  if (!session) return;
  sessions_.erase(peripheralId);
  failAllWrites(*session, errors::writeFailed(errors::kLostBeforePrintingCompleted));
  std::optional<BridgeError> reported;
  // The event carries the stack's text only when there is one.
  if (const auto text = error ? stackText(*error) : std::nullopt) {
    reported = errors::connectionFailed(*text);
  }
  writeStatusChanged(peripheralId, false, "connection_lost", session->name, reported);
}

void MorvikBleBridge::endStaleSession(const Uuid& peripheralId) {
  const auto session = sessionFor(peripheralId);
  if (!session || session->peripheral->state() == PeripheralState::Connected) return;
  // Its link is gone even if the report of that has not arrived (or never
  // will, after a reset or a silent loss). Left registered, the session would
  // look connected again as soon as the new link is up, and would accept
  // writes on the old link's characteristic.
  sessions_.erase(peripheralId);
  failAllWrites(*session, errors::writeFailed(errors::kDisconnectedBeforeAllSent));
  writeStatusChanged(peripheralId, false, "connection_lost", session->name);
}

}  // namespace morvik
