// The decoding of bluetoothd's property dictionaries, interface maps and
// interface name lists, over D-Bus values built from the input: property
// names from the real interfaces and invented ones, values of the right
// type, of wrong types, nested containers, strings of arbitrary bytes and
// strings that look more or less like UUIDs.
// Promises checked:
// - nothing throws;
// - a known property of the type bluetoothd documents decodes to the value
//   sent, and a property of any other type is absent;
// - a UUID property is present exactly when its text is 4 or 8 hexadecimal
//   digits or a canonical UUID, and a decoded UUID's string form parses back
//   to it; UUID lists and service data keep exactly the entries that parse;
// - manufacturer and service data keep exactly the byte-array entries;
// - an interface map decodes each known interface as its own decoder does,
//   drops the others, and is empty exactly when no known interface is named;
// - a list of interface names keeps the known ones in their order.
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/bluez/dbus/property_decoding.h"
#include "central/bluetooth_uuid.h"
#include "fuzz_support.h"

namespace morvik::fuzz {
namespace {

using bluez::VariantMap;

// The input, read a byte or a run of bytes at a time; zeros once it runs out.
class Input {
 public:
  // Keeps only the pointer, so the bytes must outlive this object.
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }

  // The zeros after the end also stop the generator: its element counts are a byte modulo
  // something, so they become 0 and the loops and the recursion finish.
  std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

  std::uint16_t word() {
    // Read in a statement of its own because C++ does not fix the order in which the two operands
    // of | are evaluated. Bytes 0x12 and 0x34 give 0x1234.
    const auto high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }

