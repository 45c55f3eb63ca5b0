#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/unicode_text.h"
#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

namespace key = advertisement_key;
using Services = std::vector<BluetoothUuid>;
using Kind = SimulatedObservation::Kind;

// The simulated central reports its first state this long after creation.
constexpr long long kFirstStateMs = 10;

// With no services the key is left out altogether, so the advertisement looks like one that
// carries just a name.
AdvertisementData named(const std::string& name, Services services = {}) {
  AdvertisementData data{{key::kLocalName, name}};
  if (!services.empty()) data[key::kServiceUuids] = std::move(services);
  return data;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Sends a discover and runs the clock until it has been answered or runs.
  void discover(const std::string& id, int timeoutMs, std::vector<Uuid> saved = {}) {
    boost::json::object params{{"timeoutMs", timeoutMs}};
    if (!saved.empty()) {
      boost::json::array ids;
      for (const auto& uuid : saved) ids.emplace_back(uuid.toString());
      params["savedPeripheralIds"] = std::move(ids);
    }
    h.request(id, "discover", params);
    // Without a central there is no first state to wait for, so the clock stays where it is.
    if (!h.backend.centralCreated() || !h.bridge->hasCentralManager()) return;
    // Moves the clock for the first discover of a test only; later ones find a known state. The
    // time-out starts at readiness, so these 10 ms do not shorten it.
    if (h.backend.state() == ManagerState::Unknown) h.advanceMs(kFirstStateMs);
  }

  // One advertisement, delivered now.
  void sight(const Uuid& id, AdvertisementData data, int rssi = -50) {
    // Also called for peripherals that exist already. That must keep their behaviour, because one
    // test sets a platform name before it calls this.
    h.backend.addPeripheral(id);
    h.backend.advertise(id, std::move(data), rssi);
    h.runUntilIdle();
  }

  // The devices of the one answer to `id`.
  boost::json::array devicesOf(const std::string& id) {
    const auto answer = h.answerTo(id);
    // EXPECT rather than ASSERT, as ASSERT works only in functions returning void. The check below
    // then avoids an exception from at() when the request failed.
    EXPECT_EQ(answer.at("ok"), true) << boost::json::serialize(answer);
    if (!answer.contains("result")) return {};
    return answer.at("result").at("devices").as_array();
  }

  std::vector<std::string> namesOf(const boost::json::array& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices) {
      const auto* name = device.as_object().if_contains("name");
      // Keeps a missing name apart from an empty one.
      names.push_back(name ? std::string(name->as_string()) : "<none>");
    }
    return names;
  }

  int scanStarts() const {
    // Counts scans started with duplicates allowed; one started without them would not be seen
    // here.
    return static_cast<int>(std::count_if(
        h.backend.observations().begin(), h.backend.observations().end(),
        [](const auto& o) { return o.kind == Kind::ScanStarted && o.allowDuplicates; }));
  }

  BridgeHarness h;
};

