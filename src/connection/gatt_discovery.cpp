// From a link that is up to a connected printer: discovering every service
// and characteristic, choosing the write characteristic, creating the
// printer's session and answering the `connect` request.
#include "central/morvik_ble_bridge.h"
#include "central/platform_error_text.h"
#include "connection/characteristic_choice.h"
#include "protocol/error_catalog.h"
#include "protocol/unicode_text.h"

namespace morvik {
namespace {

bool isWritable(const Characteristic& characteristic) {
  return (characteristic.properties() &
          (characteristic_property::kWrite | characteristic_property::kWriteWithoutResponse)) != 0;
}

}  // namespace

void MorvikBleBridge::didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                          const OptionalError& error) {
  const auto operation = connectOperationFor(peripheral->identifier());
  if (!operation || operation->phase != ConnectPhase::Discovering) return;

  if (error) {
    failConnect(operation, errors::connectionFailed(describeOr(error, errors::kNoServices)));
    cancelConnection(peripheral);
    return;
  }
  const auto services = peripheral->services();
  if (!services || services->empty()) {
    failConnect(operation, errors::connectionFailed(errors::kNoServices));
    cancelConnection(peripheral);
    return;
  }

  // A new service list starts the collection over.
  operation->pendingServices.clear();
  for (const auto& service : *services) operation->pendingServices.insert(service.get());
  operation->writableCharacteristics.clear();
  for (const auto& service : *services) peripheral->discoverCharacteristics(service);
}

void MorvikBleBridge::didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                                 const std::shared_ptr<Service>& service,
                                                 const OptionalError& error) {
  const auto operation = connectOperationFor(peripheral->identifier());
  if (!operation || operation->phase != ConnectPhase::Discovering) return;
  // Only a service of the current list that has not reported yet counts. A
  // report for any other service (from an earlier service list, or a repeat)
  // must not complete the choice before the services asked for have answered.
  if (operation->pendingServices.erase(service.get()) == 0) return;

  // An error for one service only means that it offers nothing; the others
  // may still hold the write characteristic.
  if (!error) {
    if (const auto characteristics = service->characteristics()) {
      for (const auto& characteristic : *characteristics) {
        if (isWritable(*characteristic)) {
          operation->writableCharacteristics.emplace_back(service, characteristic);
        }
      }
    }
  }
  if (!operation->pendingServices.empty()) return;

  std::vector<WriteCandidate> candidates;
  for (const auto& [candidateService, characteristic] : operation->writableCharacteristics) {
    candidates.push_back({candidateService->uuid(), characteristic->uuid()});
  }
  const auto chosen = chooseWriteCharacteristic(candidates, operation->preference);
  if (!chosen) {
    failConnect(operation, errors::connectionFailed(errors::kNoWritableCharacteristic));
    cancelConnection(peripheral);
    return;
  }
  finishConnect(operation, peripheral, operation->writableCharacteristics[*chosen]);
}

void MorvikBleBridge::finishConnect(const std::shared_ptr<ConnectOperation>& operation,
                                    const std::shared_ptr<Peripheral>& peripheral,
                                    const ServiceCharacteristic& chosen) {
  const Uuid peripheralId = operation->peripheralId;
  if (connectOperationFor(peripheralId) != operation) return;
  if (operation->timeout) operation->timeout->cancel();
  connectOperations_.erase(peripheralId);

  auto session = std::make_shared<PrinterSession>();
  session->peripheral = peripheral;
  session->peripheralId = peripheralId;
  session->service = chosen.first;
  session->characteristic = chosen.second;
  session->pacingPause = makePacingPause(session);
  session->writeType =
      (chosen.second->properties() & characteristic_property::kWriteWithoutResponse) != 0
          ? WriteType::WithoutResponse
          : WriteType::WithResponse;
  if (operation->candidateName) {
    session->name = text::trimmedNonEmpty(*operation->candidateName);
  } else if (const auto platformName = peripheral->name()) {
    session->name = text::trimmedNonEmpty(text::toValidUtf8(*platformName));
  }

  // A session being replaced belonged to a link that is no longer connected.
  // Jobs still queued on it would never be sent, and nothing else would ever
  // find them, so they are answered now.
  if (const auto previous = sessionFor(peripheralId)) {
    failAllWrites(*previous, errors::writeFailed(errors::kDisconnectedBeforeAllSent));
  }
  sessions_[peripheralId] = session;
  gattPreferences_[peripheralId] =
      GattPreference{session->service->uuid(), session->characteristic->uuid()};

  writer_.response(operation->requestId, connectionResult(*session));
  writeStatusChanged(peripheralId, true, "connected", session->name);
}

boost::json::object MorvikBleBridge::connectionResult(const PrinterSession& session) const {
  boost::json::object result{
      {"peripheralId", session.peripheral->identifier().toString()},
      {"connected", session.peripheral->state() == PeripheralState::Connected},
      {"serviceUuid", session.service->uuid().toString()},
      {"characteristicUuid", session.characteristic->uuid().toString()},
      {"writeType",
       session.writeType == WriteType::WithoutResponse ? "withoutResponse" : "withResponse"},
  };
  if (session.name) result["name"] = *session.name;
  return result;
}

}  // namespace morvik
