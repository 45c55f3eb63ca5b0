#pragma once

// Error names bluetoothd answers with that the backend does not tell apart
// from any other failure: the tests still make bluetoothd answer with them.
namespace morvik::bluez::error_name {
inline constexpr const char* kNotReady = "org.bluez.Error.NotReady";
}  // namespace morvik::bluez::error_name
