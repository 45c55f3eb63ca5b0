#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// A 128-bit UUID: peripheral identifiers, and the value behind every
// Bluetooth UUID.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Parses the canonical 36-character form (8-4-4-4-12 hexadecimal digits,
  // either case). Nothing else parses: no braces, no missing hyphens, no
  // surrounding white space.
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical form in upper case.
  std::string toString() const;

  const Bytes& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

struct UuidHash {
  std::size_t operator()(const Uuid& uuid) const noexcept;
};

}  // namespace morvik
