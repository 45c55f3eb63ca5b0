// What a virtual printer keeps of the bytes it prints: the bytes themselves
// always (the `written` command reads them), a record of each write call only
// while the backend keeps its observation history, as tests do and the
// shipped helper does not.
#include <gtest/gtest.h>

#include "support/printer_fixture.h"

namespace morvik {
namespace {

TEST(VirtualPrinterRecords, OnlyTheBytesAreKeptWithoutObservationHistory) {
  for (const bool history : {true, false}) {
    testing::BridgeHarness h;
    h.backend.setKeepsObservationHistory(history);
    auto& printer = testing::connectedPrinter(h, 1);
    const auto data = testing::patternBytes(20 * 50 + 7);
    h.request("w1", "write", testing::writeParams(1, data));
    h.advanceMs(2000);

    EXPECT_EQ(h.answerTo("w1").at("result").at("bytesAccepted"), data.size());
    EXPECT_EQ(printer.received(), data);
    EXPECT_EQ(printer.writes().size(), history ? 51u : 0u) << history;
    EXPECT_EQ(testing::countObservations(h, SimulatedObservation::Kind::Write), history ? 51u : 0u);
  }
}

}  // namespace
}  // namespace morvik