// The scan runs for `timeoutMs`, 15000 ms when the request names none, counted
// from the moment the central is ready; the answer comes at its end and not a
// millisecond before.
TEST_F(DiscoveryTest, AnswersAnEmptyListAfterTheTimeOutCountedFromReadiness) {
  struct Case {
    const char* what;
    boost::json::object params;
    long long scanMs;
  };
  const Case cases[] = {
      {"timeoutMs given", {{"timeoutMs", 1000}}, 1000},
      {"no timeoutMs", {}, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeHarness world;
    world.backend.setInitialState(ManagerState::PoweredOn, std::chrono::milliseconds(700));
    world.request("d1", "discover", c.params);
    world.advanceMs(700);
    ASSERT_TRUE(world.bridge->hasDiscovery());
    EXPECT_TRUE(world.backend.isScanning());

    world.advanceMs(c.scanMs - 1);
    EXPECT_TRUE(world.output.empty());
    world.advanceMs(1);
    EXPECT_EQ(world.output,
              std::vector<std::string>{R"({"id":"d1","ok":true,"result":{"devices":[]}})"
                                       "\n"});
    EXPECT_FALSE(world.bridge->hasDiscovery());
    EXPECT_FALSE(world.backend.isScanning());
    EXPECT_FALSE(world.bridge->isScanning());
  }
}

TEST_F(DiscoveryTest, WritesTheDeviceObject) {
  discover("d1", 1000);
  // Services from the three sources; the 16-bit entry given in 128-bit form
  // is written with four digits.
  sight(testId(1),
        {{key::kLocalName, std::string(" Kitchen Receipt ")},
         {key::kServiceUuids, Services{bt("000018f0-0000-1000-8000-00805f9b34fb")}},
         {key::kOverflowServiceUuids, Services{bt("E7810A71-73AE-499D-8C15-FAA9AEF0C3F2")}},
         {key::kServiceData, ServiceDataMap{{bt("0000FEAA"), {}}, {bt("12345678"), {}}}},
         {key::kIsConnectable, 1.0}},
        -58);
  // A weaker second sighting: the flag must stay true and the signal must stay -58, as the
  // expected text shows.
  sight(testId(1), {{key::kIsConnectable, 0.0}}, kNoRssiReading);
  // Known by its service only: no name, no connectable flag.
  sight(testId(2), {{key::kServiceUuids, Services{bt("FFE0")}}}, kNoRssiReading);
  h.advanceMs(1000);

  const auto devices = devicesOf("d1");
  ASSERT_EQ(devices.size(), 2u);
  // The services are sorted by their written form, whichever source they came from. 0000FEAA
  // shrinks to FEAA, but 12345678 does not fit in 16 bits and keeps its eight digits.
  EXPECT_EQ(boost::json::serialize(devices[0]),
            R"({"peripheralId":"00000000-0000-0000-0000-000000000001","name":"Kitchen Receipt",)"
            R"("rssi":-58,"isConnectable":true,"serviceUuids":["12345678","18F0",)"
            R"("E7810A71-73AE-499D-8C15-FAA9AEF0C3F2","FEAA"],"matchPriority":0,)"
            R"("matchReason":"known_service:18F0"})");
  EXPECT_EQ(boost::json::serialize(devices[1]),
            R"({"peripheralId":"00000000-0000-0000-0000-000000000002","rssi":-127,)"
            R"("serviceUuids":["FFE0"],"matchPriority":0,"matchReason":"known_service:FFE0"})");
}

TEST_F(DiscoveryTest, ReportsWhatTheClassifierReportsWithTheSavedFlag) {
  const Uuid saved = testId(1);
  // testId(9) is saved but not sighted, and must not appear in the answer.
  discover("d1", 1000, {saved, testId(9)});
  sight(testId(1), named("MyPrinter"));
  sight(testId(2), named("MyScale2"));
  // This and the next two are left out of the answer: the third despite its FFE0 service, the
  // fourth because it says it is not connectable, the fifth because nothing is known about it.
  sight(testId(3), named("JBL Flip 5", {bt("FFE0")}));
  sight(testId(4), {{key::kLocalName, std::string("POS-58")}, {key::kIsConnectable, 0.0}});
  sight(testId(5), {});
  h.advanceMs(1000);

  const auto devices = devicesOf("d1");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].at("peripheralId").as_string(), testId(1).toString());
  EXPECT_EQ(devices[0].at("matchPriority"), 2);
  EXPECT_EQ(devices[0].at("matchReason"), "previously_saved_printer");
  EXPECT_EQ(devices[1].at("peripheralId").as_string(), testId(2).toString());
  EXPECT_EQ(devices[1].at("matchPriority"), 3);
  EXPECT_EQ(devices[1].at("matchReason"), "other_named_connectable_device");
}

TEST_F(DiscoveryTest, SortsByPriorityThenSignalThenNameByScalarValues) {
  discover("d1", 1000);
  sight(testId(1), named("Printer 60"), -60);
  sight(testId(2), named("Printer 45"), -45);
  // The strongest signal of all, yet expected last: signal is compared only between devices of
  // equal priority.
  sight(testId(3), named("Unknown gadget"), -10);
  sight(testId(4), named("Receipt", {bt("FF00")}), -90);
  // Same service and signal as the one before, so the name decides, and a missing name sorts
  // first.
  sight(testId(5), {{key::kServiceUuids, Services{bt("FF00")}}}, -90);
  // Equal priority and signal: by the scalar values of the NFC forms, so a
  // decomposed "A" + ring sorts as U+00C5, after every ASCII letter.
  sight(testId(6), named("Printer b"), -70);
  sight(testId(7), named("Printer A\u030A"), -70);
  sight(testId(8), named("Printer C"), -70);
  sight(testId(9), named("Printer B"), -70);
  h.advanceMs(1000);

  EXPECT_EQ(
      namesOf(devicesOf("d1")),
      (std::vector<std::string>{"<none>", "Receipt", "Printer 45", "Printer 60", "Printer B",
                                "Printer C", "Printer b", "Printer A\u030A", "Unknown gadget"}));
}

