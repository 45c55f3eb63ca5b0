#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "central/bluetooth_central.h"
#include "central/device_evidence.h"
#include "central/gatt_records.h"
#include "protocol/bridge_error.h"
#include "protocol/json_line_writer.h"
#include "protocol/request_envelope.h"
#include "runtime/main_queue.h"

namespace morvik {

// Success, or the error that says why Bluetooth cannot be used.
using ReadinessResult = std::optional<BridgeError>;
using ReadinessCompletion = std::function<void(const ReadinessResult&)>;

inline constexpr Duration kConnectTimeout = std::chrono::seconds(15);
inline constexpr Duration kWriteProgressTimeout = std::chrono::seconds(5);
inline constexpr Duration kPacingPause = std::chrono::milliseconds(20);
// The longest pause after a chunk that a `write` may ask for, in ms.
inline constexpr std::int64_t kMaximumPauseMs = 1000;
// The largest chunk that a `write` may ask for: the longest attribute value.
inline constexpr std::int64_t kMaximumChunkBytes = 512;
// The most chunks a job without a pause sends in one turn of the main queue.
inline constexpr int kFullSpeedBatch = 128;
// The least time between two `writeProgress` events of one job.
inline constexpr Duration kWriteProgressInterval = std::chrono::milliseconds(250);
inline constexpr Duration kDisconnectTimeout = std::chrono::seconds(5);
inline constexpr Duration kExitDelay = std::chrono::milliseconds(50);

// The bridge: every piece of Bluetooth and operation state, touched only on
// the main queue. It is the delegate of the one central manager and of every
// peripheral it connects. Member functions are defined in the folder of the
// subsystem they belong to.
class MorvikBleBridge final : public CentralDelegate,
                              public PeripheralDelegate,
                              public std::enable_shared_from_this<MorvikBleBridge> {
 public:
  // `exitProcess` ends the process with a status; shutdown calls it on the
  // main queue once its records are written.
  MorvikBleBridge(JsonLineWriter& writer, MainQueue& queue, BluetoothBackend& backend,
                  std::function<void(int)> exitProcess);

  // --- Dispatch ---------------------------------------------------------
  // One valid request from the reader; always on the main queue. `payload`,
  // when given, is the request's `dataBase64` text decoded as the line was
  // parsed (the member in `params` is then an empty string); `write` takes
  // its bytes.
  void handle(const std::string& requestId, const std::string& method,
              const boost::json::object& params, DecodedPayload* payload = nullptr);

  // --- Shutdown ---------------------------------------------------------
  void shutdown(int exitCode);

  // --- Central callbacks ------------------------------------------------
  void centralManagerDidUpdateState(CentralManager& central) override;
  void didDiscoverPeripheral(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                             const AdvertisementData& advertisement, int rssi) override;
  void didConnectPeripheral(CentralManager& central,
                            const std::shared_ptr<Peripheral>& peripheral) override;
  void didFailToConnectPeripheral(CentralManager& central,
                                  const std::shared_ptr<Peripheral>& peripheral,
                                  const OptionalError& error) override;
  void didDisconnectPeripheral(CentralManager& central,
                               const std::shared_ptr<Peripheral>& peripheral,
                               const OptionalError& error) override;

  // --- Peripheral callbacks ---------------------------------------------
  void didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                           const OptionalError& error) override;
  void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                  const std::shared_ptr<Service>& service,
                                  const OptionalError& error) override;
  void didWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                     const std::shared_ptr<Characteristic>& characteristic,
                     const OptionalError& error) override;
  void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) override;

  // --- Read access for tests and diagnostics ----------------------------
  bool isShuttingDown() const { return shuttingDown_; }
  bool hasCentralManager() const { return centralManager_ != nullptr; }
  bool isScanning() const { return isScanning_; }
  bool hasDiscovery() const { return discovery_ != nullptr; }
  std::size_t waitingForReadinessCount() const { return bluetoothReadyCallbacks_.size(); }
  const std::map<Uuid, std::shared_ptr<ConnectOperation>>& connectOperations() const {
    return connectOperations_;
  }
  const std::map<Uuid, std::shared_ptr<DisconnectOperation>>& disconnectOperations() const {
    return disconnectOperations_;
  }
  const std::map<Uuid, std::shared_ptr<PrinterSession>>& sessions() const { return sessions_; }
  const std::map<Uuid, DeviceEvidence>& evidenceById() const { return evidenceById_; }
  const std::map<Uuid, GattPreference>& gattPreferences() const { return gattPreferences_; }

 private:
  // Dispatch (dispatch/method_dispatcher.cpp).
  void route(const std::string& requestId, const std::string& method,
             const boost::json::object& params, DecodedPayload* payload);
  boost::json::object capabilities() const;
  void handleDiscover(const std::string& requestId, const boost::json::object& params);
  void handleShutdown(const std::string& requestId);

  // Readiness (central/readiness.cpp).
  void ensureBluetoothReady(bool allowPermissionPrompt, ReadinessCompletion completion);
  void drainReady(const ReadinessResult& result);

  // Loss of Bluetooth (central/bluetooth_loss.cpp).
  void handleBluetoothUnavailable(const BridgeError& error);
  // The central is resetting: every link is gone without a report.
  void handleEveryLinkLost();

  // Discovery (discovery/discovery_operation.cpp).
  void startDiscovery(const std::string& requestId, PeripheralIdSet savedPeripheralIds,
                      int timeoutMs, bool announcesDevices);
  // Tells the client of a device the running discovery would report, when it
  // is first heard and when its name or its reason changes.
  void announceDevice(DiscoveryOperation& operation, const Uuid& id,
                      const DeviceEvidence& evidence);
  void refreshScanning();
  void finishDiscovery(const std::shared_ptr<DiscoveryOperation>& operation);
  // Keeps the evidence table within its limit (discovery/evidence_eviction.cpp).
  void evictEvidenceBeyondLimit();
  bool isInUse(const Uuid& peripheralId) const;

  // Connection (connection/connect_operation.cpp, connection/characteristic_choice.cpp).
  void handleConnect(const std::string& requestId, const boost::json::object& params);
  void beginConnect(const std::shared_ptr<ConnectOperation>& operation,
                    const std::shared_ptr<Peripheral>& peripheral);
  // Asks the central for the operation's link.
  void requestLink(const std::shared_ptr<ConnectOperation>& operation,
                   const std::shared_ptr<Peripheral>& peripheral);
  void failConnect(const std::shared_ptr<ConnectOperation>& operation, const BridgeError& error);
  void finishConnect(const std::shared_ptr<ConnectOperation>& operation,
                     const std::shared_ptr<Peripheral>& peripheral,
                     const ServiceCharacteristic& chosen);
  boost::json::object connectionResult(const PrinterSession& session) const;

  // Printing (printing/write_pump.cpp, printing/write_completion.cpp).
  void handleWrite(const std::string& requestId, const boost::json::object& params,
                   DecodedPayload* decoded);
  void pumpWrites(const std::shared_ptr<PrinterSession>& session);
  // Sets `waitingForPacing` and re-enters the pump when the pause after a
  // chunk ends.
  void startPacingPause(PrinterSession& session, Duration pause);
  // The `writeProgress` event of a job that asked for them: now, or only if
  // the last one is old enough and the job is not yet wholly sent.
  void writeProgress(const PrinterSession& session, WriteJob& job);
  void writeProgressIfDue(const PrinterSession& session, WriteJob& job);
  std::unique_ptr<RetainingTimer> makePacingPause(const std::shared_ptr<PrinterSession>& session);
  void armWriteTimeout(const std::shared_ptr<PrinterSession>& session,
                       const std::shared_ptr<WriteJob>& job);
  void failAllWrites(PrinterSession& session, const BridgeError& error);
  void resetSession(const std::shared_ptr<PrinterSession>& session, const BridgeError& error);

  // Disconnection (disconnection/disconnect_operation.cpp).
  void handleDisconnect(const std::string& requestId, const boost::json::object& params);
  // What the end of a printer's link means for its pending disconnect, its
  // pending connect or its session; `error` is the stack's, if it gave one.
  void handleLinkDown(const Uuid& peripheralId, const OptionalError& error);
  // Ends a session whose link went down without a report reaching us, before
  // a new link to its printer is asked for.
  void endStaleSession(const Uuid& peripheralId);

  // Helpers shared by several subsystems (central/morvik_ble_bridge.cpp).
  // Writes a `statusChanged` event; "name" and "error" only when given.
  void writeStatusChanged(const Uuid& peripheralId, bool connected, const char* reason,
                          const std::optional<std::string>& name,
                          const std::optional<BridgeError>& error = std::nullopt);
  void cancelConnection(const std::shared_ptr<Peripheral>& peripheral);
  std::shared_ptr<ConnectOperation> connectOperationFor(const Uuid& peripheralId) const;
  std::shared_ptr<PrinterSession> sessionFor(const Uuid& peripheralId) const;

  JsonLineWriter& writer_;
  MainQueue& queue_;
  BluetoothBackend& backend_;
  std::function<void(int)> exitProcess_;

  std::shared_ptr<CentralManager> centralManager_;
  // Whether the central's last state report was powered on: only then can a
  // later report of resetting or unknown have taken links down.
  bool linksMayBeUp_ = false;
  std::vector<ReadinessCompletion> bluetoothReadyCallbacks_;
  std::shared_ptr<DiscoveryOperation> discovery_;
  bool isScanning_ = false;
  std::map<Uuid, DeviceEvidence> evidenceById_;
  // Every evidence record by its `lastSighting`, oldest first.
  std::map<std::uint64_t, Uuid> evidenceBySighting_;
  std::uint64_t sightings_ = 0;
  std::map<Uuid, std::shared_ptr<Peripheral>> peripheralsById_;
  std::map<Uuid, std::shared_ptr<ConnectOperation>> connectOperations_;
  std::map<Uuid, std::shared_ptr<DisconnectOperation>> disconnectOperations_;
  std::map<Uuid, std::shared_ptr<PrinterSession>> sessions_;
  std::map<Uuid, GattPreference> gattPreferences_;
  bool shuttingDown_ = false;
};

}  // namespace morvik
