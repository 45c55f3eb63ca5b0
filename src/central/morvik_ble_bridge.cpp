/*
 * Sets up the bridge and gives its operations shared helpers for status events, link cancellation
 * and looking up records by peripheral.
 */
#include "central/morvik_ble_bridge.h"

namespace morvik {

// The writer, queue and backend are kept by reference and must outlive the bridge. The central is
// not created here but in ensureBluetoothReady.
MorvikBleBridge::MorvikBleBridge(JsonLineWriter& writer, MainQueue& queue,
                                 BluetoothBackend& backend, std::function<void(int)> exitProcess)
    : writer_(writer), queue_(queue), backend_(backend), exitProcess_(std::move(exitProcess)) {}

void MorvikBleBridge::writeStatusChanged(const Uuid& peripheralId, bool connected,
                                         const char* reason, const std::optional<std::string>& name,
                                         const std::optional<BridgeError>& error) {
  boost::json::object fields{
      {"peripheralId", peripheralId.toString()}, {"connected", connected}, {"reason", reason}};
  if (name) fields["name"] = *name;
  if (error)
    fields["error"] = boost::json::object{{"code", error->code}, {"message", error->message}};
  writer_.event("statusChanged", std::move(fields));
}

void MorvikBleBridge::cancelConnection(const std::shared_ptr<Peripheral>& peripheral) {
  // Either may be null: the central before first use, the peripheral while an operation is still
  // locating it.
  if (centralManager_ && peripheral) centralManager_->cancelPeripheralConnection(peripheral);
}

std::shared_ptr<ConnectOperation> MorvikBleBridge::connectOperationFor(
    const Uuid& peripheralId) const {
  // Null once the record is erased, so failConnect, which compares this result with its operation,
  // ignores a second failure of one attempt.
  const auto found = connectOperations_.find(peripheralId);
  return found == connectOperations_.end() ? nullptr : found->second;
}

std::shared_ptr<PrinterSession> MorvikBleBridge::sessionFor(const Uuid& peripheralId) const {
  const auto found = sessions_.find(peripheralId);
  return found == sessions_.end() ? nullptr : found->second;
}

}  // namespace morvik
