// The commands of the simulation control socket, one per input line, run
// against the demo world with its printer connected and Bluetooth on. Lines
// that name an output file are skipped: the fuzzer must not create files.
// Promises checked:
// - every command gets exactly one reply: {"ok":true,...} or {"ok":false,
//   "error": a sentence}, which is one line of JSON;
// - a refused command changes nothing;
// - `written` replies with the standard Base64 of exactly the bytes the
//   printer received.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "backends/simulated/control_commands.h"
#include "backends/simulated/scenario.h"
#include "fuzz_support.h"
#include "protocol/base64.h"
#include "protocol/json_serializer.h"
#include "runtime/virtual_main_queue.h"

namespace morvik::fuzz {
namespace {

// Takes every callback and does nothing with it.
class QuietDelegate final : public CentralDelegate {
 public:
  void centralManagerDidUpdateState(CentralManager&) override {}
  void didDiscoverPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                             const AdvertisementData&, int) override {}
  void didConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&) override {}
  void didFailToConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                                  const OptionalError&) override {}
  void didDisconnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                               const OptionalError&) override {}
};

// Everything a command can change, as text.
std::string describe(SimulatedBackend& backend, const simulation::ControllerSettings& settings) {
  // Refused commands are detected by comparing two of these texts, so the fields are written in a
  // fixed order and an optional that is not set still leaves a mark, such as "-" or -1.
  std::ostringstream out;
  out << static_cast<int>(backend.authorization()) << ' ' << static_cast<int>(backend.state())
      << ' ' << static_cast<int>(backend.initialState()) << ' '
      << backend.initialStateDelay().count() << ' ' << settings.observing << '\n';
  for (const auto& peripheral : backend.peripherals()) {
    const SimulatedBehavior& b = peripheral->behavior();
    out << peripheral->identifier().toString() << ' ' << static_cast<int>(peripheral->state())
        << ' ' << peripheral->canSendWriteWithoutResponse() << ' ' << b.name.value_or("-") << ' '
        << b.retrievable << ' ' << static_cast<int>(b.connectResult) << ' '
        << b.connectDelay.count() << ' ' << b.connectError.value_or("-") << ' '
        << (b.disconnectDelay ? b.disconnectDelay->count() : -1) << ' ' << b.services.size() << ' '
        << b.servicesError.value_or("-") << ' ' << b.characteristicsErrors.size() << ' '
        << b.maxWriteWithResponse << ' ' << b.maxWriteWithoutResponse << ' ' << b.ack.delay.count()
        << ' ' << b.ack.error.value_or("-") << ' ' << b.ack.never << ' '
        << b.withoutResponseBudget.value_or(-1) << ' ' << b.readyAfter.count() << ' '
        << b.outputFile.value_or("-");
    // Present only while the peripheral advertises, so turning advertising on or off changes the
    // text even if nothing else does.
    if (b.advertising) {
      const auto& a = *b.advertising;
      // The last field has three outcomes: 0 for not connectable, 1 for connectable and 2 when the
      // setting is absent.
      out << " advertising " << a.interval.count() << ' ' << a.rssi << ' '
          << a.localName.value_or("-") << ' ' << a.serviceUuids.size() << ' '
          << a.overflowServiceUuids.size() << ' ' << a.serviceDataUuids.size() << ' '
          << (a.isConnectable ? *a.isConnectable : 2);
    }
    out << '\n';
  }
  return out.str();
}

// Looks only at the top level of the object. A line that does not parse, or is not an object,
// gives false and so still runs as a command, which keeps malformed input under test.
bool namesOutputFile(std::string_view line) {
  boost::json::error_code error;
  const boost::json::value command = boost::json::parse(line, error);
  return !error && command.is_object() && command.get_object().contains("outputFile");
}

