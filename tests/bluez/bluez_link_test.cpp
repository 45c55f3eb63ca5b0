// A connected printer through bluetoothd: writes of both types, the ends of
// a link (asked for or not) and late answers.
#include <gtest/gtest.h>

#include <numeric>

#include "backends/bluez/bluez_central.h"
#include "bluez/bluez_world.h"
#include "protocol/base64.h"

namespace morvik::bluez::testing {
namespace {

using morvik::testing::errorCode;
using morvik::testing::errorMessage;

// Plays bluetoothd by hand against a connected printer: a test sends a request, lets virtual time
// run, looks at the calls that reached the fake bus, answers them and then checks the client's
// answers and events. Most tests go through the bridge in a BluezWorld. Those built on
// BackendAlone drive the central interface directly and read its callbacks or limits. The fake's
// objects have to be arranged before the connection is made, and the queue has to run after each
// answer before its effect can be checked.
std::vector<std::uint8_t> receipt(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// The outcome is not returned: callers run the queue and look the answer up under `id`.
void write(BluezWorld& world, const std::string& id, const std::vector<std::uint8_t>& bytes) {
  world.h.request(id, "write",
                  {{"peripheralId", printerId().toString()}, {"dataBase64", encodeBase64(bytes)}});
}

// The events written since the start, as "reason" strings.
std::vector<std::string> statusReasons(BluezWorld& world) {
  // An event without a "reason" makes at() throw, so it fails the test instead of being left out
  // of the list.
  std::vector<std::string> reasons;
  for (const auto& event : world.h.events()) reasons.emplace_back(event.at("reason").as_string());
  return reasons;
}

// 50 bytes go out as chunks of 20, 20 and 10, hence the three rounds below. Each round answers one
// command and so releases the next.
TEST(BluezWrites, CommandsGoOneAtATimeInOrder) {
  BluezWorld world;
  world.connectPrinter();
  const auto bytes = receipt(50);
  write(world, "w1", bytes);
  world.h.runUntilIdle();

  std::vector<std::uint8_t> received;
  for (int chunk = 0; chunk < 3; ++chunk) {
    // The next chunk waits for bluetoothd to take the previous one.
    world.h.advanceMs(100);
    const auto writes = world.bus->callsTo("writeValue");
    // Exactly one call more than in the round before: even after 100 ms nothing is sent ahead of
    // an unanswered command. It has to be an ASSERT because back() on an empty list is undefined.
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(chunk + 1));
    EXPECT_EQ(writes.back().path, kPrinterCharacteristic);
    EXPECT_EQ(writes.back().writeType, GattWriteType::Command);
    EXPECT_EQ(writes.back().timeout, kWriteCallTimeout);
    // Gathers the chunks in the order sent. The bytes count up from 1, so a lost, repeated or
    // swapped chunk shows in the comparison after the loop.
    received.insert(received.end(), writes.back().value.begin(), writes.back().value.end());
    world.bus->answer("writeValue");
  }
  // The third answer was only handed over in the loop. The job is completed when the queue runs
  // again.
  world.h.advanceMs(100);
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(world.bus->callsTo("writeValue").at(0).value.size(), 20u);
  EXPECT_EQ(world.h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 50);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// 30 bytes make two requests of 20 and 10 bytes. The MTU of 185 would allow 182 in one write, so
// the chunk size here does not come from the link's limit.
TEST(BluezWrites, RequestsAdvanceOnEachAnswer) {
  BluezWorld world;
  // Replaced before connecting, so that the connection finds this characteristic. With "write" as
  // its only flag the job has to use requests instead of commands.
  world.bus->objects[kPrinterCharacteristic] = asCharacteristic("2AF1", {"write"}, 185);
  world.connectPrinter();
  write(world, "w1", receipt(30));
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("writeValue").size(), 1u);
  EXPECT_EQ(world.bus->callsTo("writeValue").at(0).writeType, GattWriteType::Request);
  // A full second is far more than the 100 ms that suffice for the next chunk once an answer is
  // there, so the count below shows that only the answer moves the job on.
  world.h.advanceMs(1000);
  EXPECT_EQ(world.bus->callsTo("writeValue").size(), 1u);  // waits for the answer
  world.bus->answer("writeValue");
  world.h.advanceMs(100);
  ASSERT_EQ(world.bus->callsTo("writeValue").size(), 2u);
  EXPECT_EQ(world.bus->callsTo("writeValue").at(1).value.size(), 10u);
  world.bus->answer("writeValue");
  world.h.advanceMs(100);
  EXPECT_EQ(world.h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 30);
}

// Runs each kind of write against each refusal, eight worlds in all. The error code of the job is
// the same throughout; the message of the job and the reason of the event depend on the kind.
TEST(BluezWrites, RefusedWritesEndTheSessionWithBluetoothdsError) {
  struct WriteKind {
    const char* what;
    std::vector<std::string> flags;
    // The reason expected in the closing event. It also selects which message the job is expected
    // to fail with.
    const char* reason;
  };
  const WriteKind kinds[] = {
      // The bridge's own path for a write with response: the job and the
      // event carry the refusal.
      {"request", {"write"}, "write_failed"},
      // A refused command leaves the printer short of bytes: the link ends,
      // the job fails as a lost link and the event carries the refusal.
      {"command", {"write-without-response"}, "connection_lost"},
  };
  struct Refusal {
    BluezError error;
    // The text expected in the event, and for a request in the job's answer too.
    const char* message;
  };
  // Ordinary errors are shown as name, colon and text, with white space around the text removed:
  // "\tNot connected\r\n" becomes "Not connected". The two errors for a missing object or method
  // give way to one fixed sentence, whatever their text.
  const Refusal refusals[] = {
      {{"org.bluez.Error.NotPermitted", "Write not permitted"},
       "org.bluez.Error.NotPermitted: Write not permitted"},
      {{"org.bluez.Error.Failed", "\tNot connected\r\n"}, "org.bluez.Error.Failed: Not connected"},
      // What bluetoothd answers once the printer's GATT objects are gone
      // (seen when the printer's GATT application ended mid-print).
      {{"org.freedesktop.DBus.Error.UnknownObject",
        "Method \"WriteValue\" with signature \"aya{sv}\" on interface "
        "\"org.bluez.GattCharacteristic1\" doesn't exist\n"},
       "The printer no longer offers the service being printed to."},
      {{"org.freedesktop.DBus.Error.UnknownMethod", "Unknown method WriteValue"},
       "The printer no longer offers the service being printed to."},
  };
  for (const auto& kind : kinds) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(std::string(kind.what) + ": " + refusal.message);
      BluezWorld world;
      // The flags alone decide between request and command; everything else is the same for both
      // kinds.
      world.bus->objects[kPrinterCharacteristic] = asCharacteristic("2AF1", kind.flags, std::nullopt);
      world.connectPrinter();
      write(world, "w1", receipt(30));
      world.h.runUntilIdle();
      // Refuses the first chunk of 20 bytes; the other 10 must not keep the job going.
      world.bus->answer("writeValue", refusal.error);
      world.h.advanceMs(500);
      EXPECT_EQ(errorCode(world.h.answerTo("w1")), "PRINTER_WRITE_FAILED");
      // The std::string makes this a comparison of text. Two plain char pointers would be compared
      // by address.
      EXPECT_EQ(errorMessage(world.h.answerTo("w1")),
                kind.reason == std::string("write_failed")
                    ? refusal.message
                    : "The Bluetooth connection was lost before printing completed.");
      EXPECT_EQ(statusReasons(world), (std::vector<std::string>{"connected", kind.reason}));
      const auto event = world.h.events().back();
      // The event names the real refusal for both kinds, so the cause is still reported where the
      // job itself only speaks of a lost connection.
      EXPECT_EQ(event.at("error").at("message").as_string(), refusal.message)
          << boost::json::serialize(event);
      // The refusal must take the link down, and do so once, although both the failed job and the
      // ended session could ask for it.
      EXPECT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
      EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
    }
  }
}

