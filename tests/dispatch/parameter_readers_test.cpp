/*
 * Checks what the parameter readers make of a request's JSON, both the values they return and the
 * messages they refuse with. Each row joins a JSON object text, a small function that calls one
 * reader and renders its value as text, and the text expected. A refusal is turned into text as
 * well, so one string comparison covers success and failure. A last test calls the readers with
 * other names and limits, to show that the messages are built from their arguments.
 */
#include "dispatch/parameter_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <functional>
#include <vector>

#include "protocol/bridge_error.h"

namespace morvik {
namespace {

using Read = std::function<std::string(const boost::json::object&)>;

// Makes a missing value visible as text. A row whose real value is the word "absent" could not be
// told from a missing one.
std::string optional(const std::optional<std::string>& value) {
  return value ? *value : "absent";
}

// The fallback 15000 differs from both limits, so a row that expects it shows that the default was
// used and not a clamped value.
const Read kTimeout = [](const auto& p) {
  return std::to_string(params::optionalInteger(p, "timeoutMs", 1000, 30000, 15000));
};
// The default is true, so only the row with an explicit false proves that the member is really
// read.
const Read kPrompt = [](const auto& p) {
  return std::string(params::optionalBool(p, "allowPermissionPrompt", true) ? "true" : "false");
};
// Renders the count and then the ids, each after a space: no ids give "0", and two spellings of
// one id give "1 " and that id. The leading count shows whether repeats were collapsed.
const Read kSaved = [](const auto& p) {
  std::vector<std::string> ids;
  for (const auto& id : params::optionalUuidArray(p, "savedPeripheralIds"))
    ids.push_back(id.toString());
  // Sorting keeps the expected text independent of the order in which the reader returns the ids.
  std::sort(ids.begin(), ids.end());
  std::string text = std::to_string(ids.size());
  for (const auto& id : ids) text += " " + id;
  return text;
};
// The id is printed from its parsed form, so lower-case input is expected back in upper case.
const Read kPeripheral = [](const auto& p) {
  return params::requiredUuid(p, "peripheralId").toString();
};
// The limit counts characters, not bytes: 256 emoji take 1024 bytes and pass. It applies before
// trimming, so 250 letters and 10 spaces make 260 and are refused, although 250 would remain.
const Read kName = [](const auto& p) { return optional(params::optionalString(p, "name", 256)); };
// Unlike the peripheral id, a service UUID comes back as it was written: "18f0" stays in lower
// case.
const Read kService = [](const auto& p) {
  return optional(params::optionalUuidString(p, "serviceUuid"));
};

// The name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct ReaderCase {
  const char* name;
  Read read;
  std::string params;    // JSON object text
  std::string expected;  // the value, or "error: " + message
};

// Test names, not bytes, in failure messages.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

// Only BridgeError counts as a refusal. An exception of another type leaves this function and
// fails the test.
std::string outcome(const ReaderCase& c) {
  // Parsing stays outside the try, so a row with malformed JSON fails instead of passing as a
  // refusal.
  const boost::json::object params = boost::json::parse(c.params).as_object();
  try {
    return c.read(params);
  } catch (const BridgeError& error) {
    // Checked here for every refusal, so the rows need to state only the message.
    EXPECT_EQ(error.code, "INVALID_ARGUMENT");
    return "error: " + error.message;
  }
}

std::string repeat(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Builds the JSON text of an array with count different ids, so that none collapse. Valid ids end
// in the index as twelve hex digits, 255 giving 0000000000FF; invalid ones read "bad-0", "bad-1"
// and so on.
std::string idArray(std::size_t count, bool valid) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // A valid id needs 36 characters, two quotes and the terminating NUL, 39 bytes in all.
    char id[40];
    std::snprintf(id, sizeof id, valid ? "\"00000000-0000-0000-0000-%012zX\"" : "\"bad-%zu\"", i);
    // No comma goes before the first element, and a count of 0 gives "[]".
    if (i) text += ',';
    text += id;
  }
  return text + "]";
}

// The expected messages are written out in full, so a change of wording or of a limit shows up
// here. The "error: " prefix is the one that outcome adds.
const std::string kTimeoutError = "error: timeoutMs must be an integer from 1000 to 30000.";
const std::string kPromptError = "error: allowPermissionPrompt must be a boolean.";
// Covers both a value that is not an array and an array that is too long. 300 invalid ids get this
// message and not the one about elements, so the length is checked before any element is parsed.
const std::string kArrayError =
    "error: savedPeripheralIds must be an array containing no more than 256 UUID strings.";
