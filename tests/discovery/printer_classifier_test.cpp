/*
 * Runs scanDecision over a table of advertisement evidence and compares the whole returned
 * decision with the expected one. Each row pairs evidence from one helper with a decision from
 * excluded, likely or other, and the rows follow the order of the classifier's steps. Many rows
 * satisfy two steps at once, so the table checks the order of the steps as well as their rules.
 * One separate test changes the process-wide ICU default locale and puts it back before it
 * compares anything.
 */
#include "discovery/printer_classifier.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

// An excluded decision must carry this priority. It is taken from the shared constant, so the
// expected decisions follow when its value changes.
constexpr std::int64_t kLargest = kUnreportedPriority;

// Leaving out connectable keeps isConnectable empty, which is not the same as false: such a row
// passes step 1. The order in which services are listed does not decide the result either, since
// {"1816", "180D"} is expected to name 180D.
DeviceEvidence evidence(std::optional<std::string> name,
                        std::initializer_list<const char*> services = {},
                        std::optional<bool> connectable = std::nullopt) {
  // Members not set below keep their defaults, so a row depends on name, services and
  // connectability alone.
  DeviceEvidence e;
  e.name = std::move(name);
  for (const char* service : services) e.advertisedServices.insert(bt(service));
  e.isConnectable = connectable;
  return e;
}

// Neither flag is set: the first is true only in likely and the second only in other. The reason
// is then what tells one exclusion from another.
ScanDecision excluded(const char* reason) {
  return {false, false, kLargest, reason};
}
// The rows use priority 0 for a known service, 1 for a printer name and 2 for a printer that was
// saved before.
ScanDecision likely(std::int64_t priority, const char* reason) {
  return {true, false, priority, reason};
}
// The reason says connectable, yet the rows that expect it leave isConnectable empty: only an
// explicit false rules a peripheral out. "Penguin" with no services ends here.
ScanDecision other() {
  return {false, true, 3, "other_named_connectable_device"};
}

// One row of the table. The label is also the suffix of the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct ClassifierCase {
  const char* label;
  DeviceEvidence evidence;
  // In this table the flag changes the outcome only for a name that no earlier step settles:
  // "MyPrinter" goes from priority 3 to priority 2 when saved, while "Apple Watch" stays excluded.
  bool isSaved;
  // Compared as a whole, so a row with the right flags but the wrong reason or priority still
  // fails.
  ScanDecision expected;
};

// The case's label, not its bytes, in test output.
void PrintTo(const ClassifierCase& c, std::ostream* os) {
  *os << c.label;
}

// Holds no state. Each row runs as a test of its own, so a failing row does not hide the ones
// after it.
class ClassifierTest : public ::testing::TestWithParam<ClassifierCase> {};

TEST_P(ClassifierTest, Decides) {
  const auto& c = GetParam();
  EXPECT_EQ(scanDecision(c.evidence, c.isSaved), c.expected);
}

// The unit is four bytes long, so 62 repeats give exactly 248 bytes and the loop never overshoots
// or cuts a character in two.
const std::string kEmoji248 = [] {
  std::string name;
  while (name.size() < 248) name += "\xF0\x9F\x96\xA8";  // U+1F5A8 printer
  return name;
}();

