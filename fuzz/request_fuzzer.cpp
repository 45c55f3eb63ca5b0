// The request envelope and the parameter readers over one arbitrary line.
// Promises checked:
// - a refused line gets a catalogued failure that is one line of JSON and
//   carries the request's id exactly when the id itself was usable;
// - an accepted request holds the line's own id, method and params, but for
//   a string `dataBase64` in params, which it holds decoded: its length, and
//   the bytes exactly when strict decoding of the text gives them;
// - every parameter reader either returns a value within its rule or raises
//   INVALID_ARGUMENT with its one fixed message;
// - the records built from what was read (a response, the unknown-method
//   failure) are one line of JSON that gives back the same id and values.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "central/bluetooth_uuid.h"
#include "dispatch/parameter_readers.h"
#include "fuzz_support.h"
#include "protocol/base64.h"
#include "protocol/bridge_error.h"
#include "protocol/process_constants.h"
#include "protocol/request_envelope.h"
#include "protocol/unicode_text.h"

namespace morvik::fuzz {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char from arbitrary input can hold.
std::string upperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Runs one reader; a refusal must be INVALID_ARGUMENT with `message`.
template <typename Read>
auto readOrRefuse(Read read, std::string_view message) -> std::optional<decltype(read())> {
  // Only BridgeError counts as a refusal; any other exception leaves this function and ends the
  // run. The result is wrapped in an optional, so a reader that itself returns an optional gives
  // two levels: the outer one empty means refused, the inner one empty means there was no value.
  try {
    return read();
  } catch (const BridgeError& error) {
    check(error.code == "INVALID_ARGUMENT", "a parameter is refused with INVALID_ARGUMENT");
    check(error.message == message, "a parameter is refused with its fixed message");
    return std::nullopt;
  }
}

// The view points into `value` and is good only while that string is alive and unchanged.
// get_string does not check the kind, so `value` must already be known to be a string.
std::string_view textOf(const boost::json::value& value) {
  return {value.get_string().data(), value.get_string().size()};
}

// Runs each reader independently: a refused parameter is left out of the result and the next one
// is still read. The object returned becomes the result of the response that checkRequest writes
// and reads back.
boost::json::object readParameters(const boost::json::object& params) {
  boost::json::object result;

  if (auto timeout = readOrRefuse(
          [&] { return params::optionalInteger(params, "timeoutMs", 1000, 30000, 15000); },
          "timeoutMs must be an integer from 1000 to 30000.")) {
    check(*timeout >= 1000 && *timeout <= 30000, "timeoutMs is within its range");
    const auto* sent = params.if_contains("timeoutMs");
    // Both sides are compared as doubles, because JSON may hold the same number as an integer or a
    // double: 1500 and 1.5e3 both compare as 1500.0. Every integer in the range is exact as a
    // double.
    check(sent ? sent->is_number() && sent->to_number<double>() == static_cast<double>(*timeout)
               : *timeout == 15000,
          "timeoutMs is the number sent, or 15000 when absent");
    result["timeoutMs"] = *timeout;
  }

  if (auto allow =
          readOrRefuse([&] { return params::optionalBool(params, "allowPermissionPrompt", true); },
                       "allowPermissionPrompt must be a boolean.")) {
    const auto* sent = params.if_contains("allowPermissionPrompt");
    check(sent ? sent->is_bool() && sent->get_bool() == *allow : *allow,
          "allowPermissionPrompt is the boolean sent, or true when absent");
    result["allowPermissionPrompt"] = *allow;
  }

  const std::string arrayMessage =
      "savedPeripheralIds must be an array containing no more than 256 UUID strings.";
  // This reader has two fixed messages, one for the array and one for its elements, so
  // readOrRefuse, which takes a single message, does not fit here.
  try {
    const auto saved = params::optionalUuidArray(params, "savedPeripheralIds");
    check(saved.size() <= 256, "at most 256 saved identifiers");
    boost::json::array written;
    for (const auto& id : saved) {
      bool sent = false;
      // `at` throws when the member is absent, but this line is reached only once an identifier
      // has been read.
      for (const auto& element : params.at("savedPeripheralIds").get_array()) {
        // Identifiers are written in upper case, so the text sent is raised before comparing: "ab"
        // in the input has to match "AB" in the identifier.
        sent = sent || upperAscii(textOf(element)) == id.toString();
      }
      // The check runs from what was read to what was sent, so it holds for an array that names
      // one identifier twice, whether the reader returns it once or twice.
      check(sent, "every saved identifier read was sent");
      written.emplace_back(id.toString());
    }
    result["savedPeripheralIds"] = std::move(written);
  } catch (const BridgeError& error) {
    check(error.code == "INVALID_ARGUMENT" &&
              (error.message == arrayMessage ||
               error.message == "savedPeripheralIds must contain only valid UUID strings."),
          "savedPeripheralIds is refused with one of its two messages");
  }

  if (auto id = readOrRefuse([&] { return params::requiredUuid(params, "peripheralId"); },
                             "peripheralId must be a valid UUID string.")) {
    const std::string text = id->toString();
    check(text == upperAscii(textOf(params.at("peripheralId"))),
          "peripheralId reads as the upper-case form of what was sent");
    // Uuid::parse returns an optional, and an empty one never equals a value, so a form that fails
    // to parse fails this check too.
    check(Uuid::parse(text) == *id, "peripheralId's canonical form parses back");
    result["peripheralId"] = text;
  }

  if (auto name = readOrRefuse([&] { return params::optionalString(params, "name", 256); },
                               "name must be a string no longer than 256 characters.")) {
    // An accepted call may still hold no name; the result then gets no "name" member.
    if (*name) {
      check(!(*name)->empty(), "a name read is not empty");
      check(text::trimWhitespace(**name) == **name, "a name read is trimmed");
      // Trimming cuts only the ends, so the name must appear unbroken in the text sent: " ab c "
      // gives "ab c".
      check(textOf(params.at("name")).find(**name) != std::string_view::npos,
            "a name read is part of what was sent");
      result["name"] = **name;
    }
  }

  for (const char* member : {"serviceUuid", "characteristicUuid"}) {
    if (auto uuid = readOrRefuse([&] { return params::optionalUuidString(params, member); },
                                 std::string(member) + " must be a valid Bluetooth UUID string.")) {
      if (*uuid) {
        // Unlike peripheralId, which is changed to upper case, these strings must come back in the
        // case they were sent in.
        check(**uuid == textOf(params.at(member)), "a Bluetooth UUID string is returned as sent");
        check(BluetoothUuid::parse(**uuid).has_value(), "a Bluetooth UUID string read parses");
        result[member] = **uuid;
      }
    }
  }
  return result;
}

// Writes the refusal through the real writer and judges the line that comes out, so the checks
// cover the serialised record as well as the struct.
void checkRefusal(const EnvelopeFailure& refusal) {
  RecordingWriter recording;
  recording.writer.failure(refusal.id, refusal.error);
  check(recording.records.size() == 1 && recording.log.empty(), "a refusal is written");
  const auto record = parseRecordLine(recording.records.front());
  const auto& error = failureError(record);
  const std::string_view message = stringMember(error, "message");
  check(isEnvelopeFailure(stringMember(error, "code"), message),
        "an envelope refusal is a catalogued one");
  // Checked in both directions: a refusal that should echo the id must have one, and any other
  // refusal must have none.
  check(failureEchoesId(message) == refusal.id.has_value(),
        "only a method or params refusal carries the id");
  if (refusal.id) check(stringMember(record, "id") == *refusal.id, "the id is echoed unchanged");
}

void checkRequest(std::string_view line, const Request& request) {
  // The request is the line's own: an independent strict parse agrees.
  boost::json::parse_options options;
  // An accepted line nested deeper than this limit would fail the next check, so the limit must
  // not be lower than the depth parseRequestLine accepts.
  options.max_depth = kMaximumJsonDepth;
  boost::json::error_code error;
  const boost::json::value document = boost::json::parse(line, error, {}, options);
  check(!error && document.is_object(), "an accepted line is a JSON object");
  const auto& object = document.get_object();
  check(!request.id.empty() && textOf(object.at("id")) == request.id,
        "the request's id is the line's");
  check(!request.method.empty() && textOf(object.at("method")) == request.method,
        "the request's method is the line's");
  const auto* params = object.if_contains("params");
  // A copy, so that dataBase64 can be replaced below without touching the parsed line. A line
  // without params is expected to give an empty object.
  boost::json::object expected = params ? params->get_object() : boost::json::object();
  const boost::json::value* data = expected.if_contains("dataBase64");
  // A dataBase64 of another kind, such as a number, stays in params as it is and must leave the
  // payload unset.
  check((data && data->is_string()) == request.payload.has_value(),
        "a string dataBase64 is held decoded, and nothing else");
  if (data && data->is_string()) {
    const auto& text = data->get_string();
    const std::string_view view(text.data(), text.size());
    check(request.payload->textBytes == view.size(), "the payload's text length is the line's");
    // Text over the size limit must have no bytes, though its length is still recorded. Within the
    // limit, "AAAA" gives a length of 4 and three zero bytes.
    check(request.payload->bytes == (view.size() <= static_cast<std::size_t>(kMaximumBase64Bytes)
                                         ? decodeBase64Strict(view)
                                         : std::nullopt),
          "the payload's bytes are those of the line's text, strictly decoded");
    // `data`, `text` and `view` all refer to this member, so the payload checks have to come
    // before it is overwritten.
    expected["dataBase64"] = "";
  }
  // Compared as text: Boost.JSON reads a zero with a huge exponent ("0E999")
  // as NaN, which equals nothing, itself included.
  check(boost::json::serialize(expected) == boost::json::serialize(request.params),
        "the request's params are the line's");

  RecordingWriter recording;
  const boost::json::object result = readParameters(request.params);
  recording.writer.response(request.id, result);
  // The method is text from the input, so this message also tests that the writer escapes whatever
  // a method may contain.
  recording.writer.failure(request.id,
                           {"METHOD_NOT_FOUND", "Unknown BLE helper method: " + request.method});
  check(recording.records.size() == 2 && recording.log.empty(), "both records are written");

  const auto response = parseRecordLine(recording.records[0]);
  check(stringMember(response, "id") == request.id, "a response echoes the id unchanged");
  // Comparing values works here, unlike for params above: the result holds only integers,
  // booleans, strings and an array of strings, so no NaN can make equal objects differ.
  check(response.at("ok") == true && response.at("result") == result,
        "a response carries its result unchanged");
  const auto unknown = parseRecordLine(recording.records[1]);
  check(stringMember(unknown, "id") == request.id, "a failure echoes the id unchanged");
  check(stringMember(failureError(unknown), "message") ==
            "Unknown BLE helper method: " + request.method,
        "the unknown method is named unchanged");
}

}  // namespace
}  // namespace morvik::fuzz

// Sends each input down one of two paths, refusal or request. The view does not copy the input,
// and an empty input is a valid empty line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvik;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const EnvelopeResult result = parseRequestLine(line);
  if (const auto* refusal = std::get_if<EnvelopeFailure>(&result)) {
    fuzz::checkRefusal(*refusal);
  } else {
    // std::get throws if the result holds another alternative, so a result that is neither a
    // failure nor a request would end the run.
    fuzz::checkRequest(line, std::get<Request>(result));
  }
  return 0;
}
