/*
 * Turns failures into BridgeError values: inline functions pair a code with a message that is
 * either fixed here or handed in by the caller. parseRequestLine and JsonLineReader use the
 * request envelope group, and JsonLineWriter::failure copies code and message into the record's
 * `error` object. Nothing here keeps state, so the functions can be called from any thread and in
 * any order.
 */
#pragma once

#include <string>

#include "protocol/bridge_error.h"

// Every error code and fixed message the helper writes, in one place, so that
// no two call sites can spell one differently.
namespace morvik::errors {

// The codes are plain pointers, so == between two of them compares addresses; compare against
// BridgeError::code, a std::string, to compare the text.
inline constexpr const char* kInvalidArgument = "INVALID_ARGUMENT";
inline constexpr const char* kInvalidJson = "INVALID_JSON";
inline constexpr const char* kRequestTooLarge = "REQUEST_TOO_LARGE";
inline constexpr const char* kMethodNotFound = "METHOD_NOT_FOUND";
inline constexpr const char* kInternalError = "INTERNAL_ERROR";
inline constexpr const char* kHelperShuttingDown = "HELPER_SHUTTING_DOWN";
inline constexpr const char* kDiscoveryInProgress = "DISCOVERY_IN_PROGRESS";
inline constexpr const char* kPermissionNotDetermined = "BLUETOOTH_PERMISSION_NOT_DETERMINED";
inline constexpr const char* kPermissionDenied = "BLUETOOTH_PERMISSION_DENIED";
inline constexpr const char* kBluetoothDisabled = "BLUETOOTH_DISABLED";
inline constexpr const char* kBluetoothUnsupported = "BLUETOOTH_UNSUPPORTED";
inline constexpr const char* kConnectionInProgress = "CONNECTION_IN_PROGRESS";
inline constexpr const char* kDisconnectInProgress = "DISCONNECT_IN_PROGRESS";
inline constexpr const char* kPrinterConnectionFailed = "PRINTER_CONNECTION_FAILED";
inline constexpr const char* kPrinterNotConnected = "PRINTER_NOT_CONNECTED";
inline constexpr const char* kPrinterWriteFailed = "PRINTER_WRITE_FAILED";
inline constexpr const char* kPrinterDisconnectFailed = "PRINTER_DISCONNECT_FAILED";

// Taken by value and moved, so a temporary string is not copied again. The braces fill BridgeError
// in member order, code before message.
inline BridgeError invalidArgument(std::string message) {
  return {kInvalidArgument, std::move(message)};
}

// Request envelope.
inline BridgeError unknownCommandLineArgument() {
  return invalidArgument("Unknown command-line argument.");
}
// Sent for a top-level array only; a bare scalar such as 42 is answered with invalidJson instead.
inline BridgeError requestNotObject() {
  return invalidArgument("Request must be a JSON object.");
}
// The 128 here is separate from kMaximumIdCharacters, which does the checking, so both must change
// together. Characters are counted as graphemes, not bytes.
inline BridgeError invalidRequestId() {
  return invalidArgument("id must be a non-empty string no longer than 128 characters.");
}
inline BridgeError invalidMethod() {
  return invalidArgument("method must be a non-empty string no longer than 64 characters.");
}
// A present `params` of null gets this too, while a missing one is taken as an empty object.
inline BridgeError paramsNotObject() {
  return invalidArgument("params must be a JSON object.");
}
inline BridgeError invalidJson() {
  return {kInvalidJson, "Request must be valid JSON."};
}
// One line can be answered with this more than once: arriving in small chunks, it is refused when
// the buffer passes 6291456 bytes, the buffer is emptied, and it is refused again if the rest
// passes the limit.
inline BridgeError requestTooLarge() {
  return {kRequestTooLarge, "The JSON request is too large."};
}

// Dispatcher.
inline BridgeError methodNotFound(const std::string& method) {
  // Echoes the request's text. A name from parseRequestLine has at most 64 graphemes, which can be
  // more than 64 bytes.
  return {kMethodNotFound, "Unknown BLE helper method: " + method};
}
inline BridgeError internalError() {
  return {kInternalError, "The BLE helper could not process the request."};
}
inline BridgeError shuttingDown() {
  return {kHelperShuttingDown, "The BLE helper is shutting down."};
}
inline BridgeError discoveryInProgress() {
  return {kDiscoveryInProgress, "Bluetooth discovery is already running."};
}

// Readiness.
inline BridgeError permissionNotDetermined() {
  return {kPermissionNotDetermined, "Bluetooth permission has not been requested."};
}
inline BridgeError permissionDenied() {
  return {kPermissionDenied, "Bluetooth permission is required to connect to a printer."};
}
inline BridgeError bluetoothDisabled() {
  return {kBluetoothDisabled, "Bluetooth is turned off."};
}
inline BridgeError bluetoothUnsupported() {
  return {kBluetoothUnsupported, "Bluetooth Low Energy is not supported on this computer."};
}

// Connection.
inline BridgeError connectionInProgress() {
  return {kConnectionInProgress, "A connection to this printer is already in progress."};
}
inline BridgeError beingDisconnected() {
  return {kDisconnectInProgress, "This printer is being disconnected."};
}
// Shares its code with beingDisconnected, so only the message tells the two apart; operator==
// compares both members and finds them different.
inline BridgeError alreadyBeingDisconnected() {
  return {kDisconnectInProgress, "This printer is already being disconnected."};
}
// The message must be valid UTF-8: JsonLineWriter logs and drops a record it cannot serialize, and
// the request would then get no answer.
inline BridgeError connectionFailed(std::string message) {
  return {kPrinterConnectionFailed, std::move(message)};
}
// Only a message, without a code: it has to go through a function that takes one, such as
// connectionFailed.
inline constexpr const char* kCouldNotConnect = "Could not connect to the printer.";
inline constexpr const char* kConnectTimedOut = "Timed out while connecting to the printer.";
inline constexpr const char* kNoServices = "No Bluetooth services were found on the printer.";
inline constexpr const char* kNoWritableCharacteristic =
    "No writable printer characteristic was found.";
inline constexpr const char* kDisconnectedWhileConnecting =
    "The printer disconnected while connecting.";
inline constexpr const char* kCancelledByDisconnecting =
    "Connection was cancelled by disconnecting.";

// Printing.
inline BridgeError notConnected() {
  return {kPrinterNotConnected, "Printer is not connected."};
}
// The code is the same whatever the message, so the cause of a failed write shows only in the
// text.
inline BridgeError writeFailed(std::string message) {
  return {kPrinterWriteFailed, std::move(message)};
}
inline constexpr const char* kInvalidWriteSize = "The printer reported an invalid BLE write size.";
// A job that asks for writes with response on a characteristic without them;
// refused before anything is queued.
inline constexpr const char* kNoWritesWithResponse =
    "This printer's characteristic does not take writes with response.";
inline constexpr const char* kDisconnectedBeforeAllSent =
    "The printer disconnected before all data was sent.";
// A refusal of the printer's data for which the stack gave no text.
inline constexpr const char* kWriteRefused = "The printer refused the data.";
inline constexpr const char* kWriteTimedOut = "Timed out while sending printer data.";
inline constexpr const char* kInterruptedByDisconnecting =
    "Printing was interrupted by disconnecting.";
inline constexpr const char* kLostBeforePrintingCompleted =
    "The Bluetooth connection was lost before printing completed.";
inline constexpr const char* kBluetoothUnavailableWhilePrinting =
    "Bluetooth became unavailable while printing.";

// Disconnection.
inline BridgeError disconnectTimedOut() {
  return {kPrinterDisconnectFailed, "Timed out while disconnecting from the printer."};
}
// Uses the code of disconnectTimedOut, so a caller that looks at the code alone cannot tell a
// timeout from another failure.
inline BridgeError disconnectFailed(std::string message) {
  return {kPrinterDisconnectFailed, std::move(message)};
}

}  // namespace morvik::errors
