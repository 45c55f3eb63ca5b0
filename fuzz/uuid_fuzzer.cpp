// Peripheral identifiers and Bluetooth UUIDs over arbitrary text and bytes.
// Promises checked:
// - a canonical UUID parses exactly when the text is 8-4-4-4-12 hexadecimal
//   digits, and its canonical form is that text in upper case;
// - a Bluetooth UUID parses exactly when the text is 4 or 8 hexadecimal
//   digits or a canonical UUID; its string form parses back to the same
//   value and is its own string form; it is the text in upper case whenever
//   the text is already the shortest form of its value;
// - any 16 bytes make a UUID whose canonical form parses back to them.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "central/bluetooth_uuid.h"
#include "central/uuid.h"
#include "fuzz_support.h"

namespace morvik::fuzz {
namespace {

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

void checkIdentifier(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  check(uuid.has_value() == isCanonicalUuidText(text), "only the canonical form parses");
  if (!uuid) return;
  check(uuid->toString() == upper(text), "the canonical form is the text in upper case");
}

void checkBluetoothUuid(std::string_view text) {
  const auto uuid = BluetoothUuid::parse(text);
  const bool isShort = (text.size() == 4 || text.size() == 8) && isHexText(text);
  check(uuid.has_value() == (isShort || isCanonicalUuidText(text)),
        "only 4 or 8 digits or the canonical form parse");
  if (!uuid) return;
  const std::string form = uuid->toString();
  const auto again = BluetoothUuid::parse(form);
  check(again == uuid, "the string form parses back to the same value");
  check(again->toString() == form, "the string form is stable");
  check(form.size() <= text.size() || text.size() == 4, "the string form is never longer");
  if (text.size() == 4) check(form == upper(text), "four digits stay four digits");
  if (form.size() == text.size()) check(form == upper(text), "a shortest form stays as it is");
  if (isCanonicalUuidText(text)) {
    check(uuid->value() == *Uuid::parse(text), "a canonical Bluetooth UUID is its 128-bit value");
  }
}

void checkBytes(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return;
  Uuid::Bytes bytes;
  std::memcpy(bytes.data(), data, bytes.size());
  const Uuid uuid(bytes);
  const std::string text = uuid.toString();
  check(isCanonicalUuidText(text) && text == upper(text),
        "a UUID is written in canonical upper case");
  check(Uuid::parse(text) == uuid, "a written UUID parses back to its bytes");
  const BluetoothUuid bluetooth(uuid);
  check(BluetoothUuid::parse(bluetooth.toString()) == bluetooth,
        "a written Bluetooth UUID parses back to its value");
}

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  morvik::fuzz::checkIdentifier(text);
  morvik::fuzz::checkBluetoothUuid(text);
  morvik::fuzz::checkBytes(data, size);
  return 0;
}
