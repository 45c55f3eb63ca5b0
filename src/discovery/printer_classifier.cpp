// The printer classifier: decides from the evidence of one peripheral whether
// it is reported, under which priority and for which reason.
#include "discovery/printer_classifier.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>

#include "discovery/known_uuids.h"
#include "protocol/unicode_text.h"

namespace morvik {

namespace {

// A listed word matches only as a whole word of the upper-cased name: bounded
// by the ends of the name or by a character other than A-Z and 0-9.
constexpr const char* kNonPrinterNameSource =
    R"((^|[^A-Z0-9])(?:WHOOP|TWS|AIRPODS?|BEATS|BOSE|JBL|HEADPHONES?|HEADSETS?|EARBUDS?|EARPHONES?|SPEAKERS?|SOUNDBAR|MACBOOK|IMAC|MAC MINI|MAC PRO|IPHONES?|IPADS?|APPLE WATCH|GALAXY WATCH|WATCH|FITBIT|GARMIN|OURA|AMAZFIT|MI BAND|KEYBOARDS?|MOUSE|TRACKPAD|GAMEPADS?|CONTROLLERS?|SMART TV|TELEVISION|CHROMECAST|ROKU|OBD(?:II|2)?|BEACON|HEART RATE|FITNESS|SCALES?|SENSORS?|PHONES?|TABLETS?|LAPTOPS?|CAMERAS?|DISPLAYS?|SCANNERS?|THERMOMETERS?|PEN|MONITORS?)([^A-Z0-9]|$))";
constexpr const char* kPrinterNameSource =
    R"((^|[^A-Z0-9])(?:PRINTER(?:\d+)?|(?:BLUETOOTH|BLE|MINI|POS)PRINTER|THERMAL|RECEIPT|ESC[ /-]?POS|(?:XPRINTER|GOOJPRT|GPRINTER|HPRT|BIXOLON|MUNBYN|PHOMEMO|PERIPAGE|ZJIANG|SEWOO|RONGTA|INNERPRINTER)(?:\d+)?)([^A-Z0-9]|$))";
// Anchored: a model name must make up the whole name.
constexpr const char* kPrinterModelSource =
    R"(^(?:POS[-_ ]?\d{2,}[A-Z0-9_-]*|RPP[-_ ]?\d+[A-Z0-9_-]*|(?:MTP|MPT)[-_ ]?(?:I{2,3}|IV|\d+[A-Z0-9_-]*)|XP[-_][A-Z]?\d{2,}[A-Z0-9_-]*|(?:RP|PT)[-_ ]?\d{2,}[A-Z0-9_-]*|BT[-_ ]?(?:58|80)[A-Z0-9_-]*|EPSON[-_ ]?TM[-_ ]?[A-Z0-9]+|TM[-_ ]?(?:M|P|T)\d*[A-Z0-9_-]*|TSP\d{2,}[A-Z0-9_-]*|SM-L\d+[A-Z0-9_-]*|SPP[-_ ]?[A-Z]?\d+[A-Z0-9_-]*|ZQ\d+[A-Z0-9_-]*)$)";

// A compiled pattern shared by every caller. Compiling is the costly part;
// each search takes its own matcher, so concurrent use is safe.
class NamePattern {
 public:
  explicit NamePattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    pattern_.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) pattern_.reset();
  }

  // True when a search finds a match anywhere in `text`.
  bool isFoundIn(const icu::UnicodeString& text) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

const NamePattern& nonPrinterNamePattern() {
  static const NamePattern pattern(kNonPrinterNameSource);
  return pattern;
}
const NamePattern& printerNamePattern() {
  static const NamePattern pattern(kPrinterNameSource);
  return pattern;
}
const NamePattern& printerModelPattern() {
  static const NamePattern pattern(kPrinterModelSource);
  return pattern;
}

// The trimmed name, upper-cased with the full mapping of the root locale;
// nothing when the name is absent or only white space.
std::optional<icu::UnicodeString> preparedName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = text::trimWhitespace(*name);
  if (trimmed.empty()) return std::nullopt;
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  upper.toUpper(icu::Locale::getRoot());
  return upper;
}

// The first entry of `list` that the peripheral advertises.
const BluetoothUuid* firstAdvertised(const std::vector<BluetoothUuid>& list,
                                     const DeviceEvidence& evidence) {
  for (const auto& uuid : list) {
    if (evidence.advertisedServices.contains(uuid)) return &uuid;
  }
  return nullptr;
}

ScanDecision excluded(std::string reason) {
  return {false, false, kUnreportedPriority, std::move(reason)};
}

ScanDecision printer(std::int64_t priority, std::string reason) {
  return {true, false, priority, std::move(reason)};
}

}  // namespace

ScanDecision scanDecision(const DeviceEvidence& evidence, bool isSaved) {
  if (evidence.isConnectable == false) return excluded("not_connectable");

  const std::optional<icu::UnicodeString> name = preparedName(evidence.name);
  if (name && nonPrinterNamePattern().isFoundIn(*name)) {
    return excluded("obvious_non_printer_name");
  }
  if (const auto* uuid = firstAdvertised(obviousNonPrinterServiceUuids(), evidence)) {
    return excluded("obvious_non_printer_service:" + uuid->toString());
  }
  if (const auto* uuid = firstAdvertised(knownServiceUuids(), evidence)) {
    return printer(0, "known_service:" + uuid->toString());
  }
  if (!name) return excluded("unnamed_without_known_service");
  if (printerNamePattern().isFoundIn(*name) || printerModelPattern().isFoundIn(*name)) {
    return printer(1, "printer_name");
  }
  if (isSaved) return printer(2, "previously_saved_printer");
  return {false, true, 3, "other_named_connectable_device"};
}

}  // namespace morvik
