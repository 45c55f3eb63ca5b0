/*
 * Folds flag strings into one bit mask by exact, case-sensitive comparison with a fixed table; an
 * empty list gives 0.
 */
#include "backends/bluez/characteristic_flags.h"

#include <string_view>
#include <utility>

namespace morvik::bluez {

std::uint32_t characteristicProperties(const std::vector<std::string>& flags) {
  static constexpr std::pair<std::string_view, std::uint32_t> kBits[] = {
      {"broadcast", 0x01},
      {"read", 0x02},
      {"write-without-response", 0x04},
      {"write", 0x08},
      {"notify", 0x10},
      {"indicate", 0x20},
      {"authenticated-signed-writes", 0x40},
      {"extended-properties", 0x80},
  };
  std::uint32_t properties = 0;
  for (const auto& flag : flags) {
    for (const auto& [name, bit] : kBits) {
      // OR makes order and duplicates irrelevant: "read" and "notify" give 0x02 | 0x10 = 0x12.
      if (flag == name) properties |= bit;
    }
  }
  return properties;
}

}  // namespace morvik::bluez
