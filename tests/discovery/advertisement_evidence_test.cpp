/*
 * Checks how what is known about one peripheral grows from one advertisement to the next. Each
 * sighting passes the stored evidence into evidenceAfterAdvertisement and stores the result, so
 * the order of the sight calls within a test matters. Names and signal readings are replaced by
 * newer usable ones, services accumulate, and a missing or wrongly typed value leaves earlier
 * knowledge in place.
 */
#include "discovery/advertisement_evidence.h"

#include <gtest/gtest.h>

#include "protocol/unicode_text.h"
#include "support/bridge_harness.h"

namespace morvik::testing {
namespace {

namespace key = advertisement_key;
using Services = std::vector<BluetoothUuid>;

// Folds a sequence of sightings of one peripheral, as the bridge does.
class EvidenceTest : public ::testing::Test {
 protected:
  EvidenceTest() : peripheral_(backend_.addPeripheral(testId(1)).shared_from_this()) {}

  void setPlatformName(std::optional<std::string> name) {
    backend_.peripheral(testId(1))->behavior().name = std::move(name);
  }

  // The first call passes an empty optional, which creates the evidence. The returned reference
  // points into evidence_, so a later call changes what it shows.
  const DeviceEvidence& sight(AdvertisementData data, int rssi = -50) {
    evidence_ = evidenceAfterAdvertisement(std::move(evidence_), peripheral_, data, rssi);
    return *evidence_;
  }

  // Declared before backend_, which is constructed with it; peripheral_ comes after both because
  // the constructor gets it from the backend.
  VirtualMainQueue queue_;
  SimulatedBackend backend_{queue_};
  std::shared_ptr<Peripheral> peripheral_;
  std::optional<DeviceEvidence> evidence_;
};

TEST_F(EvidenceTest, AdvertisedNameWinsThenEarlierNameThenPlatformName) {
  setPlatformName("  Stack name \n");
  EXPECT_EQ(sight({}).name, "Stack name");
  EXPECT_EQ(sight({{key::kLocalName, std::string("\tKitchen ")}}).name, "Kitchen");
  // The earlier name beats the platform's, and a blank advertised name is none.
  EXPECT_EQ(sight({}).name, "Kitchen");
  // U+00A0 is a no-break space, so trimming has to cover Unicode white space and not just ASCII.
  EXPECT_EQ(sight({{key::kLocalName, std::string(" \u00A0 ")}}).name, "Kitchen");
  EXPECT_EQ(sight({{key::kLocalName, std::string("Bar")}}).name, "Bar");
}

TEST_F(EvidenceTest, BlankOrWrongTypedNamesLeaveTheNameAbsent) {
  setPlatformName("   ");
  EXPECT_EQ(sight({{key::kLocalName, 42.0}}).name, std::nullopt);
  EXPECT_EQ(sight({{key::kLocalName, std::string("")}}).name, std::nullopt);
  setPlatformName("Stack name");
  // The wrongly typed value counts as no name, and no earlier name exists, so the platform's name
  // is used.
  EXPECT_EQ(sight({{key::kLocalName, Services{bt("FFE0")}}}).name, "Stack name");
}

TEST_F(EvidenceTest, NamesAreMadeValidUtf8) {
  EXPECT_EQ(sight({{key::kLocalName, std::string("Pr\xFFnter\xC3")}}).name, "Pr\uFFFDnter\uFFFD");
  // Without this the name from the first sighting would win over the platform name under test.
  evidence_.reset();
  // E2 82 starts a three-byte sequence that the space cuts short, so platform names need the same
  // repair as advertised ones.
  setPlatformName(std::string("\xE2\x82 Name"));
  EXPECT_TRUE(text::isValidUtf8(*sight({}).name));
}

TEST_F(EvidenceTest, RssiOf127KeepsTheLastUsableReading) {
  // With no earlier reading to keep, -127 takes its place, so the field always holds a number.
  EXPECT_EQ(sight({}, kNoRssiReading).rssi, -127);
  EXPECT_EQ(sight({}, -70).rssi, -70);
  EXPECT_EQ(sight({}, kNoRssiReading).rssi, -70);
  EXPECT_EQ(sight({}, -40).rssi, -40);
}

TEST_F(EvidenceTest, ServicesAreUnitedFromAllThreeSourcesAndOverSightings) {
  sight({{key::kServiceUuids, Services{bt("180F")}},
         {key::kOverflowServiceUuids, Services{bt("FFE0")}},
         {key::kServiceData, ServiceDataMap{{bt("FEAA"), {1, 2}}}}});
  // The 128-bit form of a 16-bit UUID is the same service.
  const auto& e =
      sight({{key::kServiceUuids, Services{bt("0000180f-0000-1000-8000-00805f9b34fb"),
                                           bt("49535343-FE7D-4AE5-8FA9-9FAFD205E455")}}});
  // Five entries were sighted but four remain, since both forms of 180F are equal. The second
  // sighting adds to the set and does not replace it.
  EXPECT_EQ(e.advertisedServices,
            (decltype(e.advertisedServices){bt("180F"), bt("FFE0"), bt("FEAA"),
                                            bt("49535343-FE7D-4AE5-8FA9-9FAFD205E455")}));
}

TEST_F(EvidenceTest, WrongTypedValuesAreIgnoredKeyByKey) {
  // Every wrong value sits beside a good one: the name, the signal and 18F0 must survive, while
  // FFE0 and FF00 arrive in the wrong type for their keys and are dropped.
  const auto& e = sight({{key::kLocalName, std::string("Printer")},
                         {key::kServiceUuids, std::string("FFE0")},
                         {key::kOverflowServiceUuids, Services{bt("18F0")}},
                         {key::kServiceData, Services{bt("FF00")}},
                         {key::kIsConnectable, std::string("1")},
                         {"kCBAdvDataManufacturerData", std::string("\x01\x02")}},
                        -61);
  EXPECT_EQ(e.name, "Printer");
  EXPECT_EQ(e.rssi, -61);
  EXPECT_EQ(e.advertisedServices, (decltype(e.advertisedServices){bt("18F0")}));
  EXPECT_EQ(e.isConnectable, std::nullopt);
}

TEST_F(EvidenceTest, ConnectableStaysTrueOnceTrue) {
  // Absent, false and true are three states. A missing flag changes nothing, false can become
  // true, and true is final.
  EXPECT_EQ(sight({}).isConnectable, std::nullopt);
  EXPECT_EQ(sight({{key::kIsConnectable, 0.0}}).isConnectable, false);
  EXPECT_EQ(sight({}).isConnectable, false);
  EXPECT_EQ(sight({{key::kIsConnectable, 1.0}}).isConnectable, true);
  EXPECT_EQ(sight({{key::kIsConnectable, 0.0}}).isConnectable, true);
  EXPECT_EQ(sight({{key::kIsConnectable, std::string("0")}}).isConnectable, true);
}

TEST_F(EvidenceTest, KeepsThePeripheralObjectItWasCreatedWith) {
  sight({});
  auto& other = backend_.addPeripheral(testId(2));
  // The peripheral argument matters when evidence is created; existing evidence keeps its own
  // object even if another one is passed.
  evidence_ = evidenceAfterAdvertisement(std::move(evidence_), other.shared_from_this(), {}, -50);
  EXPECT_EQ(evidence_->peripheral, peripheral_);
}

}  // namespace
}  // namespace morvik::testing
