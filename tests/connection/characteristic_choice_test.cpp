/*
 * Checks how the characteristic to print through is picked, first on the choosing function alone
 * and then through a whole simulated connect. The table over candidates gives service and
 * characteristic pairs plus an optional preference and expects an index. The discovery table gives
 * a printer's services and errors and expects either the chosen pair and write type or a failure
 * with the link cancelled. The last tests cover order and timing: the failure is written before
 * the cancel, a stray report is ignored, and a stale session ends before a new connection. They
 * use the harness clock, so delays are exact.
 */
#include "connection/characteristic_choice.h"

#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik::testing {
namespace {

using Kind = SimulatedObservation::Kind;
using ServiceSpec = SimulatedBehavior::ServiceSpec;

// --- The choice over candidates ---------------------------------------------

struct ChoiceCase {
  const char* label;
  // The order is the order of the report, which settles ties.
  std::vector<std::pair<const char*, const char*>> candidates;  // service, characteristic
  // An empty optional means no preference. The two preferences are independent, so a case may give
  // a characteristic without a service.
  std::optional<const char*> preferredService;
  std::optional<const char*> preferredCharacteristic;
  // An index into candidates, which also tells apart two candidates with the same UUIDs.
  std::size_t expected;
};

// The case's label, not its bytes, in test output.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.label;
}

class WriteCharacteristicChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(WriteCharacteristicChoice, PicksTheExpectedCandidate) {
  const auto& c = GetParam();
  std::vector<WriteCandidate> candidates;
  for (const auto& [service, characteristic] : c.candidates) {
    candidates.push_back({bt(service), bt(characteristic)});
  }
  GattPreference preference;
  // A field is set only when the case gives it, so the function sees a missing preference as
  // missing and not as some default UUID.
  if (c.preferredService) preference.serviceUuid = bt(*c.preferredService);
  if (c.preferredCharacteristic) preference.characteristicUuid = bt(*c.preferredCharacteristic);
  EXPECT_EQ(chooseWriteCharacteristic(candidates, preference), c.expected);
}

// The same value as FFE0, written out on the Bluetooth Base UUID.
constexpr const char* kLongFfe0 = "0000ffe0-0000-1000-8000-00805f9b34fb";

// An exact preferred pair wins, then the preferred service, then the known services by rank, then
// report order; the characteristic is chosen within the service. With FFE0/FFE1 and AAA0/AAA1 and
// only AAA1 preferred, FFE0 wins as a known service and does not contain AAA1, so the result is 0.
// With FFE0/DEAD preferred, no pair matches, but FFE0 still beats the higher-ranked 18F0, so the
// result is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCharacteristicChoice,
    ::testing::Values(
        ChoiceCase{"knownServiceBeatsUnlistedReportedFirst",
                   {{"AAA0", "AAA1"}, {"FFE0", "FFE1"}},
                   {},
                   {},
                   1},
        ChoiceCase{
            "knownServicesInTheirRankOrder", {{"FFE0", "FFE1"}, {"18F0", "2AF1"}}, {}, {}, 1},
        ChoiceCase{
            "unlistedServicesInReportOrder", {{"BBB0", "BBB1"}, {"AAA0", "AAA1"}}, {}, {}, 0},
        ChoiceCase{
            "unknownCharacteristicsInReportOrder", {{"FFE0", "AAA2"}, {"FFE0", "AAA1"}}, {}, {}, 0},
        ChoiceCase{"ff01BeatsFf02", {{"FF00", "FF02"}, {"FF00", "FF01"}}, {}, {}, 1},
        ChoiceCase{"knownCharacteristicBeatsUnknownReportedFirst",
                   {{"FFE0", "AAA1"}, {"FFE0", "FFE1"}},
                   {},
                   {},
                   1},
        ChoiceCase{"exactPairEvenInAnUnlistedService",
                   {{"FFE0", "FFE1"}, {"AAA0", "AAA1"}},
                   "AAA0",
                   "AAA1",
                   1},
        ChoiceCase{
            "exactPairFirstOfDuplicates", {{"AAA0", "AAA1"}, {"AAA0", "AAA1"}}, "AAA0", "AAA1", 0},
        ChoiceCase{"preferredServiceBeatsKnownServices",
                   {{"18F0", "2AF1"}, {"AAA0", "AAA1"}},
                   "AAA0",
                   {},
                   1},
        ChoiceCase{"preferredCharacteristicOnlyReordersTheChosenService",
                   {{"FFE0", "FFE1"}, {"FFE0", "AAA1"}},
                   {},
                   "AAA1",
                   1},
        ChoiceCase{"preferredCharacteristicUnderALowerServiceIsNotChosen",
                   {{"FFE0", "FFE1"}, {"AAA0", "AAA1"}},
                   {},
                   "AAA1",
                   0},
        ChoiceCase{"stalePairFallsBackToThePreferredService",
                   {{"18F0", "2AF1"}, {"FFE0", "FFE1"}},
                   "FFE0",
                   "DEAD",
                   1},
        ChoiceCase{"staleServiceFallsBackToTheRanking",
                   {{"AAA0", "AAA1"}, {"FFE0", "FFE1"}},
                   "BEEF",
                   "AAA1",
                   1},
        ChoiceCase{"uuidsCompareAsValuesNotText",
                   {{"AAA0", "AAA1"}, {"FFE0", "FFE1"}},
                   kLongFfe0,
                   "0000FFE1-0000-1000-8000-00805F9B34FB",
                   1}),
    [](const auto& info) { return std::string(info.param.label); });

