/*
 * Sends client requests through a bridge harness to a simulated Bluetooth backend and checks what
 * `connect` leads to: the answer, the status event, and the retrievals, scans, links and cancels
 * the backend sees. A connect waits for readiness, finds the printer by table, retrieval or scan,
 * asks for the link, discovers services, then leaves a session and a GATT preference behind. The
 * tests let it finish or stop it at one of these stages, by time-out, failure or a competing
 * request. Work moves on as a test advances the clock, so a check's place between two advances is
 * part of what it proves. Request ids tie answers to requests, and observation counts show what
 * was asked of the stack.
 */
#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using Kind = SimulatedObservation::Kind;

// The lower-case form of a test identifier, as a client may send it.
std::string lowerId(int n) {
  std::string text = testId(n).toString();
  // `std::tolower` is undefined for negative values other than EOF, hence the step through
  // `unsigned char` where `char` is signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(Connect, ConnectsARetrievedPrinterAndAnnouncesIt) {
  BridgeHarness h;
  // Both write properties are offered; the answer below shows that `withoutResponse` is then the
  // one chosen.
  auto& printer = addPrinter(h, 1, property::kWrite | property::kWriteWithoutResponse);
  printer.behavior().name = "  Receipt 58 \n";
  h.request("c1", "connect", {{"peripheralId", lowerId(1)}});
  h.advanceMs(200);

  // Order matters here: the answer to the request comes first, the event second.
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 2u);
  // Whole JSON values are compared, so a missing or an extra field fails the test, while the order
  // of the keys does not matter.
  EXPECT_EQ(boost::json::value(records[0]), boost::json::parse(R"({"id":"c1","ok":true,"result":{
      "peripheralId":"00000000-0000-0000-0000-000000000001","connected":true,
      "serviceUuid":"FFE0","characteristicUuid":"FFE1","writeType":"withoutResponse",
      "name":"Receipt 58"}})"));
  EXPECT_EQ(boost::json::value(records[1]), boost::json::parse(R"({"event":"statusChanged",
      "peripheralId":"00000000-0000-0000-0000-000000000001","connected":true,
      "reason":"connected","name":"Receipt 58"})"));
  // One retrieval, one link request and no running scan: the printer was found by its identifier
  // alone.
  EXPECT_EQ(countObservations(h, Kind::Retrieve), 1u);
  EXPECT_EQ(countObservations(h, Kind::Connect), 1u);
  EXPECT_FALSE(h.backend.isScanning());
  const auto& preference = h.bridge->gattPreferences().at(testId(1));
  EXPECT_EQ(preference.serviceUuid, bt("FFE0"));
  EXPECT_EQ(preference.characteristicUuid, bt("FFE1"));
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, AConnectedPrinterIsAnsweredAtOnceWithoutReadinessOrChange) {
  BridgeHarness h;
  connectedPrinter(h, 1);
  // Kept from before the request, to show below that the repeated connect leaves the registered
  // session in place.
  const auto session = h.bridge->sessions().at(testId(1));
  // Readiness would now refuse: the answer shows it was never asked.
  h.backend.setAuthorization(Authorization::Denied);

  // The request asks for AAA0 and AAA1, but the answer must report the FFE0 and FFE1 in use. An
  // existing session is not moved to another characteristic, and the remembered preference does
  // not change either.
  h.request(
      "c2", "connect",
      {{"peripheralId", lowerId(1)}, {"serviceUuid", "AAA0"}, {"characteristicUuid", "AAA1"}});
  const auto records = h.takeRecords();
  ASSERT_EQ(records.size(), 1u);  // no event
  EXPECT_EQ(textOf(records[0].at("result").at("serviceUuid")), "FFE0");
  EXPECT_EQ(textOf(records[0].at("result").at("characteristicUuid")), "FFE1");
  EXPECT_TRUE(records[0].at("result").at("connected").as_bool());
  EXPECT_EQ(h.bridge->sessions().at(testId(1)), session);
  EXPECT_EQ(h.bridge->gattPreferences().at(testId(1)).characteristicUuid, bt("FFE1"));

  // Parameter errors still come first: 257 characters fail, 256 with the
  // surrounding spaces counted are accepted.
  h.request("c3", "connect", {{"peripheralId", lowerId(1)}, {"name", std::string(257, 'n')}});
  EXPECT_EQ(errorCode(h.answerTo("c3")), "INVALID_ARGUMENT");
  h.request("c4", "connect",
            {{"peripheralId", lowerId(1)}, {"name", " " + std::string(254, 'n') + " "}});
  EXPECT_TRUE(h.answerTo("c4").at("ok").as_bool());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, APrinterSeenEarlierIsTakenFromTheTableWithoutRetrieval) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  h.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(100);
  // From here a retrieval could not find the printer, so a successful connect has to use what the
  // bridge already knows.
  printer.behavior().retrievable = false;
  // The first connect may have added to this count, so the check below compares with it instead of
  // with zero.
  const auto retrievals = countObservations(h, Kind::Retrieve);

  EXPECT_TRUE(connectPrinter(h, 1, "c2").at("ok").as_bool());
  EXPECT_EQ(countObservations(h, Kind::Retrieve), retrievals);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, AnUnknownPrinterIsSearchedByScanUntilTheTimeOut) {
  BridgeHarness h;
  h.backend.addPeripheral(testId(1));  // not retrievable, never advertises
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  // Readiness has come by 20 ms and retrieval has found nothing, which leaves the operation in its
  // scanning phase.
  h.advanceMs(20);
  EXPECT_TRUE(h.backend.isScanning());
  EXPECT_EQ(h.bridge->connectOperations().at(testId(1))->phase, ConnectPhase::Locating);

  // The clock reaches 20 + 15009 - 20 = 15009 ms, the last millisecond before 10 + 15000. The next
  // step of 1 ms must bring the failure, which pins the limit exactly.
  h.advanceMs(15000 - 20 + 10 - 1);  // the time-out counts from readiness at 10 ms
  EXPECT_TRUE(h.answersTo("c1").empty());
  h.advanceMs(1);
  EXPECT_TRUE(isFailure(h.answerTo("c1"), "PRINTER_CONNECTION_FAILED",
                        "Timed out while connecting to the printer."));
  // The printer was never located, so no link was requested and there is none to cancel.
  EXPECT_EQ(countObservations(h, Kind::Cancel), 0u);
  EXPECT_FALSE(h.backend.isScanning());
  EXPECT_FALSE(h.bridge->isScanning());
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// A printer retrieval does not know, advertising every 100 ms.
SimulatedPeripheral& addAdvertisingPrinter(BridgeHarness& h, int n,
                                           std::optional<std::string> localName) {
  auto& printer = addPrinter(h, n, property::kWrite, "Platform name");
  printer.behavior().retrievable = false;
  SimulatedBehavior::AdvertisingSpec advertising;
  // With `std::nullopt` the advertisement carries no name, and the platform name set above remains
  // as a candidate.
  advertising.localName = std::move(localName);
  h.backend.setAdvertising(testId(n), advertising);
  return printer;
}

// Three names compete: "Platform name", "Requested" and the advertised "  Shop Printer ". The
// advertised one wins and is trimmed before it is reported.
TEST(Connect, LocatesThePrinterByScanAndPrefersTheAdvertisedName) {
  BridgeHarness h;
  addAdvertisingPrinter(h, 1, "  Shop Printer ");
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}, {"name", "Requested"}});
  // Readiness at 10 ms plus the 100 ms interval puts the first sighting at 110 ms, so at 50 ms the
  // scan runs and no link has been asked for.
  h.advanceMs(50);
  EXPECT_TRUE(h.backend.isScanning());
  EXPECT_EQ(countObservations(h, Kind::Connect), 0u);

  h.advanceMs(100);  // sighted at 110 ms: the link is requested, the scan stops
  EXPECT_EQ(countObservations(h, Kind::Connect), 1u);
  EXPECT_FALSE(h.backend.isScanning());
  h.advanceMs(200);
  const auto answer = h.answerTo("c1");
  ASSERT_TRUE(answer.at("ok").as_bool()) << answer;
  EXPECT_EQ(textOf(answer.at("result").at("name")), "Shop Printer");
  EXPECT_EQ(textOf(h.events().at(0).at("name")), "Shop Printer");
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, ALocatingConnectSharesTheScanOfARunningDiscovery) {
  BridgeHarness h;
  addAdvertisingPrinter(h, 1, std::nullopt);
  // The discovery lasts 1000 ms and the connect is done within 400 ms. The scan must therefore
  // outlive the connect and stop when the discovery ends.
  h.request("f1", "discover", {{"timeoutMs", 1000}});
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(400);
  EXPECT_TRUE(h.answerTo("c1").at("ok").as_bool());
  EXPECT_EQ(textOf(h.answerTo("c1").at("result").at("name")), "Platform name");
  EXPECT_TRUE(h.backend.isScanning());  // the discovery still needs it
  h.advanceMs(1000);
  EXPECT_TRUE(h.answerTo("f1").at("ok").as_bool());
  EXPECT_FALSE(h.backend.isScanning());
  // A second start would mean that the connect had opened a scan of its own instead of joining the
  // running one.
  EXPECT_EQ(countObservations(h, Kind::ScanStarted), 1u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, TimeOutCancelsARequestedLinkAndALateLinkUpIsDropped) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  // Longer than the 15 s limit, so the time-out strikes while the link is still only requested.
  printer.behavior().connectDelay = std::chrono::seconds(20);
  printer.behavior().disconnectDelay.reset();  // the stack ignores the cancel
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(15010);
  EXPECT_TRUE(isFailure(h.answerTo("c1"), "PRINTER_CONNECTION_FAILED",
                        "Timed out while connecting to the printer."));
  EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);

  h.advanceMs(6000);  // the link comes up at 20 s: nobody waits for it
  // The clock is now at 21010 ms. The link that came up after the failure is cancelled as well, or
  // it would stay open with no session to own it. The client hears nothing more: the output still
  // holds the one answer.
  EXPECT_EQ(countObservations(h, Kind::Cancel), 2u);
  EXPECT_EQ(h.output.size(), 1u);
  EXPECT_TRUE(h.bridge->sessions().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, TimeOutDuringDiscoveryCancelsTheLink) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  // The link itself comes up, but discovery would take 20 s. The one time-out covers this stage
  // too, and it must take down a link that is already established.
  printer.behavior().discoveryDelay = std::chrono::seconds(20);
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(15010);
  EXPECT_TRUE(isFailure(h.answerTo("c1"), "PRINTER_CONNECTION_FAILED",
                        "Timed out while connecting to the printer."));
  EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);
  // At 25010 ms the slow discovery would have ended; its result must not produce a second answer.
  h.advanceMs(10000);
  EXPECT_EQ(h.output.size(), 1u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, LinkFailureReportsThePlatformErrorOrAFixedMessage) {
  for (const auto& [error, message] :
       {std::pair<std::optional<std::string>, std::string>{"Peer removed pairing information.",
                                                           "Peer removed pairing information."},
        {std::nullopt, "Could not connect to the printer."}}) {
    // A fresh harness for each case keeps the ids, the output and the pending timers apart.
    BridgeHarness h;
    auto& printer = addPrinter(h, 1);
    printer.behavior().connectResult = SimulatedBehavior::ConnectResult::Fail;
    printer.behavior().connectError = error;
    h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
    h.advanceMs(100);
    EXPECT_TRUE(isFailure(h.answerTo("c1"), "PRINTER_CONNECTION_FAILED", message.c_str()));
    EXPECT_TRUE(h.bridge->connectOperations().empty());
    h.advanceMs(20000);  // the cancelled time-out never writes
    EXPECT_EQ(h.output.size(), 1u);
    EXPECT_TRUE(h.everyRequestAnsweredOnce());
  }
}

