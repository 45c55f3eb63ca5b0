/*
 * Turns Boost.JSON values into compact text by recursive descent, appending to one string owned by
 * the caller. Arrays and objects recurse through appendValue, and keys take the same path as
 * string values. A non-finite number or ill-formed UTF-8 makes the result false, which travels
 * straight up and leaves partial text behind, so the caller must discard the output.
 * JsonLineWriter::response relies on the appending form to build a record piece by piece, while
 * serializeCompact starts afresh and returns nullopt on failure.
 */
#include "protocol/json_serializer.h"

#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "protocol/unicode_text.h"

namespace morvik {
namespace {

// The characters a string cannot hold as they are: the quotation mark, the
// reverse solidus, the solidus (always written as an escape) and the controls.
constexpr std::array<bool, 256> makeEscapeTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = table['/'] = true;
  return table;
}

constexpr auto kNeedsEscape = makeEscapeTable();

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '/':
      out += "\\/";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escape, sizeof escape);
    }
  }
}

// Appends the quoted string, copying the runs between escapes in bulk. Only
// a string with a byte outside ASCII needs the UTF-8 check; the caller drops
// the whole output when it fails.
bool appendString(std::string& out, boost::json::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  // Collects the bits of all bytes; its top bit ends up set exactly when some byte is outside
  // ASCII.
  unsigned char seen = 0;
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    seen |= c;
    if (kNeedsEscape[c]) {
      // The pending run goes out before the escape to keep the order: for a/b that is "a", then
      // the escaped solidus, and a new run starts at "b".
      out.append(run, p);
      appendEscape(out, c);
      run = p + 1;
    }
  }
  out.append(run, end);
  out.push_back('"');
  return (seen & 0x80) == 0 || text::isValidUtf8(std::string_view(text.data(), text.size()));
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
  // The longest results are 20 characters for a 64-bit integer and 24 for a shortest-form double,
  // so the conversion cannot run out of room and its error is not examined.
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

bool appendObject(std::string& out, const boost::json::object& object);

bool appendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      appendNumber(out, value.get_int64());
      return true;
    case boost::json::kind::uint64:
      appendNumber(out, value.get_uint64());
      return true;
    case boost::json::kind::double_: {
      const double number = value.get_double();
      // JSON has no spelling for infinity or NaN.
      if (!std::isfinite(number)) return false;
      // The bound is 2^53, well inside the int64 range, so the cast is exact. Whole doubles are
      // written as integers: 100000.0 gives 100000 rather than 1e+05, and -0.0 gives 0.
      if (number == std::trunc(number) && std::fabs(number) < 9007199254740992.0) {
        appendNumber(out, static_cast<std::int64_t>(number));
      } else {
        appendNumber(out, number);
      }
      return true;
    }
    case boost::json::kind::string:
      return appendString(out, value.get_string());
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case boost::json::kind::object:
      return appendObject(out, value.get_object());
  }
  return false;
}

bool appendObject(std::string& out, const boost::json::object& object) {
  out.push_back('{');
  bool first = true;
  for (const auto& member : object) {
    if (!first) out.push_back(',');
    first = false;
    if (!appendString(out, member.key())) return false;
    out.push_back(':');
    if (!appendValue(out, member.value())) return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace

bool appendCompact(std::string& out, const boost::json::object& object) {
  return appendObject(out, object);
}

bool appendCompactString(std::string& out, std::string_view text) {
  return appendString(out, boost::json::string_view(text.data(), text.size()));
}

std::optional<std::string> serializeCompact(const boost::json::value& value) {
  std::string out;
  out.reserve(256);
  if (!appendValue(out, value)) return std::nullopt;
  return out;
}

}  // namespace morvik