TEST(BluezWrites, AJobIsAcceptedOnlyOnceBluetoothdTookItsLastCommand) {
  // bluetoothd's answer to the last command may come well after the pause
  // between chunks; until it comes the bytes may still be refused.
  const std::optional<BluezError> answers[] = {
      std::nullopt, BluezError{"org.bluez.Error.Failed", "Not connected"}};
  // No value stands for a command that was taken, a value for one that was refused. 10 bytes fit
  // in one chunk, so the first command is also the last.
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer ? answer->message : "taken");
    BluezWorld world;
    world.connectPrinter();
    write(world, "w1", receipt(10));
    world.h.advanceMs(300);
    ASSERT_EQ(world.bus->callsTo("writeValue").size(), 1u);
    EXPECT_TRUE(world.h.answersTo("w1").empty());
    world.bus->answer("writeValue", answer);
    // Only now may the job be answered, and the late answer decides how: 10 bytes accepted, or a
    // failure although nothing else went wrong.
    world.h.advanceMs(300);
    if (answer) {
      EXPECT_EQ(errorCode(world.h.answerTo("w1")), "PRINTER_WRITE_FAILED");
    } else {
      EXPECT_EQ(world.h.answerTo("w1").at("result").at("bytesAccepted").as_int64(), 10);
    }
    EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
  }
}

