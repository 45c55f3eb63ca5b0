#include "protocol/json_serializer.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "protocol/unicode_text.h"

namespace morvik {
namespace {

bool appendString(std::string& out, boost::json::string_view text) {
  if (!text::isValidUtf8(std::string_view(text.data(), text.size()))) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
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
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0x0F]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

template <typename Number>
void appendNumber(std::string& out, Number number) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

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
      if (!std::isfinite(number)) return false;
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
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendString(out, member.key())) return false;
        out.push_back(':');
        if (!appendValue(out, member.value())) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> serializeCompact(const boost::json::value& value) {
  std::string out;
  if (!appendValue(out, value)) return std::nullopt;
  return out;
}

}  // namespace morvik
