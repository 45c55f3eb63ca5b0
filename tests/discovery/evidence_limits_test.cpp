#include <gtest/gtest.h>

#include "discovery/advertisement_evidence.h"
#include "support/printer_fixture.h"

// Strangers that rotate identifiers or services must not make the helper keep
// ever more of them.
namespace morvik::testing {
namespace {

BluetoothUuid rotatingService(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-00000000BEEF", n);
  return *BluetoothUuid::parse(text);
}

void advertiseStranger(BridgeHarness& h, int n) {
  h.backend.addPeripheral(testId(n));
  h.backend.advertise(testId(n), {{advertisement_key::kLocalName, std::string("Tag")}}, -70);
}

TEST(EvidenceLimits, APeripheralKeepsTheServicesHeardFirstUpToTheLimit) {
  BridgeHarness h;
  auto peripheral = h.backend.addPeripheral(testId(1)).shared_from_this();
  std::optional<DeviceEvidence> evidence;
  for (int round = 0; round < 10; ++round) {
    std::vector<BluetoothUuid> services;
    if (round == 0) services.push_back(bt("FFE0"));
    for (int i = 0; i < 10; ++i) services.push_back(rotatingService(round * 10 + i));
    evidence = evidenceAfterAdvertisement(
        std::move(evidence), peripheral,
        {{advertisement_key::kServiceUuids, services},
         {advertisement_key::kServiceData, ServiceDataMap{{rotatingService(1000 + round), {}}}}},
        -50);
  }
  EXPECT_EQ(evidence->advertisedServices.size(), kMaximumAdvertisedServices);
  EXPECT_TRUE(evidence->advertisedServices.contains(bt("FFE0")));
  EXPECT_TRUE(evidence->advertisedServices.contains(rotatingService(0)));
  EXPECT_FALSE(evidence->advertisedServices.contains(rotatingService(99)));
}

TEST(EvidenceLimits, TheLeastRecentlySeenUnusedRecordIsEvicted) {
  BridgeHarness h;
  const Uuid saved = testId(0x500);
  connectedPrinter(h, 1);
  h.request("d1", "discover",
            {{"timeoutMs", 30000}, {"savedPeripheralIds", boost::json::array{saved.toString()}}});
  h.runUntilIdle();
  // The oldest records: a printer with a session and a saved printer.
  h.backend.advertise(testId(1), {{advertisement_key::kLocalName, std::string("Receipt 58")}}, -50);
  h.backend.addPeripheral(saved);
  h.backend.advertise(saved, {}, -60);
  const int first = 0x1000;
  const int strangers = static_cast<int>(kMaximumEvidenceRecords) + 10;
  for (int i = 0; i < strangers; ++i) {
    advertiseStranger(h, first + i);
    // The very first stranger is heard again halfway: it is no longer old.
    if (i == strangers / 2) advertiseStranger(h, first);
    h.runUntilIdle();
  }

  const auto& evidence = h.bridge->evidenceById();
  EXPECT_EQ(evidence.size(), kMaximumEvidenceRecords);
  EXPECT_TRUE(evidence.contains(testId(1)));
  EXPECT_TRUE(evidence.contains(saved));
  EXPECT_TRUE(evidence.contains(testId(first)));
  // 2012 records heard, 2000 kept: the two in use and the first stranger
  // stay, so the next twelve strangers went.
  for (int i = 1; i <= 12; ++i) EXPECT_FALSE(evidence.contains(testId(first + i))) << i;
  EXPECT_TRUE(evidence.contains(testId(first + 13)));
  EXPECT_TRUE(evidence.contains(testId(first + strangers - 1)));

  // The discovery still reports the printers it knows and stays answered once.
  h.advanceMs(30000);
  const auto devices = h.answerTo("d1").at("result").at("devices").as_array();
  EXPECT_FALSE(devices.empty());
  EXPECT_TRUE(h.everyRequestAnsweredOnce());
}

}  // namespace
}  // namespace morvik::testing