// The unanswered request fails the job within 5 s of virtual time. The write is still pending on
// the fake bus, so its error can be delivered afterwards and must change nothing.
TEST(BluezWrites, AnswerThatNeverComesIsEndedByTheWatchdogAndDroppedLater) {
  BluezWorld world;
  world.bus->objects[kPrinterCharacteristic] = asCharacteristic("2AF1", {"write"}, std::nullopt);
  world.connectPrinter();
  write(world, "w1", receipt(10));
  world.h.advanceMs(5000);
  EXPECT_EQ(errorMessage(world.h.answerTo("w1")), "Timed out while sending printer data.");
  world.bus->answer("writeValue", BluezError{"org.bluez.Error.Failed", "Operation failed"});
  world.h.advanceMs(1000);
  // Still one closing event: the late error adds neither a second one nor a second answer.
  EXPECT_EQ(statusReasons(world), (std::vector<std::string>{"connected", "write_failed"}));
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// Every way bluetoothd ends a link mid-print, and what the client hears.
TEST(BluezLinkLoss, EveryEndOfTheLinkEndsThePrint) {
  struct Case {
    const char* what;
    // Makes the link end while a command is in flight; it runs after the write has reached the
    // bus.
    std::function<void(BluezWorld&)> act;
    const char* reason;
    // The state the bridge must report once the grace has passed. It tells a lost link, where the
    // adapter stays usable, from a lost adapter, daemon or bus.
    const char* state;
  };
  const Case cases[] = {
      {"link dropped",
       [](BluezWorld& world) { world.bus->deviceChanged(kPrinter, connectedChange(false)); },
       "connection_lost", "poweredOn"},
      {"Connected invalidated",
       [](BluezWorld& world) { world.bus->deviceChanged(kPrinter, {}, {"Connected"}); },
       "connection_lost", "poweredOn"},
      {"device removed",
       [](BluezWorld& world) { world.bus->removed(kPrinter, {BluezInterface::Device}); },
       "connection_lost", "poweredOn"},
      {"adapter switched off",
       [](BluezWorld& world) {
         // Only `powered` is set; the change says nothing about the adapter's other properties.
         AdapterProperties off;
         off.powered = false;
         world.bus->adapterChanged(kAdapter, off);
       },
       "bluetooth_unavailable", "poweredOff"},
      {"adapter switched off, its links reported down first",
       [](BluezWorld& world) {
         world.bus->deviceChanged(kPrinter, connectedChange(false));
         // The link is already down when this runs, yet the expected reason is the adapter's. The
         // end of a link is therefore held back for a while, and these 50 ms must stay within
         // kLinkEndGrace. Capturing `world` by reference works because the queue is advanced while
         // the world still exists.
         world.h.queue.postDelayed(std::chrono::milliseconds(50), [&world] {
           AdapterProperties off;
           off.powered = false;
           world.bus->adapterChanged(kAdapter, off);
         });
       },
       "bluetooth_unavailable", "poweredOff"},
      // bluetoothd removes its adapters when it stops, before it leaves the
      // bus: a restart, until the grace says otherwise.
      {"adapter removed",
       [](BluezWorld& world) { world.bus->removed(kAdapter, {BluezInterface::Adapter}); },
       "connection_lost", "resetting"},
      {"bluetoothd gone", [](BluezWorld& world) { world.bus->presence(false); }, "connection_lost",
       "resetting"},
      {"bus gone", [](BluezWorld& world) { world.bus->busUnavailable(); }, "bluetooth_unavailable",
       "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld world;
    world.connectPrinter();
    // 100 bytes are five chunks. With one in flight four are left, and none of them may follow
    // once the link has ended.
    write(world, "w1", receipt(100));
    world.h.advanceMs(30);  // one command in flight, unanswered
    ASSERT_EQ(world.bus->callsTo("writeValue").size(), 1u);
    c.act(world);
    // A lost link is reported only after this grace, in case a better reason arrives. Checking
    // earlier could find the job still unanswered.
    world.h.queue.advance(kLinkEndGrace);
    EXPECT_EQ(errorCode(world.h.answerTo("w1")), "PRINTER_WRITE_FAILED");
    EXPECT_EQ(statusReasons(world), (std::vector<std::string>{"connected", c.reason}));
    EXPECT_EQ(world.capability("state"), c.state);
    // The answer of the command in flight belongs to a link that is gone.
    if (world.bus->pending("writeValue")) world.bus->answer("writeValue");
    world.h.advanceMs(100);
    // The late answer must not release the next chunk, as it would on a living link, nor add an
    // event to "connected" and the closing one.
    EXPECT_EQ(world.bus->callsTo("writeValue").size(), 1u);
    EXPECT_EQ(world.h.events().size(), 2u);
    EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
  }
}

// The identifier must not depend on the bluetoothd that was running when the printer was first
// seen, or a client's stored one would stop working after a restart.
TEST(BluezLinkLoss, APrinterKeepsItsIdentifierWhenBluetoothdRestarts) {
  BluezWorld world;
  world.connectPrinter();
  // Both changes come without running the queue in between, the shortest absence there can be.
  world.bus->presence(false);
  world.bus->presence(true);
  world.h.advanceMs(200);
  EXPECT_EQ(world.capability("state"), "poweredOn");
  world.connectPrinter("c2");
  EXPECT_EQ(world.h.answerTo("c2").at("result").at("peripheralId").as_string(),
            printerId().toString());
  // The second connect really went to the new bluetoothd; it was not answered from the link of the
  // old one.
  EXPECT_EQ(world.bus->callsTo("connectDevice").size(), 2u);
}

TEST(BluezDisconnect, AnsweredWhenBluetoothdReportsTheLinkDown) {
  BluezWorld world;
  // Leaves both the reply to Disconnect and the Connected=false change to the test, so that each
  // can be given at its own time.
  world.realisticDisconnect = false;
  world.connectPrinter();
  world.h.request("x1", "disconnect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  ASSERT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);
  // bluetoothd answers before the link is down (its 2 s disconnect timer).
  world.bus->answer("disconnectDevice");
  world.h.advanceMs(1000);
  // The reply alone is not enough while the link is still reported as connected.
  EXPECT_TRUE(world.h.answersTo("x1").empty());
  world.bus->deviceChanged(kPrinter, connectedChange(false));
  world.h.runUntilIdle();
  EXPECT_FALSE(world.h.answerTo("x1").at("result").at("connected").as_bool());
  EXPECT_EQ(statusReasons(world), (std::vector<std::string>{"connected", "disconnected"}));
}

// The counterpart of the test above: here the reply has to be enough, since no change will follow
// it. "Not connected" and "object gone" are errors on the bus but mean that the link is down, so
// the client gets success for all three.
TEST(BluezDisconnect, AnsweredAtTheReplyWhenNoLinkIsReported) {
  struct Case {
    const char* what;
    // No value is a successful reply.
    std::optional<BluezError> reply;
  };
  const Case cases[] = {
      {"success", std::nullopt},
      {"not connected", BluezError{error_name::kNotConnected, "Not Connected"}},
      {"object gone",
       BluezError{error_name::kUnknownObject, "Method \"Disconnect\" ... doesn't exist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BluezWorld world;
    world.realisticDisconnect = false;
    world.connectPrinter();
    world.h.request("x1", "disconnect", {{"peripheralId", printerId().toString()}});
    world.h.runUntilIdle();
    // The link went down without a signal: no Connected=false will come.
    world.bus->changeSilently(kPrinter, connectedChange(false));
    world.bus->answer("disconnectDevice", c.reply);
    world.h.runUntilIdle();
    EXPECT_TRUE(world.h.answerTo("x1").at("ok").as_bool());
    EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
  }
}

// With neither a reply nor a change, the request fails within 5 s. Both then arrive late and meet
// a request that is already answered.
TEST(BluezDisconnect, DisconnectThatNeverAnswersTimesOutOnce) {
  BluezWorld world;
  world.realisticDisconnect = false;
  world.connectPrinter();
  world.h.request("x1", "disconnect", {{"peripheralId", printerId().toString()}});
  world.h.advanceMs(5000);
  EXPECT_EQ(errorCode(world.h.answerTo("x1")), "PRINTER_DISCONNECT_FAILED");
  // bluetoothd gets there in the end; nothing is answered twice.
  world.bus->answer("disconnectDevice");
  world.bus->deviceChanged(kPrinter, connectedChange(false));
  world.h.advanceMs(1000);
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// A refused write makes the backend take the link down, and a client asks to connect again before
// that is finished. The new connect has to be held until Connected=false arrives.
TEST(BluezDisconnect, ReconnectWaitsUntilTheOldLinkIsDown) {
  BluezWorld world;
  world.realisticDisconnect = false;
  world.bus->objects[kPrinterCharacteristic] = asCharacteristic("2AF1", {"write"}, std::nullopt);
  world.connectPrinter();
  write(world, "w1", receipt(10));
  world.h.runUntilIdle();
  world.bus->answer("writeValue", BluezError{"org.bluez.Error.Failed", "Operation failed"});
  world.h.runUntilIdle();  // the session is reset and the link taken down
  ASSERT_EQ(world.bus->callsTo("disconnectDevice").size(), 1u);

  // The client may ask at this point, since its session has already ended; only the link below is
  // still going down.
  world.h.request("c2", "connect", {{"peripheralId", printerId().toString()}});
  world.h.runUntilIdle();
  // bluetoothd would answer a Connect now at once and then drop the link.
  EXPECT_EQ(world.bus->callsTo("connectDevice").size(), 1u);
  world.bus->answer("disconnectDevice");
  // Services are reported unresolved before the link is reported down, so the waiting connect
  // meets a change that is not yet the one it waits for.
  world.bus->deviceChanged(kPrinter, resolvedChange(false));
  world.bus->deviceChanged(kPrinter, connectedChange(false));
  world.h.advanceMs(200);
  // The first call is from connectPrinter; the second is the held one, sent after the link went
  // down.
  EXPECT_EQ(world.bus->callsTo("connectDevice").size(), 2u);
  EXPECT_TRUE(world.h.answerTo("c2").at("ok").as_bool());
  EXPECT_TRUE(world.h.everyRequestAnsweredOnce());
}

// --- The backend alone, driven straight through the central interface ----

// The backend's callbacks, in order, as "didConnect", "didWriteValue error", ...
class RecordingDelegate final : public CentralDelegate, public PeripheralDelegate {
 public:
  // Left out of `calls`, so that the expected lists hold only what concerns the link. Tests read
  // the state from the central instead.
  void centralManagerDidUpdateState(CentralManager&) override {}
  void didDiscoverPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                             const AdvertisementData&, int) override {}
  void didConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&) override {
    calls.push_back("didConnect");
  }
  void didFailToConnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                                  const OptionalError&) override {
    calls.push_back("didFailToConnect");
  }
  void didDisconnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>&,
                               const OptionalError&) override {
    calls.push_back("didDisconnect");
  }
  void didDiscoverServices(const std::shared_ptr<Peripheral>&, const OptionalError&) override {
    calls.push_back("didDiscoverServices");
  }
  void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>&,
                                  const std::shared_ptr<Service>&, const OptionalError&) override {
    calls.push_back("didDiscoverCharacteristics");
  }
  void didWriteValue(const std::shared_ptr<Peripheral>&, const std::shared_ptr<Characteristic>&,
                     const OptionalError& error) override {
    // Only the presence of an error is kept, not its text.
    calls.push_back(error ? "didWriteValue error" : "didWriteValue");
  }
  void isReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>&) override {
    calls.push_back("isReadyToSendWriteWithoutResponse");
  }

  std::vector<std::string> calls;
};

