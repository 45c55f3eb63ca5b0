// Loss of Bluetooth: when the central reports a state in which Bluetooth
// cannot be used, nothing pending can finish, so everything is answered now.
// When it resets, only the links are gone: what depended on one ends as if
// its disconnection had been reported.
#include <set>
#include <vector>

#include "central/morvik_ble_bridge.h"
#include "protocol/error_catalog.h"

namespace morvik {
namespace {

// The values of a table, taken before walking it, so that entries removed on
// the way do not disturb the walk.
template <typename Table>
auto snapshotValues(const Table& table) {
  std::vector<typename Table::mapped_type> values;
  values.reserve(table.size());
  for (const auto& [key, value] : table) values.push_back(value);
  return values;
}

}  // namespace

void MorvikBleBridge::handleBluetoothUnavailable(const BridgeError& error) {
  // The running discovery fails first; what it gathered is not reported.
  if (auto discovery = std::exchange(discovery_, nullptr)) {
    if (discovery->timeout) discovery->timeout->cancel();
    writer_.failure(discovery->requestId, error);
  }

  for (const auto& operation : snapshotValues(connectOperations_)) failConnect(operation, error);

  for (const auto& operation : snapshotValues(disconnectOperations_)) {
    if (operation->timeout) operation->timeout->cancel();
    if (auto found = disconnectOperations_.find(operation->peripheralId);
        found != disconnectOperations_.end() && found->second == operation) {
      disconnectOperations_.erase(found);
    }
    writer_.failure(operation->requestId, errors::disconnectFailed(error.message));
  }

  for (const auto& session : snapshotValues(sessions_)) {
    if (auto found = sessions_.find(session->peripheralId);
        found != sessions_.end() && found->second == session) {
      sessions_.erase(found);
    }
    failAllWrites(*session, errors::writeFailed(errors::kBluetoothUnavailableWhilePrinting));
    writeStatusChanged(session->peripheralId, false, "bluetooth_unavailable", session->name, error);
  }

  // No scan is stopped here: the central is not powered on, so this changes
  // nothing, and the state callback has already recorded that the scan ended.
  refreshScanning();
}

void MorvikBleBridge::handleEveryLinkLost() {
  // Every printer whose link was up or asked for, each handled once. A connect
  // still locating its peripheral asked for nothing yet and goes on when the
  // central is powered on again.
  std::set<Uuid> linked;
  for (const auto& [id, session] : sessions_) linked.insert(id);
  for (const auto& [id, operation] : disconnectOperations_) linked.insert(id);
  for (const auto& [id, operation] : connectOperations_) {
    if (operation->phase != ConnectPhase::Locating) linked.insert(id);
  }
  for (const Uuid& id : linked) {
    // A connect waiting for an earlier link to go down would otherwise ask
    // for a link from a central that cannot give one.
    if (const auto operation = connectOperationFor(id);
        operation && operation->phase == ConnectPhase::AwaitingDisconnection) {
      failConnect(operation, errors::connectionFailed(errors::kDisconnectedWhileConnecting));
      continue;
    }
    handleLinkDown(id, std::nullopt);
  }
}

}  // namespace morvik
