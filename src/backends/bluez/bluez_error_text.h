#pragma once

#include <string>

#include "backends/bluez/dbus/bluez_types.h"
#include "central/bluetooth_central.h"

namespace morvik::bluez {

// A D-Bus error as the bridge passes it on: "<error name>: <message>", so
// that the name stays for anyone who maps it ("org.bluez.Error.Failed:
// le-connection-abort-by-local").
inline PlatformError platformError(const BluezError& error) {
  if (error.message.empty()) return PlatformError{error.name};
  return PlatformError{error.name + ": " + error.message};
}

inline bool isAccessDenied(const BluezError& error) {
  return error.name == error_name::kAccessDenied;
}

}  // namespace morvik::bluez
