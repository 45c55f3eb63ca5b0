/*
 * Converts between short Bluetooth UUIDs, their text and the full 128-bit value. Short numbers and
 * short text both pass through from32, which overlays them on a copy of the base UUID, so equal
 * identifiers end as equal bytes. Printing reverses this when the last twelve bytes match the
 * base.
 */
#include "central/bluetooth_uuid.h"

#include <algorithm>
#include <cstdio>

namespace morvik {
namespace {

// 00000000-0000-1000-8000-00805F9B34FB; a short UUID fills the first 4 bytes.
constexpr Uuid::Bytes kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

bool isHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

BluetoothUuid BluetoothUuid::from16(std::uint16_t shortValue) {
  return from32(shortValue);
}

BluetoothUuid BluetoothUuid::from32(std::uint32_t shortValue) {
  Uuid::Bytes bytes = kBaseUuid;
  bytes[0] = static_cast<std::uint8_t>(shortValue >> 24);
  bytes[1] = static_cast<std::uint8_t>(shortValue >> 16);
  bytes[2] = static_cast<std::uint8_t>(shortValue >> 8);
  bytes[3] = static_cast<std::uint8_t>(shortValue);
  return BluetoothUuid(Uuid(bytes));
}

std::optional<BluetoothUuid> BluetoothUuid::parse(std::string_view text) {
  // The digit test must come first: std::stoul alone would accept a sign, leading white space or a
  // 0x prefix, and would throw on text without digits.
  if ((text.size() == 4 || text.size() == 8) && isHexDigits(text)) {
    return from32(static_cast<std::uint32_t>(std::stoul(std::string(text), nullptr, 16)));
  }
  if (auto uuid = Uuid::parse(text)) return BluetoothUuid(*uuid);
  return std::nullopt;
}

std::string BluetoothUuid::toString() const {
  const auto& bytes = value_.bytes();
  if (!std::equal(bytes.begin() + 4, bytes.end(), kBaseUuid.begin() + 4)) return value_.toString();
  char text[9];
  // 0000FFE0 prints as FFE0, while 00010000 has a non-zero second byte and keeps all eight digits.
  if (bytes[0] == 0 && bytes[1] == 0) {
    std::snprintf(text, sizeof text, "%02X%02X", bytes[2], bytes[3]);
  } else {
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  return text;
}

}  // namespace morvik