// The backend over the fake D-Bus layer, with bluetoothd's cached printer
// already connected and resolved; no bridge.
struct BackendAlone {
  // Returns with the central ready: the fake is filled before the backend is created, and the
  // queue is drained at the end. writeValue gets no automatic answer, so each test answers its
  // writes itself.
  BackendAlone(std::vector<std::string> flags, std::optional<std::uint16_t> mtu) {
    auto fake = std::make_unique<FakeBluezBus>();
    // Taken before the fake is moved into the backend, which owns it from then on.
    bus = fake.get();
    bus->useQueue(queue);
    // Captures `this`, so the object has to stay where it was built; a copy or move would leave
    // the callback pointing at the old one.
    bus->onStart = [this] { bus->presence(true); };
    for (const char* method : {"getManagedObjects", "connectDevice"}) {
      // No value means the call succeeds at once, without the test's help.
      bus->automaticAnswers[method] = std::nullopt;
    }
    bus->objects[kAdapter] = asAdapter(adapterProperties());
    DeviceProperties device = deviceProperties(kPrinterAddress, "POS-80");
    device.connected = true;
    device.servicesResolved = true;
    bus->objects[kPrinter] = asDevice(device);
    bus->objects[kPrinterService] = asService("18F0");
    bus->objects[kPrinterCharacteristic] = asCharacteristic("2AF1", std::move(flags), mtu);
    backend = std::make_unique<BluezBackend>(queue, std::move(fake));
    central = backend->createCentralManager(delegate, false);
    queue.runUntilIdle();
  }