// A full preference cannot stand in for a missing candidate: the result is empty, so the caller
// never gets an index into an empty list.
TEST(WriteCharacteristicChoice, NoCandidatesNoChoice) {
  EXPECT_EQ(chooseWriteCharacteristic({}, GattPreference{bt("FFE0"), bt("FFE1")}), std::nullopt);
}

// Five entries become three. The third is the long form of FFE0 and the fifth repeats AAA0; both
// go, since values and not texts are compared.
TEST(WriteCharacteristicChoice, UniqueUuidsKeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(uniqueUuids({bt("FFE0"), bt("AAA0"), bt(kLongFfe0), bt("BBB0"), bt("AAA0")}),
            (std::vector<BluetoothUuid>{bt("FFE0"), bt("AAA0"), bt("BBB0")}));
}

// --- GATT discovery on a connecting printer ---------------------------------

struct DiscoveryCase {
  const char* label;
  std::vector<ServiceSpec> services;
  // Each entry makes characteristic discovery fail with the given text for the service with that
  // UUID.
  std::vector<std::pair<BluetoothUuid, std::string>> characteristicsErrors;
  // The outcome: the chosen pair and write type, or the failure message.
  const char* service;
  const char* characteristic;
  const char* writeType;
  // A null pointer means the connect must succeed. When it is set, the three fields above are null
  // and must not be read.
  const char* failure;
};

// The case's label, not its bytes, in test output.
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
  *os << c.label;
}

class GattDiscovery : public ::testing::TestWithParam<DiscoveryCase> {};

