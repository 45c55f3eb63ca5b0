// The `connect` request up to the moment the link is up: finding the
// peripheral object (table, retrieval or a scan), requesting the link, the
// connect time-out, the two link callbacks, and `failConnect`, the one way a
// pending connect ends in failure.
#include "central/morvik_ble_bridge.h"
#include "central/platform_error_text.h"
#include "dispatch/parameter_readers.h"
#include "protocol/error_catalog.h"
#include "protocol/unicode_text.h"

namespace morvik {
namespace {

// The longest `name` a request may give, in characters before trimming.
constexpr std::size_t kMaximumNameLength = 256;

// The request's UUID if it named one, else the remembered one. The reader has
// already checked the text, so it parses.
std::optional<BluetoothUuid> preferred(const std::optional<std::string>& requested,
                                       const std::optional<BluetoothUuid>& remembered) {
  if (requested) return BluetoothUuid::parse(*requested);
  return remembered;
}

}  // namespace

void MorvikBleBridge::handleConnect(const std::string& requestId,
                                    const boost::json::object& params) {
  const Uuid peripheralId = params::requiredUuid(params, "peripheralId");
  std::optional<std::string> name = params::optionalString(params, "name", kMaximumNameLength);
  const auto serviceUuid = params::optionalUuidString(params, "serviceUuid");
  const auto characteristicUuid = params::optionalUuidString(params, "characteristicUuid");
  const bool allowPermissionPrompt = params::optionalBool(params, "allowPermissionPrompt", true);

  if (const auto session = sessionFor(peripheralId);
      session && session->peripheral->state() == PeripheralState::Connected) {
    writer_.response(requestId, connectionResult(*session));
    return;
  }
  if (connectOperations_.contains(peripheralId)) throw errors::connectionInProgress();
  if (disconnectOperations_.contains(peripheralId)) throw errors::beingDisconnected();

  GattPreference remembered;
  if (const auto found = gattPreferences_.find(peripheralId); found != gattPreferences_.end()) {
    remembered = found->second;
  }
  GattPreference preference{preferred(serviceUuid, remembered.serviceUuid),
                            preferred(characteristicUuid, remembered.characteristicUuid)};

  ensureBluetoothReady(
      allowPermissionPrompt, [weak = weak_from_this(), requestId, peripheralId,
                              name = std::move(name), preference](const ReadinessResult& result) {
        const auto bridge = weak.lock();
        if (!bridge) return;
        if (result) {
          bridge->writer_.failure(requestId, *result);
          return;
        }
        // Two requests for one printer that both waited for readiness both passed
        // the in-progress test; the later one is refused now and the registered
        // attempt goes on undisturbed.
        if (bridge->connectOperations_.contains(peripheralId)) {
          bridge->writer_.failure(requestId, errors::connectionInProgress());
          return;
        }

        bridge->endStaleSession(peripheralId);

        auto operation = std::make_shared<ConnectOperation>();
        operation->requestId = requestId;
        operation->peripheralId = peripheralId;
        operation->requestedName = name;
        operation->preference = preference;
        bridge->connectOperations_[peripheralId] = operation;
        operation->timeout = bridge->queue_.scheduleTimeout(
            kConnectTimeout,
            [weakBridge = std::weak_ptr<MorvikBleBridge>(bridge),
             weakOperation = std::weak_ptr<ConnectOperation>(operation), peripheralId] {
              const auto bridge = weakBridge.lock();
              const auto operation = weakOperation.lock();
              if (!bridge || !operation || bridge->connectOperationFor(peripheralId) != operation) {
                return;
              }
              if (operation->peripheral &&
                  operation->peripheral->state() != PeripheralState::Disconnected) {
                bridge->cancelConnection(operation->peripheral);
              }
              bridge->failConnect(operation, errors::connectionFailed(errors::kConnectTimedOut));
            });

        if (!bridge->centralManager_) {
          bridge->failConnect(operation, errors::bluetoothUnsupported());
          return;
        }

        std::shared_ptr<Peripheral> peripheral;
        if (const auto known = bridge->peripheralsById_.find(peripheralId);
            known != bridge->peripheralsById_.end()) {
          peripheral = known->second;
        } else if (auto retrieved = bridge->centralManager_->retrievePeripherals({peripheralId});
                   !retrieved.empty()) {
          peripheral = retrieved.front();
        }
        if (!peripheral) {
          // Not known yet: the scan looks for it, and the advertisement callback
          // begins the connection when it shows up.
          operation->phase = ConnectPhase::Locating;
          bridge->refreshScanning();
          return;
        }
        bridge->beginConnect(operation, peripheral);
      });
}

void MorvikBleBridge::beginConnect(const std::shared_ptr<ConnectOperation>& operation,
                                   const std::shared_ptr<Peripheral>& peripheral) {
  if (connectOperationFor(operation->peripheralId) != operation) return;
  if (!centralManager_) return;

  const auto evidence = evidenceById_.find(operation->peripheralId);
  if (evidence != evidenceById_.end() && evidence->second.name) {
    operation->candidateName = evidence->second.name;
  } else if (operation->requestedName) {
    operation->candidateName = operation->requestedName;
  } else if (const auto platformName = peripheral->name()) {
    operation->candidateName = text::trimmedNonEmpty(text::toValidUtf8(*platformName));
  } else {
    operation->candidateName.reset();
  }

  peripheralsById_[operation->peripheralId] = peripheral;
  peripheral->setDelegate(weak_from_this());
  if (peripheral->state() == PeripheralState::Disconnecting) {
    // An earlier link (a cancelled attempt, a torn-down session) is still
    // going down and its report is on its way; asked for now, the new link
    // would be failed by that report. The report asks for it instead, and the
    // connect time-out still bounds the wait. No link is asked for yet, so the
    // operation holds no peripheral and nothing cancels one.
    operation->phase = ConnectPhase::AwaitingDisconnection;
    refreshScanning();
    return;
  }
  requestLink(operation, peripheral);
}

void MorvikBleBridge::requestLink(const std::shared_ptr<ConnectOperation>& operation,
                                  const std::shared_ptr<Peripheral>& peripheral) {
  operation->phase = ConnectPhase::Connecting;
  operation->peripheral = peripheral;
  refreshScanning();
  if (centralManager_) centralManager_->connect(peripheral);
}

void MorvikBleBridge::failConnect(const std::shared_ptr<ConnectOperation>& operation,
                                  const BridgeError& error) {
  if (connectOperationFor(operation->peripheralId) != operation) return;
  if (operation->timeout) operation->timeout->cancel();
  connectOperations_.erase(operation->peripheralId);
  refreshScanning();
  writer_.failure(operation->requestId, error);
}

void MorvikBleBridge::didConnectPeripheral(CentralManager& central,
                                           const std::shared_ptr<Peripheral>& peripheral) {
  const auto operation = connectOperationFor(peripheral->identifier());
  if (!operation) {
    // Nobody waits for this link any more (the attempt failed, timed out or
    // was cancelled): drop it.
    central.cancelPeripheralConnection(peripheral);
    return;
  }
  operation->phase = ConnectPhase::Discovering;
  operation->peripheral = peripheral;
  peripheral->setDelegate(weak_from_this());
  peripheral->discoverServices();
}

void MorvikBleBridge::didFailToConnectPeripheral(CentralManager& /*central*/,
                                                 const std::shared_ptr<Peripheral>& peripheral,
                                                 const OptionalError& error) {
  if (const auto operation = connectOperationFor(peripheral->identifier())) {
    failConnect(operation, errors::connectionFailed(describeOr(error, errors::kCouldNotConnect)));
  }
}

}  // namespace morvik
