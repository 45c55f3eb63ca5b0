#pragma once

#include <string>
#include <string_view>

#include "backends/bluez/dbus/bluez_types.h"
#include "central/bluetooth_central.h"
#include "protocol/unicode_text.h"

namespace morvik::bluez {

// The printer's object that a failed call was made on.
enum class CalledObject { Device, Characteristic };

// An error that only says the called object is not on the bus (any more):
// libdbus in bluetoothd answers so for a path it has unregistered, as when
// bluetoothd dropped the printer's device or its GATT objects.
inline bool isObjectGone(const BluezError& error) {
  return error.name == error_name::kUnknownObject || error.name == error_name::kUnknownMethod;
}

// What a failed call on the printer's object tells an application. A gone
// object is said as what happened to the printer; any other error as
// "<error name>: <message>", so that the name stays for anyone who maps it
// ("org.bluez.Error.Failed: le-connection-abort-by-local"), without white
// space at the ends of the message.
inline PlatformError platformError(const BluezError& error, CalledObject called) {
  if (isObjectGone(error)) {
    switch (called) {
      case CalledObject::Device:
        return PlatformError{"bluetoothd removed the printer's device object."};
      case CalledObject::Characteristic:
        return PlatformError{"The printer no longer offers the service being printed to."};
    }
  }
  // bluetoothd's bus library ends some messages in a line feed.
  const std::string_view message = text::trimWhitespace(error.message);
  if (message.empty()) return PlatformError{error.name};
  return PlatformError{error.name + ": " + std::string(message)};
}

inline bool isAccessDenied(const BluezError& error) {
  return error.name == error_name::kAccessDenied;
}

}  // namespace morvik::bluez