  // Gives null when the printer is unknown, so callers must check before use. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  std::shared_ptr<Peripheral> printer() {
    const auto found = central->retrievePeripherals({printerId()});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? nullptr : found[0];
  }

  // Declared first and so destroyed last, after the backend and central that work with it.
  VirtualMainQueue queue;
  // Not owned; valid as long as `backend` lives.
  FakeBluezBus* bus = nullptr;
  std::unique_ptr<BluezBackend> backend;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<CentralManager> central;
};

// A refusal by the bus's policy ends every link at once; the refused write's
// own answer belongs to the link that ended and is not delivered after it.
TEST(BluezWrites, AWriteRefusedByThePolicyIsAnsweredByTheEndOfTheLinkOnly) {
  BackendAlone b({"write"}, std::nullopt);
  const auto printer = b.printer();
  ASSERT_TRUE(printer);
  auto& queue = b.queue;
  printer->setDelegate(b.delegate);
  b.central->connect(printer);
  queue.runUntilIdle();
  printer->discoverServices();
  queue.runUntilIdle();
  // The list may be absent as well as empty, so its presence is tested before its size.
  ASSERT_TRUE(printer->services() && printer->services()->size() == 1u);
  const auto service = printer->services()->front();
  printer->discoverCharacteristics(service);
  queue.runUntilIdle();
  ASSERT_TRUE(service->characteristics() && service->characteristics()->size() == 1u);

  const std::vector<std::uint8_t> bytes{1, 2, 3};
  printer->writeValue(bytes, service->characteristics()->front(), WriteType::WithResponse);
  queue.runUntilIdle();
  // Access denied is about the whole bus, not this write: it turns the state to unauthorized and
  // ends the link.
  b.bus->answer("writeValue", BluezError{error_name::kAccessDenied, "Rejected send message"});
  queue.runUntilIdle();

  // No "didWriteValue error" after the disconnect, and none before it: the end of the link is the
  // only word on the write.
  EXPECT_EQ(b.delegate->calls,
            (std::vector<std::string>{"didConnect", "didDiscoverServices",
                                      "didDiscoverCharacteristics", "didDisconnect"}));
  EXPECT_EQ(b.central->state(), ManagerState::Unauthorized);
}