const std::string kElementError = "error: savedPeripheralIds must contain only valid UUID strings.";
const std::string kPeripheralError = "error: peripheralId must be a valid UUID string.";
const std::string kNameError = "error: name must be a string no longer than 256 characters.";
const std::string kServiceError = "error: serviceUuid must be a valid Bluetooth UUID string.";
// In upper case, the form in which parsed ids are printed, so it also serves as the expected value
// for lower-case input.
const std::string kId = "12345678-ABCD-5678-1234-567812345678";
// U+1F600, one character of four bytes.
const std::string kEmoji = "\xF0\x9F\x98\x80";

// Most rows come in pairs around a limit: 999 and 1000, 30000 and 30001, 256 and 257. An explicit
// null is refused by every reader, unlike a missing member, which gives the default, "absent" or
// an empty list except where the member is required. The table copies the constants above, so they
// must be initialised before this is called.
std::vector<ReaderCase> cases() {
  return {
      {"TimeoutAbsent", kTimeout, "{}", "15000"},
      {"TimeoutMinimum", kTimeout, R"({"timeoutMs":1000})", "1000"},
      {"TimeoutMaximum", kTimeout, R"({"timeoutMs":30000})", "30000"},
      {"TimeoutIntegralDouble", kTimeout, R"({"timeoutMs":1500.0})", "1500"},
      {"TimeoutExponent", kTimeout, R"({"timeoutMs":1.5e3})", "1500"},
      {"TimeoutBelow", kTimeout, R"({"timeoutMs":999})", kTimeoutError},
      {"TimeoutAbove", kTimeout, R"({"timeoutMs":30001})", kTimeoutError},
      {"TimeoutFraction", kTimeout, R"({"timeoutMs":1500.5})", kTimeoutError},
      {"TimeoutString", kTimeout, R"({"timeoutMs":"1500"})", kTimeoutError},
      {"TimeoutBoolean", kTimeout, R"({"timeoutMs":true})", kTimeoutError},
      {"TimeoutNull", kTimeout, R"({"timeoutMs":null})", kTimeoutError},
      {"TimeoutNegative", kTimeout, R"({"timeoutMs":-1500})", kTimeoutError},
      {"TimeoutHuge", kTimeout, R"({"timeoutMs":18446744073709551615})", kTimeoutError},
      {"TimeoutOverflowsToInfinity", kTimeout, R"({"timeoutMs":1e400})", kTimeoutError},
      {"TimeoutNameIsCaseSensitive", kTimeout, R"({"TimeoutMs":5})", "15000"},
      {"PromptAbsent", kPrompt, "{}", "true"},
      {"PromptFalse", kPrompt, R"({"allowPermissionPrompt":false})", "false"},
      {"PromptTrue", kPrompt, R"({"allowPermissionPrompt":true})", "true"},
      {"PromptString", kPrompt, R"({"allowPermissionPrompt":"false"})", kPromptError},
      {"PromptNull", kPrompt, R"({"allowPermissionPrompt":null})", kPromptError},
      {"PromptArray", kPrompt, R"({"allowPermissionPrompt":[true]})", kPromptError},
      {"SavedAbsent", kSaved, "{}", "0"},
      {"SavedEmpty", kSaved, R"({"savedPeripheralIds":[]})", "0"},
      {"Saved256", kSaved, "{\"savedPeripheralIds\":" + idArray(256, true) + "}",
       "256" +
           [] {
             // Ascending numbers in fixed-width upper-case hex are also in text order, so this
             // matches the sorted output of kSaved without a sort here.
             std::string ids;
             for (int i = 0; i < 256; ++i) {
               // A space, 36 characters and the NUL take 38 bytes.
               char id[40];
               std::snprintf(id, sizeof id, " 00000000-0000-0000-0000-%012X", i);
               ids += id;
             }
             return ids;
           }()},
      {"Saved257Valid", kSaved, "{\"savedPeripheralIds\":" + idArray(257, true) + "}", kArrayError},
      {"Saved300Invalid", kSaved, "{\"savedPeripheralIds\":" + idArray(300, false) + "}",
       kArrayError},
      {"SavedLowerCase", kSaved,
       R"({"savedPeripheralIds":["12345678-abcd-5678-1234-567812345678"]})", "1 " + kId},
      {"SavedRepeatsCollapse", kSaved,
       R"({"savedPeripheralIds":["12345678-abcd-5678-1234-567812345678",")" + kId + "\"]}",
       "1 " + kId},
      {"SavedWithoutHyphens", kSaved,
       R"({"savedPeripheralIds":["12345678ABCD56781234567812345678"]})", kElementError},
      {"SavedNumberElement", kSaved, R"({"savedPeripheralIds":[")" + kId + "\",42]}",
       kElementError},
      {"SavedNotArray", kSaved, R"({"savedPeripheralIds":")" + kId + "\"}", kArrayError},
      {"SavedNull", kSaved, R"({"savedPeripheralIds":null})", kArrayError},
      {"PeripheralValid", kPeripheral, R"({"peripheralId":"12345678-abcd-5678-1234-567812345678"})",
       kId},
      {"PeripheralMissing", kPeripheral, "{}", kPeripheralError},
      {"PeripheralNumber", kPeripheral, R"({"peripheralId":42})", kPeripheralError},
      {"PeripheralEmpty", kPeripheral, R"({"peripheralId":""})", kPeripheralError},
      {"PeripheralTrailingSpace", kPeripheral, R"({"peripheralId":")" + kId + " \"}",
       kPeripheralError},
      {"PeripheralNull", kPeripheral, R"({"peripheralId":null})", kPeripheralError},
      {"NameAbsent", kName, "{}", "absent"},
      {"NameTrimmed", kName, R"({"name":"  Shop Printer \t"})", "Shop Printer"},
      {"NameOnlySpaces", kName, R"({"name":"   "})", "absent"},
      {"NameEmpty", kName, R"({"name":""})", "absent"},
      {"NameUnicodeSpacesTrimmed", kName,
       "{\"name\":\"\\u00a0\\u2028\\u0085\\u3000P\\u2029\\u000b\\f\\r\\n\"}", "P"},
      {"NameZeroWidthSpaceKept", kName, "{\"name\":\"\\u200bP\"}", "\xE2\x80\x8BP"},
      {"Name250CharactersAnd10Spaces", kName,
       "{\"name\":\"" + std::string(250, 'n') + std::string(10, ' ') + "\"}", kNameError},
      {"Name256Emoji", kName, "{\"name\":\"" + repeat(kEmoji, 256) + "\"}", repeat(kEmoji, 256)},
      {"Name257Emoji", kName, "{\"name\":\"" + repeat(kEmoji, 257) + "\"}", kNameError},
      {"NameNumber", kName, R"({"name":5})", kNameError},
      {"NameNull", kName, R"({"name":null})", kNameError},
      {"ServiceAbsent", kService, "{}", "absent"},
      {"Service16BitLower", kService, R"({"serviceUuid":"18f0"})", "18f0"},
      {"Service16BitUpper", kService, R"({"serviceUuid":"18F0"})", "18F0"},
      {"Service32Bit", kService, R"({"serviceUuid":"0000aBcD"})", "0000aBcD"},
      {"Service128Bit", kService, R"({"serviceUuid":"12345678-abcd-5678-1234-567812345678"})",
       "12345678-abcd-5678-1234-567812345678"},
      {"ServiceHexPrefix", kService, R"({"serviceUuid":"0x18F0"})", kServiceError},
      {"ServiceThreeDigits", kService, R"({"serviceUuid":"8F0"})", kServiceError},
      {"ServiceFiveDigits", kService, R"({"serviceUuid":"118F0"})", kServiceError},
      {"Service32DigitsWithoutHyphens", kService,
       R"({"serviceUuid":"12345678ABCD56781234567812345678"})", kServiceError},
      {"ServiceSurroundingSpace", kService, R"({"serviceUuid":" 18F0"})", kServiceError},
      {"ServiceNotHex", kService, R"({"serviceUuid":"18G0"})", kServiceError},
      {"ServiceNumber", kService, R"({"serviceUuid":1800})", kServiceError},
      {"ServiceNull", kService, R"({"serviceUuid":null})", kServiceError},
  };
}