TEST_F(DiscoveryTest, KeepsTheFirst256AfterSorting) {
  discover("d1", 1000);
  // Advertised strongest last, so that neither arrival nor identifier order
  // matches the ranking.
  for (int i = 300; i >= 1; --i) {
    h.backend.addPeripheral(testId(i));
    // Queues all 300 before the clock runs. Cutting by arrival would keep -300 to -45; cutting
    // after the sort keeps -1 to -256.
    h.backend.advertise(testId(i), named("Printer " + std::to_string(i)), -i);
  }
  h.runUntilIdle();
  h.advanceMs(1000);

  const auto devices = devicesOf("d1");
  ASSERT_EQ(devices.size(), 256u);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Index 0 must hold -1 and index 255 must hold -256, which checks both the order and the cut.
    EXPECT_EQ(devices[i].at("rssi"), -static_cast<int>(i) - 1);
  }
}

TEST_F(DiscoveryTest, ReportsOnlyPeripheralsSeenDuringThisDiscoveryWithEarlierEvidence) {
  discover("d1", 1000);
  sight(testId(1), named("Printer one"));
  sight(testId(2),
        {{key::kLocalName, std::string("Gadget")},
         {key::kOverflowServiceUuids, Services{bt("FFE0")}},
         {key::kIsConnectable, 1.0}},
        -66);
  h.advanceMs(1000);
  ASSERT_EQ(devicesOf("d1").size(), 2u);

  // The second discovery sees only the second peripheral, and only with an
  // advertisement that carries nothing; what was learnt before still counts.
  discover("d2", 1000, {testId(1)});
  // Adds FEAA and nothing else. The name, -66, the connectable flag and FFE0 in the expected text
  // all come from d1.
  sight(testId(2), {{key::kServiceData, ServiceDataMap{{bt("FEAA"), {}}}}}, kNoRssiReading);
  h.advanceMs(1000);
  const auto devices = devicesOf("d2");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(boost::json::serialize(devices[0]),
            R"({"peripheralId":"00000000-0000-0000-0000-000000000002","name":"Gadget",)"
            R"("rssi":-66,"isConnectable":true,"serviceUuids":["FEAA","FFE0"],)"
            R"("matchPriority":0,"matchReason":"known_service:FFE0"})");
}

TEST_F(DiscoveryTest, NamesFromStrangersAreWrittenAsValidJson) {
  // Filled with 62 characters of four bytes each, 248 bytes in all, and expected back uncut.
  std::string emoji;
  while (emoji.size() < 248) emoji += "\xF0\x9F\x98\x80";
  discover("d1", 1000);
  sight(testId(1), named(std::string("Pr\xFF\x01nter\x1F\"\\ \xC3")));
  // These three bytes encode a surrogate, which UTF-8 forbids, so each one becomes U+FFFD. The
  // empty advertisement below makes the bridge fall back to this name.
  h.backend.addPeripheral(testId(2)).behavior().name = "\xED\xA0\x80 lone surrogate";
  sight(testId(2), {});
  sight(testId(3), named(emoji));
  h.advanceMs(1000);

  ASSERT_EQ(h.output.size(), 1u);
  EXPECT_TRUE(text::isValidUtf8(h.output[0]));
  auto names = namesOf(devicesOf("d1"));
  // Sorted by bytes, since this test is about the text of the names and not about their ranking.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Pr\uFFFD\x01nter\x1F\"\\ \uFFFD",
                                             "\uFFFD\uFFFD\uFFFD lone surrogate", emoji}));
}

