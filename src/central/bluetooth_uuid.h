#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "central/uuid.h"

namespace morvik {

// A GATT service or characteristic identifier. 16- and 32-bit forms stand for
// their 128-bit values on the Bluetooth Base UUID, so equality and hashing
// compare the 128-bit values: FFE0 equals 0000FFE0-0000-1000-8000-00805F9B34FB.
class BluetoothUuid {
 public:
  constexpr BluetoothUuid() = default;
  constexpr explicit BluetoothUuid(const Uuid& value) : value_(value) {}

  static BluetoothUuid from16(std::uint16_t shortValue);
  static BluetoothUuid from32(std::uint32_t shortValue);

  // Accepts exactly 4 or 8 hexadecimal digits (either case) or a canonical
  // 36-character UUID.
  static std::optional<BluetoothUuid> parse(std::string_view text);

  // Upper case: four digits for a 16-bit UUID on the Base UUID, eight for a
  // 32-bit one, otherwise the 36-character form, whatever form it came in.
  std::string toString() const;

  const Uuid& value() const { return value_; }

  auto operator<=>(const BluetoothUuid&) const = default;

 private:
  Uuid value_;
};

struct BluetoothUuidHash {
  std::size_t operator()(const BluetoothUuid& uuid) const noexcept {
    return UuidHash{}(uuid.value());
  }
};

}  // namespace morvik