// Success and failure leave different traces, so the test checks more than the answer. In both
// outcomes the connect operation must be gone and the request answered exactly once.
TEST_P(GattDiscovery, ChoosesOrFailsAndCancelsTheLink) {
  const auto& c = GetParam();
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  printer.behavior().services = c.services;
  printer.behavior().characteristicsErrors = c.characteristicsErrors;
  const auto answer = connectPrinter(h, 1, "c1");

  if (c.failure) {
    EXPECT_TRUE(isFailure(answer, "PRINTER_CONNECTION_FAILED", c.failure)) << answer;
    // The link is already up when discovery fails, so it has to be cancelled, and just once.
    EXPECT_EQ(countObservations(h, Kind::Cancel), 1u);
    EXPECT_TRUE(h.bridge->sessions().empty());
    // A failed attempt must not leave a remembered choice behind for later connects to prefer.
    EXPECT_TRUE(h.bridge->gattPreferences().empty());
    EXPECT_TRUE(h.events().empty());
  } else {
    ASSERT_TRUE(answer.at("ok").as_bool()) << answer;
    EXPECT_EQ(textOf(answer.at("result").at("serviceUuid")), c.service);
    EXPECT_EQ(textOf(answer.at("result").at("characteristicUuid")), c.characteristic);
    EXPECT_EQ(textOf(answer.at("result").at("writeType")), c.writeType);
    EXPECT_EQ(countObservations(h, Kind::Cancel), 0u);
  }
  EXPECT_TRUE(h.bridge->connectOperations().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

constexpr std::uint32_t kBoth = property::kWrite | property::kWriteWithoutResponse;
// None of these properties allows writing, so a characteristic that has only these must never
// become a candidate.
constexpr std::uint32_t kNotifyRead = property::kNotify | property::kRead | property::kIndicate;

// The service is ranked before the write type: 18F0 wins with a plain write although AAA1 offers
// both kinds. An error in one service removes only its own candidates, so the connect goes on with
// AAA0 and fails only when nothing writable is left. Two services may share a UUID: the first FFE0
// has only a notifying characteristic, and the second must still be waited for because it holds
// the writable one.
INSTANTIATE_TEST_SUITE_P(
    Cases, GattDiscovery,
    ::testing::Values(
        DiscoveryCase{"bothWriteKindsGiveWithoutResponse",
                      {{bt("FFE0"), {{bt("FFE1"), kBoth}}}},
                      {},
                      "FFE0",
                      "FFE1",
                      "withoutResponse",
                      nullptr},
        DiscoveryCase{"writeOnlyGivesWithResponse",
                      {{bt("FFE0"), {{bt("FFE1"), property::kWrite}}}},
                      {},
                      "FFE0",
                      "FFE1",
                      "withResponse",
                      nullptr},
        DiscoveryCase{
            "knownServiceBeatsUnlistedReportedFirst",
            {{bt("AAA0"), {{bt("AAA1"), kBoth}}}, {bt("18F0"), {{bt("2AF1"), property::kWrite}}}},
            {},
            "18F0",
            "2AF1",
            "withResponse",
            nullptr},
        DiscoveryCase{"notifyAndReadAreNeverCandidates",
                      {{bt("FFE0"), {{bt("FFE2"), kNotifyRead}, {bt("AAA1"), property::kWrite}}}},
                      {},
                      "FFE0",
                      "AAA1",
                      "withResponse",
                      nullptr},
        DiscoveryCase{"oneServiceErrorIsTolerated",
                      {{bt("FFE0"), {{bt("FFE1"), kBoth}}}, {bt("AAA0"), {{bt("AAA1"), kBoth}}}},
                      {{bt("FFE0"), "Insufficient authentication."}},
                      "AAA0",
                      "AAA1",
                      "withoutResponse",
                      nullptr},
        DiscoveryCase{"servicesWithOneUuidAreTrackedApart",
                      {{bt("FFE0"), {{bt("FFE2"), property::kNotify}}},
                       {bt("FFE0"), {{bt("FFE1"), property::kWriteWithoutResponse}}}},
                      {},
                      "FFE0",
                      "FFE1",
                      "withoutResponse",
                      nullptr},
        DiscoveryCase{"notifyOnlyPrinterFails",
                      {{bt("FFE0"), {{bt("FFE1"), kNotifyRead}}}},
                      {},
                      nullptr,
                      nullptr,
                      nullptr,
                      "No writable printer characteristic was found."},
        DiscoveryCase{"everyServiceErrorFails",
                      {{bt("FFE0"), {{bt("FFE1"), kBoth}}}},
                      {{bt("FFE0"), "Insufficient authentication."}},
                      nullptr,
                      nullptr,
                      nullptr,
                      "No writable printer characteristic was found."},
        DiscoveryCase{"noServicesFails",
                      {},
                      {},
                      nullptr,
                      nullptr,
                      nullptr,
                      "No Bluetooth services were found on the printer."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GattDiscovery, AServiceDiscoveryErrorFailsWithItsDescriptionBeforeTheCancel) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  printer.behavior().servicesError = "The specified device has disconnected from us.";
  // Stays 0 if no cancel is seen, so the check for 1 below also proves that the cancel took place.
  std::size_t recordsAtCancel = 0;
  // The observer runs at the moment of the cancel, so it catches how many records had been written
  // by then; a count taken after the connect could not show the order.
  h.backend.setObserver([&](const SimulatedObservation& observation) {
    if (observation.kind == Kind::Cancel) recordsAtCancel = h.output.size();
  });
  EXPECT_TRUE(isFailure(connectPrinter(h, 1, "c1"), "PRINTER_CONNECTION_FAILED",
                        "The specified device has disconnected from us."));
  EXPECT_EQ(recordsAtCancel, 1u);  // the failure record went out first
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

// A service object the stack never listed for the current discovery.
class StrayService final : public Service {
 public:
  BluetoothUuid uuid() const override { return bt("FFE0"); }
  // The optional holds a value, namely an empty list, so the stray report looks like a finished
  // discovery that found nothing. Counting it for a real service could end the connect too early.
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
    return std::vector<std::shared_ptr<Characteristic>>{};
  }
};

TEST(GattDiscovery, ACharacteristicsReportForAServiceNotAskedForChangesNothing) {
  BridgeHarness h;
  auto& printer = addPrinter(h, 1);
  // The delay opens a window in which the connect is waiting for its services and the stray report
  // can be slipped in.
  printer.behavior().discoveryDelay = std::chrono::milliseconds(100);
  h.request("c1", "connect", {{"peripheralId", testId(1).toString()}});
  h.advanceMs(40);  // link up at 30 ms; the service list is due at 130 ms
  // Makes sure that the report below arrives during discovery; in another phase it might be
  // ignored for a different reason.
  ASSERT_EQ(h.bridge->connectOperations().at(testId(1))->phase, ConnectPhase::Discovering);

  // Calls the bridge directly, as the simulated stack would only report services it has listed
  // itself.
  h.bridge->didDiscoverCharacteristics(h.backend.peripheral(testId(1)),
                                       std::make_shared<StrayService>(), std::nullopt);
  EXPECT_TRUE(h.output.empty());
  h.advanceMs(300);
  // The connect still completes with the printer's real services, so the stray report neither
  // failed it nor finished it.
  EXPECT_TRUE(h.answerTo("c1").at("ok").as_bool());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

TEST(GattDiscovery, ConnectingAgainEndsAStaleSessionAndAnswersItsQueuedJobs) {
  BridgeHarness h;
  auto& printer = connectedPrinter(h, 1, property::kWrite);
  // Without an acknowledgement w1 cannot finish, so the old session still has a job to answer when
  // the new connect comes.
  printer.behavior().ack.never = true;
  // Taken before the reconnect, because the entry under the same identifier is replaced by the new
  // session.
  const auto stale = h.bridge->sessions().at(testId(1));
  h.request("w1", "write", writeParams(1, patternBytes(10)));
  // The link goes away without any report; the job waits for an ack.
  printer.forceState(PeripheralState::Disconnected);
  printer.behavior().ack.never = false;

  EXPECT_TRUE(connectPrinter(h, 1, "c2").at("ok").as_bool());
  // A different session under the same identifier shows that the connect did not simply reuse the
  // stale one.
  EXPECT_NE(h.bridge->sessions().at(testId(1)), stale);
  // The stale session ends before the new attempt starts: its job, then
  // its "connection_lost", then the new connection.
  const auto records = h.takeRecords();
  // The failed job w1, the lost event, the answer to c2 and the connected event make four; they
  // are read by position below.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(isFailure(records[0], "PRINTER_WRITE_FAILED",
                        "The printer disconnected before all data was sent."));
  EXPECT_EQ(textOf(records[0].at("id")), "w1");
  EXPECT_EQ(textOf(records[1].at("reason")), "connection_lost");
  // The lost link carries no error here; only the job's failure record explains what went wrong.
  EXPECT_FALSE(records[1].contains("error"));
  EXPECT_EQ(textOf(records[2].at("id")), "c2");
  EXPECT_EQ(textOf(records[3].at("reason")), "connected");
  h.advanceMs(10000);  // the old session's watchdog finds it unregistered
  EXPECT_TRUE(h.takeRecords().empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