TEST_F(DiscoveryTest, SecondDiscoverWhileOneRunsIsRefusedBeforeItsParameters) {
  discover("d1", 2000);
  h.advanceMs(500);
  // The time-out is not a number, so an argument error here would mean that the parameters were
  // read before the check for a running discovery.
  h.request("d2", "discover", {{"timeoutMs", "soon"}});
  EXPECT_EQ(errorCode(h.answerTo("d2")), "DISCOVERY_IN_PROGRESS");
  EXPECT_EQ(errorMessage(h.answerTo("d2")), "Bluetooth discovery is already running.");
  sight(testId(1), named("Printer"));
  h.advanceMs(1500);
  EXPECT_EQ(devicesOf("d1").size(), 1u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// Both requests pass the dispatcher's check while they wait for readiness;
// the later one must not replace the running discovery.
TEST_F(DiscoveryTest, OverlappingWaitersGetOneDiscoveryAndOneRefusal) {
  h.backend.setInitialState(ManagerState::PoweredOn, std::chrono::milliseconds(300));
  h.request("d1", "discover", {{"timeoutMs", 1000}});
  h.advanceMs(100);
  h.request("d2", "discover", {{"timeoutMs", 5000}});
  // No refusal yet: at 100 ms d1 is still waiting for the central, so there is no running
  // discovery for d2 to collide with.
  EXPECT_TRUE(h.output.empty());
  // Reaches readiness at 300 ms. d1 starts its discovery, and d2 has to repeat the check at this
  // point and be refused.
  h.advanceMs(200);

  EXPECT_EQ(errorCode(h.answerTo("d2")), "DISCOVERY_IN_PROGRESS");
  EXPECT_EQ(errorMessage(h.answerTo("d2")), "Bluetooth discovery is already running.");
  sight(testId(1), named("Printer"));
  h.advanceMs(1000);
  EXPECT_EQ(devicesOf("d1").size(), 1u);
  EXPECT_FALSE(h.bridge->hasDiscovery());
  // Covers the 5000 ms asked for by d2, in case its refusal left a timer behind.
  h.advanceMs(5000);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// A reset ends the platform's scan; when the central is powered on again the
// running discovery needs the scan started again.
TEST_F(DiscoveryTest, ScanResumesWhenTheCentralReturnsFromResetting) {
  discover("d1", 2000);
  h.backend.setState(ManagerState::Resetting);
  h.runUntilIdle();
  // The bridge must drop its own scanning flag on the reset, or it would take the scan for running
  // and not start it again.
  EXPECT_FALSE(h.bridge->isScanning());
  h.backend.setState(ManagerState::PoweredOn);
  h.runUntilIdle();
  EXPECT_TRUE(h.backend.isScanning());
  // One start from the request and one from the return to PoweredOn; the discovery itself is the
  // same, so d1 still gets its one answer.
  EXPECT_EQ(scanStarts(), 2);
  sight(testId(1), named("Printer"));
  h.advanceMs(2000);
  EXPECT_EQ(devicesOf("d1").size(), 1u);
}

// --- Live discovery: deviceFound events while the scan runs -------------

class LiveDiscoveryTest : public DiscoveryTest {
 protected:
  void discoverLive(const std::string& id, int timeoutMs, std::vector<Uuid> saved = {}) {
    boost::json::object params{{"timeoutMs", timeoutMs}, {"progress", true}};
    if (!saved.empty()) {
      boost::json::array ids;
      for (const auto& uuid : saved) ids.emplace_back(uuid.toString());
      params["savedPeripheralIds"] = std::move(ids);
    }
    h.request(id, "discover", params);
    if (h.backend.state() == ManagerState::Unknown) h.advanceMs(kFirstStateMs);
  }

  // "<peripheral number>:<name or <none>>:<reason>" of every event so far,
  // after checking that each is a deviceFound for `requestId`.
  std::vector<std::string> announced(const std::string& requestId) {
    std::vector<std::string> seen;
    for (const auto& event : h.events()) {
      EXPECT_EQ(event.at("event"), "deviceFound");
      EXPECT_EQ(event.at("requestId"), boost::json::value(requestId));
      EXPECT_EQ(event.size(), 3u) << boost::json::serialize(event);
      const auto& device = event.at("device").as_object();
      const std::string id(device.at("peripheralId").as_string());
      const auto* name = device.if_contains("name");
      seen.push_back(id.substr(id.size() - 2) + ":" +
                     (name ? std::string(name->as_string()) : "<none>") + ":" +
                     std::string(device.at("matchReason").as_string()));
    }
    return seen;
  }
};

TEST_F(LiveDiscoveryTest, TellsEachReportedDeviceWhenFirstHeardAndWhenItsNameOrReasonChanges) {
  discoverLive("d1", 5000, {testId(4)});
  sight(testId(1), named("Printer A"), -70);
  sight(testId(1), named("Printer A"), -40);  // a new signal reading only
  sight(testId(1), {}, -41);                  // nothing new at all
  sight(testId(2), {});                       // never reported: no name, no service
  sight(testId(3), named("JBL Flip 5"));      // excluded
  sight(testId(1), named("Printer B"));       // renamed
  // A named gadget, then its printer service: a new reason, same name.
  sight(testId(5), {{key::kLocalName, std::string("Gadget")}, {key::kIsConnectable, 1.0}});
  sight(testId(5), {{key::kServiceUuids, Services{bt("18F0")}}});
  sight(testId(5), {{key::kServiceUuids, Services{bt("FFE0")}}});  // the reason stays
  // Saved, unnamed at first: reported only once it has a name.
  sight(testId(4), {});
  sight(testId(4), named("Counter"));
  // Not reported before, now reported: counts as first heard.
  sight(testId(2), named("Thermal 58"));

  EXPECT_EQ(announced("d1"),
            (std::vector<std::string>{
                "01:Printer A:printer_name", "01:Printer B:printer_name",
                "05:Gadget:other_named_connectable_device", "05:Gadget:known_service:18F0",
                "04:Counter:previously_saved_printer", "02:Thermal 58:printer_name"}));
  EXPECT_TRUE(h.answersTo("d1").empty());
  h.advanceMs(5000);
  EXPECT_EQ(devicesOf("d1").size(), 4u);
  EXPECT_TRUE(h.output.back().starts_with(R"({"id":"d1","ok":true,)"));
}

TEST_F(LiveDiscoveryTest, AnEventCarriesTheDeviceObjectOfTheAnswer) {
  discoverLive("d1", 1000);
  sight(testId(1),
        {{key::kLocalName, std::string("Kitchen")},
         {key::kServiceUuids, Services{bt("18F0"), bt("FEAA")}},
         {key::kIsConnectable, 1.0}},
        -58);
  ASSERT_EQ(h.output.size(), 1u);
  EXPECT_EQ(h.output[0], R"({"requestId":"d1","device":{"peripheralId":)"
                         R"("00000000-0000-0000-0000-000000000001","name":"Kitchen","rssi":-58,)"
                         R"("isConnectable":true,"serviceUuids":["18F0","FEAA"],"matchPriority":0,)"
                         R"("matchReason":"known_service:18F0"},"event":"deviceFound"})"
                         "\n");
  h.advanceMs(1000);
  const auto devices = devicesOf("d1");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], h.events().at(0).at("device"));
}

// The same sightings with and without live discovery give the same answer;
// without it nothing else is written.
TEST_F(LiveDiscoveryTest, TheAnswerIsTheSameWithOrWithoutEvents) {
  std::vector<std::string> answers;
  for (const bool live : {false, true}) {
    BridgeHarness run;
    run.request("d1", "discover", {{"timeoutMs", 1000}, {"progress", live}});
    run.advanceMs(kFirstStateMs);
    for (int i = 300; i >= 1; --i) {
      run.backend.addPeripheral(testId(i));
      run.backend.advertise(testId(i), named((i % 3 ? "Printer " : "Thing ") + std::to_string(i)),
                            -i);
      run.backend.advertise(testId(i), named("Printer " + std::to_string(i)), -i);
    }
    run.runUntilIdle();
    run.advanceMs(1000);
    ASSERT_EQ(run.output.size(), live ? 300u + 100u + 1u : 1u);
    answers.push_back(run.output.back());
    if (live) {
      // Every device heard is told, even those the answer's cap leaves out.
      std::set<std::string> told;
      for (const auto& event : run.events()) {
        told.insert(std::string(event.at("device").at("peripheralId").as_string()));
      }
      EXPECT_EQ(told.size(), 300u);
    }
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(boost::json::parse(answers[1]).at("result").at("devices").as_array().size(), 256u);
}

TEST_F(LiveDiscoveryTest, NothingIsToldOutsideTheLiveDiscovery) {
  // Heard while a connection looks for its printer and no discovery runs.
  h.backend.setInitialState(ManagerState::PoweredOn, std::chrono::milliseconds(1));
  h.request("c1", "connect", {{"peripheralId", testId(9).toString()}});
  h.advanceMs(1);
  sight(testId(1), named("Printer A"));
  EXPECT_TRUE(h.events().empty());

  discoverLive("d1", 1000);
  sight(testId(1), named("Printer A"));
  h.advanceMs(1000);
  EXPECT_EQ(announced("d1"), std::vector<std::string>{"01:Printer A:printer_name"});
  // After the answer, and in a later discovery without events.
  sight(testId(2), named("Printer B"));
  discover("d2", 1000);
  sight(testId(3), named("Printer C"));
  h.advanceMs(1000);
  EXPECT_EQ(h.events().size(), 1u);

  // A later live discovery tells again what an earlier one already told.
  discoverLive("d3", 1000);
  sight(testId(1), named("Printer A"));
  EXPECT_EQ(h.events().size(), 2u);
  EXPECT_EQ(h.events().back().at("requestId"), "d3");
}

TEST_F(LiveDiscoveryTest, BluetoothSwitchedOffEndsTheEvents) {
  discoverLive("d1", 5000);
  sight(testId(1), named("Printer A"));
  h.backend.setState(ManagerState::PoweredOff);
  h.runUntilIdle();
  EXPECT_EQ(errorCode(h.answerTo("d1")), "BLUETOOTH_DISABLED");
  h.backend.setState(ManagerState::PoweredOn);
  h.runUntilIdle();
  sight(testId(2), named("Printer B"));
  h.advanceMs(5000);
  EXPECT_EQ(announced("d1"), std::vector<std::string>{"01:Printer A:printer_name"});
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
