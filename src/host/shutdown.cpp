// Orderly shutdown: refuse new requests, answer everything pending with
// HELPER_SHUTTING_DOWN, cancel the printers' links and exit shortly after.
#include "central/morvik_ble_bridge.h"
#include "protocol/error_catalog.h"

namespace morvik {

void MorvikBleBridge::shutdown(int exitCode) {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  const BridgeError error = errors::shuttingDown();

  if (centralManager_) centralManager_->stopScan();

  // The running discovery and the requests still waiting for readiness are
  // answered too, so that no request is left without a record.
  if (auto discovery = std::exchange(discovery_, nullptr)) {
    if (discovery->timeout) discovery->timeout->cancel();
    writer_.failure(discovery->requestId, error);
  }
  drainReady(error);

  // A connection attempt is cancelled too: a stack that outlives the helper
  // (bluetoothd) would otherwise finish it after we left and keep the
  // printer connected to nobody.
  for (auto& [id, operation] : std::exchange(connectOperations_, {})) {
    if (operation->timeout) operation->timeout->cancel();
    writer_.failure(operation->requestId, error);
    cancelConnection(operation->peripheral);
  }
  for (auto& [id, operation] : std::exchange(disconnectOperations_, {})) {
    if (operation->timeout) operation->timeout->cancel();
    writer_.failure(operation->requestId, error);
  }
  for (auto& [id, session] : std::exchange(sessions_, {})) {
    failAllWrites(*session, error);
    cancelConnection(session->peripheral);
  }

  queue_.postDelayed(kExitDelay, [exit = exitProcess_, exitCode] { exit(exitCode); });
}

}  // namespace morvik