// A row that also fits a later step shows that the earlier one wins: "JBL Flip 5" with FFE0 is
// excluded by its name, though the service alone would give priority 0. Put a new row under the
// step that decides it. The embedded NUL row passes its length, 7 letters + NUL + "X" = 9, because
// a string built from the bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Steps, ClassifierTest,
    ::testing::Values(
        // Step 1: a peripheral that says it cannot be connected is never
        // reported, saved or not, whatever its name.
        ClassifierCase{"notConnectableSavedModel", evidence("POS-58", {}, false), true,
                       excluded("not_connectable")},
        ClassifierCase{"notConnectableKnownService", evidence(std::nullopt, {"18F0"}, false), false,
                       excluded("not_connectable")},
        ClassifierCase{"connectableTrueIsNoObstacle", evidence("Printer", {}, true), false,
                       likely(1, "printer_name")},
        // Step 2 comes before the service lists.
        ClassifierCase{"nonPrinterNameBeatsKnownService", evidence("JBL Flip 5", {"FFE0"}), false,
                       excluded("obvious_non_printer_name")},
        ClassifierCase{"nonPrinterWordAfterModel", evidence("POS-58 Speaker"), false,
                       excluded("obvious_non_printer_name")},
        ClassifierCase{"nonPrinterNameSaved", evidence("Apple Watch"), true,
                       excluded("obvious_non_printer_name")},
        ClassifierCase{"nonPrinterWordWithPunctuation", evidence("my-headphones!"), false,
                       excluded("obvious_non_printer_name")},
        ClassifierCase{"nonPrinterPhraseWithSpace", evidence("Mac mini"), false,
                       excluded("obvious_non_printer_name")},
        ClassifierCase{"wordInsideLongerWordIsNotAWord", evidence("Watchdog Printer"), false,
                       likely(1, "printer_name")},
        ClassifierCase{"penInsidePenguin", evidence("Penguin"), false, other()},
        // Step 3: the first entry of the list decides, named by the entry.
        ClassifierCase{"nonPrinterServiceBeatsKnownService", evidence("Receipt", {"180D", "FFE0"}),
                       false, excluded("obvious_non_printer_service:180D")},
        ClassifierCase{"nonPrinterServiceListOrder", evidence(std::nullopt, {"1816", "180D"}),
                       false, excluded("obvious_non_printer_service:180D")},
        ClassifierCase{"nonPrinterServiceIn128BitForm",
                       evidence("Printer", {"00001826-0000-1000-8000-00805f9b34fb"}), true,
                       excluded("obvious_non_printer_service:1826")},
        // Step 4: known services, even without a usable name.
        ClassifierCase{"spacesOnlyNameKnownService", evidence("   ", {"18F0"}), false,
                       likely(0, "known_service:18F0")},
        ClassifierCase{"knownServiceIn128BitForm",
                       evidence(std::nullopt, {"0000ffe0-0000-1000-8000-00805F9B34FB"}), false,
                       likely(0, "known_service:FFE0")},
        ClassifierCase{"knownServiceListOrder",
                       evidence("x", {"49535343-FE7D-4AE5-8FA9-9FAFD205E455", "FF00"}), false,
                       likely(0, "known_service:FF00")},
        ClassifierCase{"knownService128BitEntry",
                       evidence(std::nullopt, {"6e400001-b5a3-f393-e0a9-e50e24dcca9e"}), false,
                       likely(0, "known_service:6E400001-B5A3-F393-E0A9-E50E24DCCA9E")},
        ClassifierCase{"savedDoesNotChangeKnownService", evidence("Receipt", {"FFE0"}), true,
                       likely(0, "known_service:FFE0")},
        ClassifierCase{"unrelatedServiceCountsForNothing", evidence(std::nullopt, {"180F"}), true,
                       excluded("unnamed_without_known_service")},
        // Step 5.
        ClassifierCase{"noName", evidence(std::nullopt), false,
                       excluded("unnamed_without_known_service")},
        ClassifierCase{"whiteSpaceOnlyNameSaved", evidence(" \t\n\u00A0\u3000"), true,
                       excluded("unnamed_without_known_service")},
        // Steps 6 and 7, on the upper-cased name.
        ClassifierCase{"printerWithDigits", evidence("Printer001"), false,
                       likely(1, "printer_name")},
        ClassifierCase{"printerWithinSentence", evidence("kitchen thermal #2"), false,
                       likely(1, "printer_name")},
        ClassifierCase{"escPos", evidence("esc/pos 80"), false, likely(1, "printer_name")},
        ClassifierCase{"brandWithDigits", evidence("MUNBYN2"), false, likely(1, "printer_name")},
        ClassifierCase{"savedDoesNotChangePrinterName", evidence("Receipt"), true,
                       likely(1, "printer_name")},
        ClassifierCase{"modelRoman", evidence("mtp-ii"), false, likely(1, "printer_name")},
        ClassifierCase{"modelPos", evidence("POS-58"), false, likely(1, "printer_name")},
        ClassifierCase{"modelXp", evidence("XP-P323B"), false, likely(1, "printer_name")},
        ClassifierCase{"modelEpson", evidence("epson tm-m30"), false, likely(1, "printer_name")},
        ClassifierCase{"modelMustBeWholeName", evidence("POS-58 Kitchen"), false, other()},
        ClassifierCase{"modelNeedsTwoDigits", evidence("POS-5"), false, other()},
        // \d is any Unicode decimal digit, as in ICU.
        ClassifierCase{"arabicIndicDigitsAfterPrinter", evidence("Printer\u0661\u0662"), false,
                       likely(1, "printer_name")},
        ClassifierCase{"devanagariDigitsInModel", evidence("POS-\u096B\u096E"), false,
                       likely(1, "printer_name")},
        // Full upper-case mapping: the ligature U+FB01 becomes "FI".
        ClassifierCase{"ligatureUpperCasesToTwoLetters", evidence("\uFB01tbit"), false,
                       excluded("obvious_non_printer_name")},
        // Steps 8 and 9.
        ClassifierCase{"noWordBoundary", evidence("MyPrinter"), false, other()},
        ClassifierCase{"noWordBoundarySaved", evidence("MyPrinter"), true,
                       likely(2, "previously_saved_printer")},
        // Names from strangers.
        ClassifierCase{"controlCharactersAreBoundaries", evidence("\x01printer\x7f"), false,
                       likely(1, "printer_name")},
        ClassifierCase{"embeddedNul", evidence(std::string("Printer\0X", 9)), false,
                       likely(1, "printer_name")},
        ClassifierCase{"replacementCharacters", evidence("\uFFFD\uFFFD"), false, other()},
        ClassifierCase{"emoji248Bytes", evidence(kEmoji248), true,
                       likely(2, "previously_saved_printer")},
        ClassifierCase{"untrimmedNameIsTrimmed", evidence("\u2028 Printer \u00A0"), false,
                       likely(1, "printer_name")}),
    [](const auto& info) { return std::string(info.param.label); });

// Upper-casing must not follow the process's default locale: in Turkish, "i"
// would become a dotted capital I and "printer" would no longer match.
TEST(Classifier, IgnoresTheDefaultLocale) {
  // A copy is needed, since getDefault returns a reference and the default is about to change.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  // If the change failed, the test could pass without ever having tried Turkish rules.
  ASSERT_TRUE(U_SUCCESS(status));
  // The result is kept and compared only after the default is restored, so other tests in this
  // process do not run under Turkish rules.
  const ScanDecision decision = scanDecision(evidence("mini printer"), false);
  // ICU functions do nothing when handed a failing status, so this relies on the assertion above
  // having found status good.
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(decision, likely(1, "printer_name"));
}

}  // namespace
}  // namespace morvik::testing