TEST(Connect, PlatformTextThatIsNotUtf8IsRepairedSoTheAnswerIsWritten) {
  BridgeHarness h;
  // The length of 4 takes in C, a, f and the byte C3, which opens a two-byte UTF-8 sequence that
  // never ends. The stray byte becomes U+FFFD, written EF BF BD, and the three letters stay.
  addPrinter(h, 1, property::kWrite, std::string("Caf\xC3", 4));
  EXPECT_EQ(textOf(connectPrinter(h, 1, "c1").at("result").at("name")), "Caf\xEF\xBF\xBD");

  auto& other = addPrinter(h, 2);
  other.behavior().connectResult = SimulatedBehavior::ConnectResult::Fail;
  // FF cannot occur in UTF-8. Error text is repaired in the same way as names, byte by byte, with
  // the rest of the message kept.
  other.behavior().connectError = std::string("bad \xFF byte");
  EXPECT_EQ(errorMessage(connectPrinter(h, 2, "c2")), "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, ASecondConnectWhileOneIsPendingIsRefusedAndTheFirstGoesOn) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  printer.behavior().connectDelay = std::chrono::milliseconds(100);
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(20);
  // Held to show that the refused request neither replaces nor removes the operation of the first
  // one.
  const auto pending = h.bridge->connectOperations().at(testId(1));
  h.request("c2", "connect", {{"peripheralId", lowerId(1)}});
  // Read without advancing the clock: the refusal is immediate and does not wait for the first
  // connect to end.
  EXPECT_TRUE(isFailure(h.answerTo("c2"), "CONNECTION_IN_PROGRESS",
                        "A connection to this printer is already in progress."));
  EXPECT_EQ(h.bridge->connectOperations().at(testId(1)), pending);
  h.advanceMs(200);
  EXPECT_TRUE(h.answerTo("c1").at("ok").as_bool());
  EXPECT_EQ(countObservations(h, Kind::Connect), 1u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, OfTwoConnectsWaitingForReadinessTheLaterIsRefusedWhenReady) {
  BridgeHarness h;
  addPrinter(h, 1);
  // The adapter reports its state after 500 ms. Until then both connects wait, and no operation
  // exists that the second could collide with.
  h.backend.setInitialState(ManagerState::PoweredOn, std::chrono::milliseconds(500));
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.request("c2", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(400);
  EXPECT_TRUE(h.output.empty());
  EXPECT_EQ(h.bridge->waitingForReadinessCount(), 2u);

  h.advanceMs(100);  // the state report releases both, in arrival order
  // At 500 ms "c1" goes first and registers its operation; "c2" then finds it and is refused,
  // while "c1" still waits for its link.
  EXPECT_TRUE(isFailure(h.answerTo("c2"), "CONNECTION_IN_PROGRESS",
                        "A connection to this printer is already in progress."));
  EXPECT_TRUE(h.answersTo("c1").empty());
  h.advanceMs(200);
  EXPECT_TRUE(h.answerTo("c1").at("ok").as_bool());
  EXPECT_EQ(countObservations(h, Kind::Connect), 1u);
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, AConnectWhileADisconnectIsPendingIsRefusedAndChangesNothing) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1);
  // Keeps the disconnect pending for a full second, so that the connect below arrives in the
  // middle of it.
  printer.behavior().disconnectDelay = std::chrono::seconds(1);
  h.request("d1", "disconnect", {{"peripheralId", testId(1).toString()}});
  const auto connects = countObservations(h, Kind::Connect);

  h.request("c2", "connect", {{"peripheralId", testId(1).toString()}});
  EXPECT_TRUE(
      isFailure(h.answerTo("c2"), "DISCONNECT_IN_PROGRESS", "This printer is being disconnected."));
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_EQ(countObservations(h, Kind::Connect), connects);
  h.advanceMs(1000);
  EXPECT_TRUE(h.answerTo("d1").at("ok").as_bool());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(Connect, ReadinessFailureCreatesNoOperation) {
  BridgeHarness h;
  addPrinter(h, 1);
  h.backend.setInitialState(ManagerState::PoweredOff);
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(100);
  EXPECT_TRUE(isFailure(h.answerTo("c1"), "BLUETOOTH_DISABLED", "Bluetooth is turned off."));
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_EQ(countObservations(h, Kind::Connect), 0u);
}

// An empty `platformName` or `requestedName` means that no such name is given. An empty `expected`
// means that the "name" key must be absent, not blank.
struct NameCase {
  const char* label;
  std::optional<std::string> platformName;
  std::optional<std::string> requestedName;
  std::optional<std::string> expected;
};

// The case's label, not its bytes, in test output.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class CandidateName : public ::testing::TestWithParam<NameCase> {};

// These printers are found without a scan, so no advertised name takes part and only two
// candidates remain.
TEST_P(CandidateName, PrefersTheRequestedNameThenThePlatformName) {
  const auto& c = GetParam();
  BridgeHarness h;
  addPrinter(h, 1, property::kWrite, c.platformName);
  boost::json::object params;
  // The key is left out when there is no name, which keeps a missing name distinct from the blank
  // one of "blankRequestFallsBack".
  if (c.requestedName) params["name"] = *c.requestedName;
  const auto answer = connectPrinter(h, 1, "c1", params);
  const auto events = h.events();
  ASSERT_EQ(events.size(), 1u);
  if (c.expected) {
    EXPECT_EQ(textOf(answer.at("result").at("name")), *c.expected);
    EXPECT_EQ(textOf(events[0].at("name")), *c.expected);
  } else {
    EXPECT_FALSE(answer.at("result").as_object().contains("name"));
    EXPECT_FALSE(events[0].contains("name"));
  }
}

// A name is trimmed before it is judged: "   " becomes empty and gives way to "Platform", and " \n
// " leaves no name at all. The labels become part of the test names, so they must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateName,
    ::testing::Values(NameCase{"requestedBeatsPlatform", "Platform", "  Requested ", "Requested"},
                      NameCase{"platformTrimmed", " Platform\t", std::nullopt, "Platform"},
                      NameCase{"blankRequestFallsBack", "Platform", "   ", "Platform"},
                      NameCase{"nothingButWhiteSpace", " \n ", std::nullopt, std::nullopt},
                      NameCase{"noNameAtAll", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Connect, ARequestNamingOnlyTheServiceKeepsTheRememberedCharacteristic) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  // Both characteristics are writable and share one service, so the preference alone decides
  // between them.
  printer.behavior().services = {
      {bt("FFE0"), {{bt("FFE1"), property::kWrite}, {bt("AAA1"), property::kWrite}}}};
  auto first =
      connectPrinter(h, 1, "c1", {{"serviceUuid", "ffe0"}, {"characteristicUuid", "aaa1"}});
  EXPECT_EQ(textOf(first.at("result").at("characteristicUuid")), "AAA1");

  // Disconnecting first is essential: a connect to a connected printer is answered from the
  // existing session and would choose nothing. The 100 ms let the disconnect finish, since a
  // connect during it is refused.
  const auto reconnect = [&](const std::string& id, boost::json::object params) {
    h.request("d-" + id, "disconnect", {{"peripheralId", testId(1).toString()}});
    h.advanceMs(100);
    return connectPrinter(h, 1, id, std::move(params));
  };
  // Without preference the known FFE1 would win; the remembered AAA1 does.
  EXPECT_EQ(textOf(reconnect("c2", {}).at("result").at("characteristicUuid")), "AAA1");
  EXPECT_EQ(
      textOf(reconnect("c3", {{"serviceUuid", "FFE0"}}).at("result").at("characteristicUuid")),
      "AAA1");
  EXPECT_EQ(
      textOf(
          reconnect("c4", {{"characteristicUuid", "FFE1"}}).at("result").at("characteristicUuid")),
      "FFE1");
  // An explicit choice also replaces the remembered one: FFE1 now stands where AAA1 was.
  EXPECT_EQ(h.bridge->gattPreferences().at(testId(1)).characteristicUuid, bt("FFE1"));
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