// The limit is the MTU less the 3 bytes of the ATT write header: 185 gives 182. 517 would give 514
// and is cut to 510. A missing MTU, or one below 23, counts as 23 and gives 20.
TEST(BluezWriteLimits, CommandsAndRequestsFollowTheMtu) {
  struct Case {
    std::optional<std::uint16_t> mtu;
    std::int64_t withoutResponse;
    std::int64_t withResponse;
  };
  const Case cases[] = {
      {std::nullopt, 20, 20},
      {23, 20, 20},
      {185, 182, 182},
      // Never more than a printer running bluetoothd takes.
      {517, 510, 510},
      // Below the least MTU a link can have: not believed.
      {0, 20, 20},
      {22, 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu ? std::to_string(*c.mtu) : "none");
    // The printer is not connected through the central here; the limits are read from the
    // characteristic's MTU as bluetoothd's objects hold it.
    BackendAlone b({"write"}, c.mtu);
    const auto printer = b.printer();
    ASSERT_TRUE(printer);
    EXPECT_EQ(printer->maximumWriteValueLength(WriteType::WithoutResponse), c.withoutResponse);
    EXPECT_EQ(printer->maximumWriteValueLength(WriteType::WithResponse), c.withResponse);
  }
}

}  // namespace
}  // namespace morvik::bluez::testing
