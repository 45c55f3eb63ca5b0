// The method dispatcher: refuses everything once shutdown has begun, routes
// the six methods, and turns every failure a handler raises into exactly one
// failure record for the request.
#include <boost/json/array.hpp>
#include <cassert>
#include <exception>

#include "central/morvik_ble_bridge.h"
#include "dispatch/parameter_readers.h"
#include "protocol/error_catalog.h"
#include "protocol/process_constants.h"

namespace morvik {
namespace {

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The return after it answers for a value outside the four listed.
const char* authorizationName(Authorization authorization) {
  switch (authorization) {
    case Authorization::NotDetermined:
      return "notDetermined";
    case Authorization::Restricted:
      return "restricted";
    case Authorization::Denied:
      return "denied";
    case Authorization::AllowedAlways:
      return "allowed";
  }
  return "unknown";
}

// Unknown breaks out of the switch and shares the final return with values outside the
// enumeration, so both read "unknown".
const char* stateName(ManagerState state) {
  switch (state) {
    case ManagerState::Resetting:
      return "resetting";
    case ManagerState::Unsupported:
      return "unsupported";
    case ManagerState::Unauthorized:
      return "unauthorized";
    case ManagerState::PoweredOff:
      return "poweredOff";
    case ManagerState::PoweredOn:
      return "poweredOn";
    case ManagerState::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

void MorvikBleBridge::handle(const std::string& requestId, const std::string& method,
                             const boost::json::object& params, DecodedPayload* payload) {
  assert(queue_.isOnMainQueue());
  // Checked before routing, so a second "shutdown" request also gets the failure record and does
  // not start another shutdown.
  if (shuttingDown_) {
    writer_.failure(requestId, errors::shuttingDown());
    return;
  }
  try {
    route(requestId, method, params, payload);
  } catch (const BridgeError& error) {
    writer_.failure(requestId, error);
  } catch (const std::exception& unexpected) {
    // The client gets only the general internal error; the exception's own text goes to the log.
    writer_.failure(requestId, errors::internalError());
    writer_.logLine(unexpected.what());
  } catch (...) {
    writer_.failure(requestId, errors::internalError());
    writer_.logLine("Unknown failure while handling a request.");
  }
}

// Names are compared exactly, so "Discover" is an unknown method. Only a write receives the
// payload. Errors thrown here or in a handler are left to `handle`, which answers them.
void MorvikBleBridge::route(const std::string& requestId, const std::string& method,
                            const boost::json::object& params, DecodedPayload* payload) {
  if (method == "capabilities") {
    writer_.response(requestId, capabilities());
  } else if (method == "discover") {
    handleDiscover(requestId, params);
  } else if (method == "connect") {
    handleConnect(requestId, params);
  } else if (method == "disconnect") {
    handleDisconnect(requestId, params);
  } else if (method == "write") {
    handleWrite(requestId, params, payload);
  } else if (method == "shutdown") {
    handleShutdown(requestId);
  } else {
    throw errors::methodNotFound(method);
  }
}

// The authorization comes from the backend rather than the central, so it can be reported while
// the state is still "notInitialized".
boost::json::object MorvikBleBridge::capabilities() const {
  // Reading the state never creates the central, so this never prompts.
  const char* state = centralManager_ ? stateName(centralManager_->state()) : "notInitialized";
  return {
      {"transport", "ble"},
      {"backend", backend_.name()},
      {"authorization", authorizationName(backend_.authorization())},
      {"state", state},
      {"maxPayloadBytes", kMaximumPayloadBytes},
      {"writeChunkBytes", kWriteChunkBytes},
      {"version", kHelperVersion},
      // What a client may use beyond the base protocol: the pace and size of
      // writes, and progress reports.
      {"extensions", boost::json::array{"chunkBytes", "pauseMs", "progress", "withResponse"}},
  };
}

void MorvikBleBridge::handleDiscover(const std::string& requestId,
                                     const boost::json::object& params) {
  if (discovery_) throw errors::discoveryInProgress();
  // All parameters are read before Bluetooth is made ready, so a request with a bad argument fails
  // without causing a permission prompt. The upper bound of 30000 also keeps the later cast to int
  // lossless.
  const auto timeoutMs = params::optionalInteger(params, "timeoutMs", 1000, 30000, 15000);
  const bool allowPermissionPrompt = params::optionalBool(params, "allowPermissionPrompt", true);
  PeripheralIdSet saved = params::optionalUuidArray(params, "savedPeripheralIds");
  const bool announcesDevices = params::optionalBool(params, "progress", false);

  // The callback may run after this method has returned, so it owns copies of what it needs
  // instead of referring to the arguments. It holds the bridge weakly so that waiting for
  // readiness does not keep it alive, and is mutable so that the saved set can be moved on.
  ensureBluetoothReady(allowPermissionPrompt,
                       [weak = weak_from_this(), requestId, saved = std::move(saved), timeoutMs,
                        announcesDevices](const ReadinessResult& result) mutable {
                         const auto bridge = weak.lock();
                         if (!bridge) return;
                         // A result that holds a value is the error; an empty one means ready. The
                         // failure is written here rather than thrown, because the try block in
                         // `handle` may be long gone.
                         if (result) {
                           bridge->writer_.failure(requestId, *result);
                           return;
                         }
                         bridge->startDiscovery(requestId, std::move(saved),
                                                static_cast<int>(timeoutMs), announcesDevices);
                       });
}

void MorvikBleBridge::handleShutdown(const std::string& requestId) {
  // Answered before the shutdown starts, so the response does not depend on what can still be
  // written while the helper exits.
  writer_.response(requestId, {{"shuttingDown", true}});
  shutdown(0);
}

}  // namespace morvik