void checkReply(const boost::json::object& reply, SimulatedBackend& backend,
                std::string_view line) {
  const auto text = serializeCompact(reply);
  check(text.has_value(), "a reply can be written as JSON");
  // Reads through the optional, so it relies on the check before it, which aborts when there is no
  // text.
  check(text->find('\n') == std::string::npos, "a reply is one line");
  const auto* ok = reply.if_contains("ok");
  check(ok && ok->is_bool(), "a reply says ok true or false");
  // The remaining checks concern successful replies, so a refusal returns once its two members
  // have been examined.
  if (!ok->get_bool()) {
    check(reply.size() == 2, "a refusal has only ok and error");
    const std::string_view message = stringMember(reply, "error");
    // The emptiness test comes first because back() on an empty view is undefined.
    check(!message.empty() && message.back() == '.', "a refusal's error is a sentence");
    return;
  }
  if (const auto* bytes = reply.if_contains("bytesBase64")) {
    check(bytes->is_string(), "written bytes are a string");
    const auto decoded = decodeBase64Strict(stringMember(reply, "bytesBase64"));
    check(decoded.has_value(), "written bytes are standard Base64");
    boost::json::error_code error;
    // The peripheral is looked up by the id in the command itself. A reply that carries bytes
    // implies that the line was a JSON object, which get_object() needs.
    const auto command = boost::json::parse(line, error);
    const auto id = Uuid::parse(stringMember(command.get_object(), "peripheralId"));
    // Holds only while the queue has not advanced since the command ran; later deliveries could
    // add to what the printer received.
    check(id && *decoded == backend.peripheral(*id)->received(),
          "written bytes are what the printer received");
  }
}

// The demo world with Bluetooth on and the demo printer connected, its
// services discovered and a few bytes written to it.
struct World {
  // Each step uses the result of the one before, so the virtual clock moves on a second after each
  // request. Without that, services() or characteristics() could still be empty when front() is
  // called.
  World() {
    simulation::applyScenario(simulation::demoScenario(), backend);
    central = backend.createCentralManager(delegate, false);
    queue.advance(std::chrono::seconds(1));
    central->scanForPeripherals(false);
    auto printer = backend.peripheral(*Uuid::parse(simulation::kDemoPrinterId));
    central->connect(printer);
    queue.advance(std::chrono::seconds(1));
    printer->discoverServices();
    queue.advance(std::chrono::seconds(1));
    const auto service = printer->services()->front();
    printer->discoverCharacteristics(service);
    queue.advance(std::chrono::seconds(1));
    // Gives the printer some bytes before the first input line runs. Base64 of these three is
    // "G0AK".
    const std::uint8_t bytes[] = {0x1B, 0x40, 0x0A};
    printer->writeValue(bytes, service->characteristics()->front(), WriteType::WithoutResponse);
    queue.advance(std::chrono::seconds(1));
  }

  // Members are built in this order and destroyed in reverse: the backend is constructed with the
  // queue, so the queue must come first and outlive it. The constructor body runs after all four
  // are initialised.
  VirtualMainQueue queue;
  SimulatedBackend backend{queue};
  std::shared_ptr<QuietDelegate> delegate = std::make_shared<QuietDelegate>();
  std::shared_ptr<CentralManager> central;
};

}  // namespace
}  // namespace morvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvik;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Built anew for each input, so a result depends on that input alone, while the lines within one
  // input act on the same world in turn.
  fuzz::World world;
  simulation::ControllerSettings settings;
  while (!input.empty()) {
    // Without a line feed, find() gives npos and the minimum becomes the rest of the input. For
    // "a\nb", the first pass takes "a" and removes two bytes; the second takes "b" and removes
    // one.
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    // Must come before the skip below, or a skipped line would be read again forever. At least one
    // byte goes each time, so the loop ends.
    input.remove_prefix(std::min(end + 1, input.size()));
    if (fuzz::namesOutputFile(line)) continue;

    const std::string before = fuzz::describe(world.backend, settings);
    const auto reply = simulation::executeControlCommand(world.backend, line, settings);
    fuzz::checkReply(reply, world.backend, line);
    // The comparison comes before the queue advances, since work left by earlier commands could
    // change the world by itself. checkReply has already established that ok is a boolean.
    if (!reply.at("ok").get_bool()) {
      fuzz::check(fuzz::describe(world.backend, settings) == before,
                  "a refused command changes nothing");
    }
    // Let what the command set off happen.
    world.queue.advance(std::chrono::milliseconds(50));
  }
  return 0;
}
