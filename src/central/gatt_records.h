#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "central/bluetooth_central.h"
#include "central/bluetooth_uuid.h"
#include "central/uuid.h"
#include "runtime/main_queue.h"
#include "runtime/retaining_timer.h"

// The records of pending operations and connected printers. Each is held by
// exactly one bridge table; delayed work refers to it weakly and acts only if
// that very object is still the one registered.
namespace morvik {

using PeripheralIdSet = std::unordered_set<Uuid, UuidHash>;

// What a live discovery last told the client of one device.
struct AnnouncedDevice {
  std::optional<std::string> name;
  std::string reason;
};

// The running `discover`.
struct DiscoveryOperation {
  std::string requestId;
  PeripheralIdSet savedPeripheralIds;
  PeripheralIdSet seenPeripheralIds;
  std::shared_ptr<TimeoutWorkItem> timeout;
  // Whether the client asked to hear of devices while the scan runs.
  bool announcesDevices = false;
  std::unordered_map<Uuid, AnnouncedDevice, UuidHash> announced;
};

// A service and characteristic to favour when choosing where to write.
struct GattPreference {
  std::optional<BluetoothUuid> serviceUuid;
  std::optional<BluetoothUuid> characteristicUuid;
};

// `AwaitingDisconnection`: the peripheral object is known but its previous
// link is still being taken down; the link is requested once the stack
// reports that disconnection, so that the old link's report cannot fail the
// new attempt.
enum class ConnectPhase { Locating, AwaitingDisconnection, Connecting, Discovering };

using ServiceCharacteristic = std::pair<std::shared_ptr<Service>, std::shared_ptr<Characteristic>>;

// One pending `connect`.
struct ConnectOperation {
  std::string requestId;
  Uuid peripheralId;
  std::optional<std::string> requestedName;
  GattPreference preference;
  ConnectPhase phase = ConnectPhase::Locating;
  std::shared_ptr<Peripheral> peripheral;
  std::optional<std::string> candidateName;
  // Services whose characteristics are still being discovered, by object
  // identity: two services with one UUID are tracked apart.
  std::set<const Service*> pendingServices;
  std::vector<ServiceCharacteristic> writableCharacteristics;
  std::shared_ptr<TimeoutWorkItem> timeout;
};

// One pending `disconnect`.
struct DisconnectOperation {
  std::string requestId;
  Uuid peripheralId;
  std::shared_ptr<TimeoutWorkItem> timeout;
};

// One accepted `write`: the decoded bytes, held once, and how the request
// asked them to be sent.
struct WriteJob {
  std::string requestId;
  std::vector<std::uint8_t> data;
  std::int64_t offset = 0;
  // The largest chunk the request allows; the link may allow less.
  std::int64_t chunkBytes = 20;
  // The pause after each chunk; zero sends the next one as soon as the stack
  // can take it.
  Duration pause = std::chrono::milliseconds(20);
  // Whether the request asked for `writeProgress` events and for the counts
  // in its failure.
  bool progress = false;
  // How this job's chunks are written: the session's type, or with response
  // when the request asked for it, so that each chunk waits for the
  // printer's acknowledgement.
  WriteType writeType = WriteType::WithResponse;
  // Bytes handed to the stack so far, acknowledged or not: what left the
  // helper.
  std::int64_t bytesSent = 0;
  // The chunk size last used: the smaller of `chunkBytes` and the link's
  // largest write.
  std::int64_t chunkInUse = 0;
  // When the last `writeProgress` event was written; unset before the first.
  std::optional<Duration> lastProgressAt;
};

// One connected printer, its write characteristic and its write queue.
struct PrinterSession {
  std::shared_ptr<Peripheral> peripheral;
  Uuid peripheralId;
  std::shared_ptr<Service> service;
  std::shared_ptr<Characteristic> characteristic;
  WriteType writeType = WriteType::WithResponse;
  std::optional<std::string> name;
  std::deque<std::shared_ptr<WriteJob>> jobs;
  bool waitingForResponse = false;
  bool waitingForPacing = false;
  // Ends the pause before each next chunk.
  std::unique_ptr<RetainingTimer> pacingPause;
  // A chunk written with response was still unacknowledged when its job was
  // failed while the session stayed registered (a pending disconnect). Its
  // acknowledgement is still owed and must not be counted for a later job, so
  // nothing is sent until it arrives or the progress time-out gives up.
  bool acknowledgementOwedToFailedJob = false;
  std::int64_t pendingEndOffset = 0;
  std::shared_ptr<TimeoutWorkItem> progressTimeout;
  // The job whose progress `progressTimeout` watches.
  std::weak_ptr<WriteJob> progressTimeoutJob;
};

}  // namespace morvik