  // Unlike `byte`, this does not pad with zeros: asked for 20 with 5 left, it returns 5
  // characters.
  std::string bytes(std::size_t count) {
    std::string text;
    while (count-- > 0 && !empty()) text.push_back(static_cast<char>(byte()));
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  // Never passes size_, because `byte` advances it only while input is left.
  std::size_t position_ = 0;
};

// The D-Bus types the generator builds.
enum class Kind {
  Bool,           // b
  Byte,           // y
  Int16,          // n
  UInt16,         // q
  Int32,          // i
  UInt32,         // u
  Int64,          // x
  Double,         // d
  String,         // s
  ObjectPath,     // o
  StringArray,    // as
  PathArray,      // ao
  ByteArray,      // ay
  ByteArrays,     // aay
  NamedValues,    // a{sv}
  CompanyValues,  // a{qv}
  Variants,       // av
  Pair,           // (si)
  Empty,          // a variant that holds nothing
};
// Right only while Empty is the last enumerator; it gives 19 now. Kinds are drawn as a byte modulo
// this, so a kind added after Empty would never be drawn.
constexpr int kKindCount = static_cast<int>(Kind::Empty) + 1;

// A value as built: its kind, what it holds, and the variant that carries it.
struct Built {
  Kind kind = Kind::Empty;
  std::string text;
  // Holds the Bool (0 or 1) and integer kinds, sign included; 64 bits are enough for a full UInt32
  // too. Doubles, byte arrays of arrays, variant lists and the number of a Pair are not recorded,
  // as no check looks them up.
  std::int64_t number = 0;
  std::vector<std::string> texts;
  std::vector<std::uint8_t> bytes;
  // Members of a{sv} (names) and a{qv} (companies), in insertion order; a
  // repeated key replaces the earlier member.
  std::vector<std::string> names;
  std::vector<std::uint16_t> companies;
  // Runs parallel to `names` or `companies`: the member at index i belongs to the key at index i,
  // so the two lists must grow together.
  std::vector<Built> members;
  sdbus::Variant variant;
};

// The kind the generator builds for a D-Bus type of the property tables.
Kind kindOf(std::string_view signature) {
  static const std::map<std::string_view, Kind> kinds{{"b", Kind::Bool},
                                                      {"n", Kind::Int16},
                                                      {"q", Kind::UInt16},
                                                      {"s", Kind::String},
                                                      {"o", Kind::ObjectPath},
                                                      {"as", Kind::StringArray},
                                                      {"a{sv}", Kind::NamedValues},
                                                      {"a{qv}", Kind::CompanyValues}};
  const auto found = kinds.find(signature);
  if (found == kinds.end()) {
    std::fprintf(stderr, "no kind for the D-Bus type %s\n", std::string(signature).c_str());
    std::abort();
  }
  return found->second;
}

// Every property the backend reads, from its tables, with the type bluetoothd
// sends it with, and a few that bluetoothd sends and the backend ignores.
const std::map<std::string, Kind>& knownProperties() {
  static const std::map<std::string, Kind> properties = [] {
    std::map<std::string, Kind> all{{"Alias", Kind::String},       {"Paired", Kind::Bool},
                                    {"Appearance", Kind::UInt16},  {"Class", Kind::UInt32},
                                    {"Includes", Kind::PathArray}, {"Value", Kind::ByteArray},
                                    {"Notifying", Kind::Bool},     {"Handle", Kind::UInt16}};
    for (const auto& row : bluez::describeProperties()) {
      all.insert_or_assign(row.name, kindOf(row.signature));
    }
    return all;
  }();
  return properties;
}

const std::vector<std::string>& interfaceNames() {
  // The first four are the interfaces `checkObject` expects to be decoded; the last two are
  // well-formed names it expects to be dropped.
  static const std::vector<std::string> names{
      bluez::kAdapterInterface,          bluez::kDeviceInterface,
      bluez::kGattServiceInterface,      bluez::kGattCharacteristicInterface,
      "org.freedesktop.DBus.Properties", "org.bluez.Battery1"};
  return names;
}

// D-Bus strings end at the first NUL; the generator never sends one.
std::string withoutNul(std::string text) {
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::string uuidLikeText(Input& input) {
  static const std::vector<std::string> samples{"180a", "49535343-FE7D-4AE5-8FA9-9FAFD205E455",
                                                "0000180a-0000-1000-8000-00805f9b34fb", "0000FFF0",
                                                "e7810a71-73ae-499d-8c15-faa9aef0c3f2"};
  static const std::string alphabet = "0123456789abcdefABCDEF-{}xg ";
  const auto mode = input.byte() % 3;
  // Drawn before the mode is looked at, so this byte is used up even when the text is then built
  // from single characters.
  std::string text = samples[input.byte() % samples.size()];
  if (mode == 0) return text;
  if (mode == 1) {
    // A sample with a few characters replaced, dropped or added.
    for (int edits = input.byte() % 3 + 1; edits > 0; --edits) {
      const auto at = text.empty() ? 0 : input.byte() % text.size();
      const char c = alphabet[input.byte() % alphabet.size()];
      switch (input.byte() % 3) {
        case 0:
          if (!text.empty()) text[at] = c;
          break;
        case 1:
          if (!text.empty()) text.erase(at, 1);
          break;
        default:
          // Inserts before the character at `at`: "-" at 3 turns "180a" into "180-a".
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
      }
    }
    return text;
  }
  // Characters from the alphabet, at a length chosen near the usual ones.
  static const std::size_t lengths[] = {4, 8, 36, 32, 38, 0, 3, 5};
  text.clear();
  for (auto length = lengths[input.byte() % 8]; length > 0; --length) {
    // If the input ends partway, the remaining characters are all "0", the first of the alphabet.
    text.push_back(alphabet[input.byte() % alphabet.size()]);
  }
  return text;
}

std::string textFrom(Input& input) {
  switch (input.byte() % 4) {
    case 0:
      return uuidLikeText(input);
    case 1: {
      const auto& known = knownProperties();
      auto entry = known.begin();
      std::advance(entry, input.byte() % known.size());
      // A property's name used as text, which makes valid text that is not a UUID.
      return entry->first;
    }
    default:
      // Up to 23 bytes of any value but NUL. They need not be UTF-8; `carry` reports the refusal
      // when D-Bus will not take them.
      return withoutNul(input.bytes(input.byte() % 24));
  }
}

// Declared ahead because `build` and `buildAny` call each other for nested values.
Built build(Input& input, Kind kind, int depth);

Built buildAny(Input& input, int depth) {
  return build(input, static_cast<Kind>(input.byte() % kKindCount), depth);
}

// Sets `built.variant` to `value`; false when D-Bus refuses the value (a
// string that is not UTF-8, an object path of the wrong form).
template <typename T>
bool carry(Built& built, const T& value) {
  // Only the library's own error counts as a refusal. Any other exception passes through and ends
  // in the handler of the entry point as a failure. When the constructor throws, the assignment
  // has not happened, but the caller has already filled other fields of `built` and must reset
  // them.
  try {
    built.variant = sdbus::Variant(value);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

std::string pathFrom(Input& input) {
  static const std::vector<std::string> samples{"/org/bluez/hci0",
                                                "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF",
                                                "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service0010",
                                                "/", "/org/bluez/hci0/dev_AA_BB/char0012"};
  // Three draws in four take a well-formed sample; the others take up to 15 raw bytes, which D-Bus
  // mostly refuses as a path.
  if (input.byte() % 4 != 0) return samples[input.byte() % samples.size()];
  return withoutNul(input.bytes(input.byte() % 16));
}

Built build(Input& input, Kind kind, int depth) {
  // Bounds the nesting: top-level values have depth 0, so containers appear at depths 0 to 3, and
  // one drawn at depth 4 becomes an Int32. The range test relies on ByteArrays, NamedValues,
  // CompanyValues and Variants being neighbours in Kind; a new kind that calls `build` for its
  // members has to go between them.
  if (depth > 3 && kind >= Kind::ByteArrays && kind <= Kind::Variants) kind = Kind::Int32;
  Built built;
  built.kind = kind;
  bool ok = true;
  switch (kind) {
    case Kind::Bool:
      built.number = input.byte() & 1;
      ok = carry(built, built.number != 0);
      break;
    case Kind::Byte:
      built.number = input.byte();
      ok = carry(built, static_cast<std::uint8_t>(built.number));
      break;
    case Kind::Int16:
      // The cast gives the value its sign before it is widened: word 0xFFFF is stored as -1, which
      // is also what the variant carries.
      built.number = static_cast<std::int16_t>(input.word());
      ok = carry(built, static_cast<std::int16_t>(built.number));
      break;
    case Kind::UInt16:
      built.number = input.word();
      ok = carry(built, static_cast<std::uint16_t>(built.number));
      break;
    case Kind::Int32:
      built.number = input.word();
      // The high word comes first, and the cast restores the sign: 0xFFFF then 0xFFFE is stored as
      // -2.
      built.number = static_cast<std::int32_t>(built.number << 16 | input.word());
      ok = carry(built, static_cast<std::int32_t>(built.number));
      break;
    case Kind::UInt32:
      built.number = input.word();
      // No cast here, so the same words 0xFFFF and 0xFFFE stay 4294967294.
      built.number = built.number << 16 | input.word();
      ok = carry(built, static_cast<std::uint32_t>(built.number));
      break;
    case Kind::Int64:
      built.number = input.word();
      // The two words lie 32 bits apart, so 1 and 2 give 4294967298, which no 32-bit type can
      // hold.
      built.number = built.number << 32 | input.word();
      ok = carry(built, built.number);
      break;
    case Kind::Double:
      ok = carry(built, static_cast<double>(input.word()) / 7.0);
      break;
    case Kind::String:
      built.text = textFrom(input);
      ok = carry(built, built.text);
      break;
    case Kind::ObjectPath:
      built.text = pathFrom(input);
      ok = carry(built, sdbus::ObjectPath(built.text));
      break;
    case Kind::StringArray:
      // A single text D-Bus refuses makes it refuse the whole array, and the property then becomes
      // an empty variant.
      for (int count = input.byte() % 6; count > 0; --count) built.texts.push_back(textFrom(input));
      ok = carry(built, built.texts);
      break;
    case Kind::PathArray: {
      std::vector<sdbus::ObjectPath> paths;
      for (int count = input.byte() % 4; count > 0; --count) paths.emplace_back(pathFrom(input));
      ok = carry(built, paths);
      break;
    }
    case Kind::ByteArray: {
      // Raw bytes without `withoutNul`: a NUL is ordinary data in a byte array.
      const std::string raw = input.bytes(input.byte() % 32);
      built.bytes.assign(raw.begin(), raw.end());
      ok = carry(built, built.bytes);
      break;
    }
    case Kind::ByteArrays: {
      std::vector<std::vector<std::uint8_t>> arrays;
      for (int count = input.byte() % 4; count > 0; --count) {
        const std::string raw = input.bytes(input.byte() % 8);
        arrays.emplace_back(raw.begin(), raw.end());
      }
      ok = carry(built, arrays);
      break;
    }
    case Kind::NamedValues: {
      std::map<std::string, sdbus::Variant> values;
      for (int count = input.byte() % 5; count > 0; --count) {
        auto name = textFrom(input);
        // Service data is mostly byte arrays; the rest test the filter.
        auto member = input.byte() % 2 ? build(input, Kind::ByteArray, depth + 1)
                                       : buildAny(input, depth + 1);
        // A member is Empty when that kind was drawn or when D-Bus refused its value. Skipping it
        // before anything is stored keeps the map, `names` and `members` in step.
        if (member.kind == Kind::Empty) continue;
        // The map takes its copies first; the two lines below then move the name and the member
        // away.
        values.insert_or_assign(name, member.variant);
        built.names.push_back(std::move(name));
        built.members.push_back(std::move(member));
      }
      ok = carry(built, values);
      break;
    }
    case Kind::CompanyValues: {
      std::map<std::uint16_t, sdbus::Variant> values;
      for (int count = input.byte() % 5; count > 0; --count) {
        // Only four keys are possible, 0x4c, 0x14c, 0x24c and 0x34c, so that repeated companies
        // are common; a byte of 5 gives 0x14c.
        const auto company = static_cast<std::uint16_t>(input.byte() % 4 * 0x100 + 0x4c);
        auto member = input.byte() % 2 ? build(input, Kind::ByteArray, depth + 1)
                                       : buildAny(input, depth + 1);
        if (member.kind == Kind::Empty) continue;
        values.insert_or_assign(company, member.variant);
        built.companies.push_back(company);
        built.members.push_back(std::move(member));
      }
      ok = carry(built, values);
      break;
    }
    case Kind::Variants: {
      std::vector<sdbus::Variant> values;
      for (int count = input.byte() % 4; count > 0; --count) {
        auto member = buildAny(input, depth + 1);
        // Empty members are dropped here too, though no record of the list is needed.
        if (member.kind != Kind::Empty) values.push_back(member.variant);
      }
      ok = carry(built, values);
      break;
    }
    case Kind::Pair:
      built.text = textFrom(input);
      ok = carry(built, sdbus::Struct<std::string, std::int32_t>(built.text, input.byte()));
      break;
    case Kind::Empty:
      break;
  }
  // A value D-Bus refused is sent as an empty variant.
  if (!ok) {
    // Clears what was filled in before the refusal, so the record does not claim a value that the
    // variant lacks.
    built = Built{};
    built.kind = Kind::Empty;
  }
  return built;
}

// A property dictionary and, beside it, what each name was last given.
struct BuiltProperties {
  VariantMap variants;
  // Has the same keys as `variants`: the decoders are given one map and the expectations are
  // worked out from the other.
  std::map<std::string, Built> values;
};

BuiltProperties buildProperties(Input& input) {
  BuiltProperties properties;
  const auto& known = knownProperties();
  for (int count = input.byte() % 10; count > 0; --count) {
    std::string name;
    std::optional<Kind> documented;
    // Three names in four are known ones, and only those have a documented kind to build.
    if (input.byte() % 4 != 0) {
      auto entry = known.begin();
      std::advance(entry, input.byte() % known.size());
      name = entry->first;
      documented = entry->second;
    } else {
      name = textFrom(input);
    }
    // One byte decides both things. For "RSSI", an odd choice such as 7 builds the documented
    // Int16, while 6 builds kind 6 / 2 = 3, a UInt16, which the decoder must treat as absent. An
    // invented name always takes the second way.
    const auto choice = input.byte();
    Built value = documented && choice % 2
                      ? build(input, *documented, 0)
                      : build(input, static_cast<Kind>(choice / 2 % kKindCount), 0);
    // Empty variants are stored here, unlike inside containers, so the decoders also meet
    // properties that hold nothing. A repeated name replaces the earlier value in both maps. The
    // variant is copied before the line below moves `value`.
    properties.variants.insert_or_assign(name, value.variant);
    properties.values.insert_or_assign(name, std::move(value));
  }
  return properties;
}

// What a property of kind `kind` named `name` decodes to: the value when it
// was given with that kind, else nothing.
const Built* given(const BuiltProperties& properties, const char* name, Kind kind) {
  // The pointer returned leads into `properties.values` and is good only while that map stays
  // unchanged.
  const auto found = properties.values.find(name);
  if (found == properties.values.end() || found->second.kind != kind) return nullptr;
  return &found->second;
}

std::optional<std::string> expectedText(const BuiltProperties& properties, const char* name) {
  // Only a String counts. Text D-Bus refused was recorded as Empty, so it is expected to be
  // absent.
  if (const auto* value = given(properties, name, Kind::String)) return value->text;
  return std::nullopt;
}

std::optional<std::string> expectedPath(const BuiltProperties& properties, const char* name) {
  // A path sent as a plain string has kind String and so is expected to be absent, even if its
  // text is a valid path.
  if (const auto* value = given(properties, name, Kind::ObjectPath)) return value->text;
  return std::nullopt;
}

std::optional<bool> expectedBool(const BuiltProperties& properties, const char* name) {
  // Keeps false apart from absent: a Bool of 0 gives an optional that holds false.
  if (const auto* value = given(properties, name, Kind::Bool)) return value->number != 0;
  return std::nullopt;
}

std::optional<std::vector<std::string>> expectedTexts(const BuiltProperties& properties,
                                                      const char* name) {
  // An empty array gives a present but empty list, which differs from a property that is absent or
  // of another type.
  if (const auto* value = given(properties, name, Kind::StringArray)) return value->texts;
  return std::nullopt;
}

// The UUID `text` names, when it has one of the accepted forms.
std::optional<BluetoothUuid> expectedUuid(std::string_view text) {
  // The accepted forms are worked out apart from the parser, so that the check below can catch it
  // taking too much or too little. Four letters such as "xg{}" have a right length but fail the
  // hexadecimal test.
  const bool accepted =
      ((text.size() == 4 || text.size() == 8) && isHexText(text)) || isCanonicalUuidText(text);
  const auto uuid = BluetoothUuid::parse(text);
  check(uuid.has_value() == accepted, "a UUID text parses exactly when it has an accepted form");
  if (uuid) {
    // Compares UUIDs rather than texts, so the string form may spell the UUID differently from the
    // input.
    check(BluetoothUuid::parse(uuid->toString()) == uuid, "a UUID's string form parses back");
  }
  return uuid;
}

std::optional<BluetoothUuid> expectedUuidProperty(const BuiltProperties& properties,
                                                  const char* name) {
  // Text that is not a UUID gives nothing, the same as a property of the wrong type.
  if (const auto* value = given(properties, name, Kind::String)) return expectedUuid(value->text);
  return std::nullopt;
}

// Members of a{sv} or a{qv} as D-Bus sends them: one per key, the last given.
template <typename Key>
std::map<Key, const Built*> lastMembers(const std::vector<Key>& keys,
                                        const std::vector<Built>& members) {
  std::map<Key, const Built*> last;
  // Later members overwrite earlier ones, as `insert_or_assign` did when the variant was built.
  // Keys a, b, a leave the third member under a. The pointers lead into `members`, which must
  // outlive the result.
  for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = &members[i];
  return last;
}

void checkAdapter(const BuiltProperties& properties, const bluez::AdapterProperties& adapter) {
  // Comparing optionals checks both directions at once: a value that was sent must arrive
  // unchanged, and one that was not sent must be absent.
  check(adapter.address == expectedText(properties, "Address"), "Adapter1 Address");
  check(adapter.addressType == expectedText(properties, "AddressType"), "Adapter1 AddressType");
  check(adapter.name == expectedText(properties, "Name"), "Adapter1 Name");
  check(adapter.powered == expectedBool(properties, "Powered"), "Adapter1 Powered");
  check(adapter.discovering == expectedBool(properties, "Discovering"), "Adapter1 Discovering");
  check(adapter.roles == expectedTexts(properties, "Roles"), "Adapter1 Roles");
  check(adapter.powerState == expectedText(properties, "PowerState"), "Adapter1 PowerState");
}

void checkDevice(const BuiltProperties& properties, const bluez::DeviceProperties& device) {
  check(device.address == expectedText(properties, "Address"), "Device1 Address");
  check(device.addressType == expectedText(properties, "AddressType"), "Device1 AddressType");
  // Alias is among the generated names, so a dictionary with Alias but no Name expects no name
  // here.
  check(device.name == expectedText(properties, "Name"), "Device1 Name (never Alias)");
  check(device.connected == expectedBool(properties, "Connected"), "Device1 Connected");
  check(device.servicesResolved == expectedBool(properties, "ServicesResolved"),
        "Device1 ServicesResolved");
  check(device.adapter == expectedPath(properties, "Adapter"), "Device1 Adapter");

  const auto* rssi = given(properties, "RSSI", Kind::Int16);
  // Narrowing back to 16 bits loses nothing, because `given` returns only records of kind Int16,
  // whose number came from a 16-bit value.
  check(device.rssi == (rssi ? std::optional<std::int16_t>(rssi->number) : std::nullopt),
        "Device1 RSSI");
  const auto* txPower = given(properties, "TxPower", Kind::Int16);
  check(device.txPower == (txPower ? std::optional<std::int16_t>(txPower->number) : std::nullopt),
        "Device1 TxPower");

  // The outer optional separates a missing UUIDs property from a list in which no entry parses:
  // the first expects nothing, the second an empty vector.
  std::optional<std::vector<BluetoothUuid>> uuids;
  if (const auto* value = given(properties, "UUIDs", Kind::StringArray)) {
    uuids.emplace();
    for (const auto& text : value->texts) {
      // Entries that parse keep their order and their repeats; the others leave no gap.
      if (auto uuid = expectedUuid(text)) uuids->push_back(*uuid);
    }
  }
  check(device.uuids == uuids, "Device1 UUIDs keeps exactly the entries that parse");

  std::optional<ServiceDataMap> serviceData;
  if (const auto* value = given(properties, "ServiceData", Kind::NamedValues)) {
    serviceData.emplace();
    for (const auto& [text, member] : lastMembers(value->names, value->members)) {
      // Parsed before the member's kind is looked at, so the UUID checks also run on keys whose
      // members are then dropped.
      const auto uuid = expectedUuid(text);
      // Two different texts can name one UUID, for example in upper and lower case. The texts come
      // in sorted order, so the last of them that holds bytes stays.
      if (uuid && member->kind == Kind::ByteArray) (*serviceData)[*uuid] = member->bytes;
    }
  }
  check(device.serviceData == serviceData, "Device1 ServiceData keeps UUID keys with bytes");

  std::optional<bluez::ManufacturerDataMap> manufacturerData;
  if (const auto* value = given(properties, "ManufacturerData", Kind::CompanyValues)) {
    manufacturerData.emplace();
    for (const auto& [company, member] : lastMembers(value->companies, value->members)) {
      // Only the last member for a company counts. Bytes followed by an Int16 for the same company
      // leave that company out, because the Int16 had already replaced the bytes in the variant.
      if (member->kind == Kind::ByteArray) (*manufacturerData)[company] = member->bytes;
    }
  }
  check(device.manufacturerData == manufacturerData, "Device1 ManufacturerData keeps bytes");
}

void checkService(const BuiltProperties& properties, const bluez::GattServiceProperties& service) {
  // A UUID property must be both a String and a text that parses; failing either, the field is
  // expected to be absent.
  check(service.uuid == expectedUuidProperty(properties, "UUID"), "GattService1 UUID");
  check(service.primary == expectedBool(properties, "Primary"), "GattService1 Primary");
  check(service.device == expectedPath(properties, "Device"), "GattService1 Device");
}

void checkCharacteristic(const BuiltProperties& properties,
                         const bluez::GattCharacteristicProperties& characteristic) {
  check(characteristic.uuid == expectedUuidProperty(properties, "UUID"),
        "GattCharacteristic1 UUID");
  check(characteristic.service == expectedPath(properties, "Service"),
        "GattCharacteristic1 Service");
  // Flags are compared as plain texts, so unknown ones must come through unchanged and in order.
  check(characteristic.flags == expectedTexts(properties, "Flags"), "GattCharacteristic1 Flags");
  const auto* mtu = given(properties, "MTU", Kind::UInt16);
  check(characteristic.mtu == (mtu ? std::optional<std::uint16_t>(mtu->number) : std::nullopt),
        "GattCharacteristic1 MTU");
}

void checkDecoders(const BuiltProperties& properties) {
  // All four decoders get the same dictionary, so each also meets the other interfaces' properties
  // and has to ignore them.
  checkAdapter(properties, bluez::decodeAdapterProperties(properties.variants));
  checkDevice(properties, bluez::decodeDeviceProperties(properties.variants));
  checkService(properties, bluez::decodeGattServiceProperties(properties.variants));
  checkCharacteristic(properties, bluez::decodeGattCharacteristicProperties(properties.variants));
}

// The dictionary decoded into each interface's field alone.
void checkDecodeInto(const VariantMap& variants) {
  for (const auto interface :
       {bluez::BluezInterface::Adapter, bluez::BluezInterface::Device,
        bluez::BluezInterface::GattService, bluez::BluezInterface::GattCharacteristic}) {
    // A fresh object for each interface, so a field set in an earlier round cannot hide one set
    // wrongly in this one.
    bluez::ObjectInterfaces decoded;
    bluez::decodeInterfaceInto(interface, variants, decoded);
    bluez::ObjectInterfaces expected;
    switch (interface) {
      case bluez::BluezInterface::Adapter:
        expected.adapter = bluez::decodeAdapterProperties(variants);
        break;
      case bluez::BluezInterface::Device:
        expected.device = bluez::decodeDeviceProperties(variants);
        break;
      case bluez::BluezInterface::GattService:
        expected.service = bluez::decodeGattServiceProperties(variants);
        break;
      case bluez::BluezInterface::GattCharacteristic:
        expected.characteristic = bluez::decodeGattCharacteristicProperties(variants);
        break;
    }
    // The whole objects are compared, so a field of another interface being touched fails as well.
    // The values themselves are held against the input in `checkDecoders`; here the interface's
    // own decoder serves as the reference.
    check(decoded == expected, "decodeInterfaceInto sets that interface's field alone");
    check(bluez::interfaceFromName(bluez::interfaceName(interface)) == interface,
          "an interface's name names it");
  }
}

// An object's interfaces (a{sa{sv}}) and the list of names a removal signal
// would carry.
void checkObject(Input& input) {
  bluez::InterfaceMap interfaces;
  // Unlike the map, this list keeps the order drawn and the repeats. Device, Adapter, Device gives
  // two map entries but three names, and all three must come back from `decodeInterfaceNames`.
  std::vector<std::string> names;
  for (int count = input.byte() % 5; count > 0; --count) {
    const auto& catalogue = interfaceNames();
    std::string name = input.byte() % 4 != 0 ? catalogue[input.byte() % catalogue.size()]
                                             : withoutNul(input.bytes(input.byte() % 32));
    // Only the variants are kept, because the expectation below comes from the single decoders and
    // not from the built values. The map copies the name before the next line moves it.
    interfaces.insert_or_assign(name, buildProperties(input).variants);
    names.push_back(std::move(name));
  }

  const auto decoded = bluez::decodeObjectInterfaces(interfaces);
  bluez::ObjectInterfaces expected;
  // Goes over the map rather than `names`, so a repeated interface is expected with its last
  // dictionary only. A name that matches no branch adds nothing.
  for (const auto& [name, properties] : interfaces) {
    if (name == bluez::kAdapterInterface) {
      expected.adapter = bluez::decodeAdapterProperties(properties);
    } else if (name == bluez::kDeviceInterface) {
      expected.device = bluez::decodeDeviceProperties(properties);
    } else if (name == bluez::kGattServiceInterface) {
      expected.service = bluez::decodeGattServiceProperties(properties);
    } else if (name == bluez::kGattCharacteristicInterface) {
      expected.characteristic = bluez::decodeGattCharacteristicProperties(properties);
    }
  }
  check(decoded == expected, "an object decodes its known interfaces and drops the rest");
  check(bluez::isEmpty(decoded) == (expected == bluez::ObjectInterfaces{}),
        "an object is empty exactly when it has no known interface");

  std::vector<bluez::BluezInterface> known;
  for (const auto& name : names) {
    // Names are looked up one at a time, which ties the decoding of a whole list to the lookup of
    // a single name.
    if (const auto interface = bluez::interfaceFromName(name)) known.push_back(*interface);
  }
  check(bluez::decodeInterfaceNames(names) == known, "interface names keep the known ones");
}

void run(const std::uint8_t* data, std::size_t size) {
  // One Input feeds both the dictionary and the object, so what `checkObject` gets depends on how
  // much `buildProperties` has used. Changing the order or number of reads gives saved inputs a
  // different meaning.
  Input input(data, size);
  const auto properties = buildProperties(input);
  checkDecoders(properties);
  checkDecodeInto(properties.variants);
  checkObject(input);
}

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    // Values D-Bus refuses are caught in `carry`, so a standard exception that gets this far
    // breaks the promise that nothing throws and is reported with its message.
    morvik::fuzz::run(data, size);
  } catch (const std::exception& error) {
    morvik::fuzz::fail(error.what());
  }
  // libFuzzer takes 0 to mean that the input was run and may be kept in the corpus.
  return 0;
}