// Stateless; it exists so that each row becomes a separate test.
class ParameterReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ParameterReaderTest, ReadsOrRefuses) {
  EXPECT_EQ(outcome(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Params, ParameterReaderTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses member names and limits that appear in no row, including a negative minimum, so a message
// with fixed text would fail.
TEST(ParameterReaders, MessagesNameTheMemberAndItsLimits) {
  const boost::json::object params = boost::json::parse(R"({"x":0.5,"y":"?","z":{}})").as_object();
  // Returns the refusal's message, or "no error" when the read succeeds. The value read is
  // dropped, because only the message matters here.
  auto message = [](auto read) {
    try {
      read();
    } catch (const BridgeError& error) {
      return error.message;
    }
    // Wrapped in std::string because both returns must have the same type for the lambda's result
    // type to be deduced.
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { params::optionalInteger(params, "x", -5, 1234567, 0); }),
            "x must be an integer from -5 to 1234567.");
  EXPECT_EQ(message([&] { params::optionalString(params, "z", 3); }),
            "z must be a string no longer than 3 characters.");
  // The member is absent from the object, which an optional reader accepts.
  EXPECT_EQ(message([&] { params::optionalUuidString(params, "characteristicUuid"); }), "no error");
  EXPECT_EQ(message([&] { params::requiredUuid(params, "y"); }), "y must be a valid UUID string.");
}

}  // namespace
}  // namespace morvik
