/*
 * Exercises an in-memory tree of BlueZ objects keyed by path: what it finds below an adapter or a
 * device, what removals and property changes do to its entries, and which MTU it reports for a
 * device. Each test starts from the same small tree of one adapter and two devices, changes it
 * through add, update or remove, and reads it back. The second device shows whether a change to
 * the first one leaks to a neighbour with a similar path.
 */
#include "backends/bluez/object_tree.h"

#include <gtest/gtest.h>

namespace morvik::bluez {
namespace {

const ObjectPath kDevice = "/org/bluez/hci0/dev_AA";
// Shares the device path as a prefix without being below it.
const ObjectPath kOtherDevice = "/org/bluez/hci0/dev_AAB";

// Every characteristic gets the same `mtu`; nullopt gives a tree in which no MTU is known yet.
ObjectTree gattTree(std::optional<std::uint16_t> mtu) {
  ObjectTree tree;
  ObjectInterfaces adapter;
  adapter.adapter = AdapterProperties{};
  tree.add("/org/bluez/hci0", adapter);
  for (const auto& device : {kDevice, kOtherDevice}) {
    ObjectInterfaces interfaces;
    interfaces.device = DeviceProperties{};
    interfaces.device->connected = true;
    tree.add(device, interfaces);
    ObjectInterfaces service;
    service.service = GattServiceProperties{};
    tree.add(device + "/service000c", service);
    ObjectInterfaces characteristic;
    characteristic.characteristic = GattCharacteristicProperties{};
    characteristic.characteristic->mtu = mtu;
    tree.add(device + "/service000c/char000d", characteristic);
    // A descriptor-deep path is no characteristic of the service.
    tree.add(device + "/service000c/char000d/char000e", characteristic);
  }
  return tree;
}

TEST(BluezObjectTree, ChildrenAreFoundByPathNotByPrefix) {
  const ObjectTree tree = gattTree(185);
  // The comparison is sensitive to order: dev_AA sorts before dev_AAB.
  EXPECT_EQ(tree.devicesOf("/org/bluez/hci0"), (std::vector<ObjectPath>{kDevice, kOtherDevice}));
  EXPECT_EQ(tree.servicesOf(kDevice), (std::vector<ObjectPath>{kDevice + "/service000c"}));
  EXPECT_EQ(tree.characteristicsOf(kDevice + "/service000c"),
            (std::vector<ObjectPath>{kDevice + "/service000c/char000d"}));
  // Services sit two levels below the adapter, and only direct children count.
  EXPECT_TRUE(tree.servicesOf("/org/bluez/hci0").empty());
}

TEST(BluezObjectTree, RemovingAnObjectRemovesWhatIsBelowIt) {
  ObjectTree tree = gattTree(185);
  // Only the device is named here, yet its service and characteristic must go too.
  tree.remove(kDevice, {BluezInterface::Device});
  EXPECT_EQ(tree.device(kDevice), nullptr);
  EXPECT_EQ(tree.service(kDevice + "/service000c"), nullptr);
  EXPECT_EQ(tree.characteristic(kDevice + "/service000c/char000d"), nullptr);
  EXPECT_NE(tree.characteristic(kOtherDevice + "/service000c/char000d"), nullptr);

  tree.remove("/org/bluez/hci0", {BluezInterface::Adapter});
  EXPECT_EQ(tree.firstAdapter(), std::nullopt);
  EXPECT_EQ(tree.device(kOtherDevice), nullptr);
}

TEST(BluezObjectTree, ChangesMergeAndInvalidationsForget) {
  ObjectTree tree = gattTree(185);
  DeviceProperties heard;
  heard.rssi = -40;
  heard.name = "POS-80";
  tree.update(kDevice, heard, {});
  DeviceProperties again;
  again.rssi = -45;
  // `again` carries no name, so it is the invalidation, given by D-Bus property name, that clears
  // "POS-80"; the unset `connected` changes nothing.
  tree.update(kDevice, again, {"Name"});
  const DeviceProperties& device = *tree.device(kDevice);
  EXPECT_EQ(device.rssi, -45);
  EXPECT_EQ(device.name, std::nullopt);
  EXPECT_EQ(device.connected, true);  // untouched
}

TEST(BluezObjectTree, TheMtuEndsWithTheLink) {
  ObjectTree tree = gattTree(185);
  DeviceProperties down;
  down.connected = false;
  // The update names only the device, but it clears the MTU of the characteristic below it while
  // the characteristic itself stays.
  tree.update(kDevice, down, {});
  EXPECT_EQ(tree.characteristic(kDevice + "/service000c/char000d")->mtu, std::nullopt);
  EXPECT_EQ(tree.characteristic(kOtherDevice + "/service000c/char000d")->mtu, 185);

  // The next link brings its own.
  DeviceProperties up;
  up.connected = true;
  tree.update(kDevice, up, {});
  GattCharacteristicProperties exchanged;
  // Differs from the earlier 185, so a leftover value would show.
  exchanged.mtu = 247;
  tree.update(kDevice + "/service000c/char000d", exchanged, {});
  EXPECT_EQ(tree.characteristic(kDevice + "/service000c/char000d")->mtu, 247);
}

TEST(BluezObjectTree, TheReportedMtuIsTheFirstAtLeastTheMinimumInPathOrder) {
  ObjectTree tree = gattTree(std::nullopt);
  EXPECT_EQ(tree.reportedMtu(kDevice, 23), std::nullopt);
  const auto characteristicWith = [](std::optional<std::uint16_t> mtu) {
    ObjectInterfaces interfaces;
    interfaces.characteristic = GattCharacteristicProperties{};
    interfaces.characteristic->mtu = mtu;
    return interfaces;
  };
  // Neither the prefix sibling's, nor one below a characteristic, nor one
  // whose service is unknown counts.
  tree.add(kOtherDevice + "/service000c/char0010", characteristicWith(200));
  tree.add(kDevice + "/service000c/char000d/char000f", characteristicWith(201));
  tree.add(kDevice + "/service0020/char0021", characteristicWith(202));
  // 200, 201 and 202 all pass the minimum of 23, so only their place in the tree rules them out.
  EXPECT_EQ(tree.reportedMtu(kDevice, 23), std::nullopt);

  ObjectInterfaces service;
  service.service = GattServiceProperties{};
  tree.add(kDevice + "/service0030", service);
  tree.add(kDevice + "/service0030/char0031", characteristicWith(22));  // below the minimum
  tree.add(kDevice + "/service0030/char0032", characteristicWith(185));
  tree.add(kDevice + "/service0030/char0033", characteristicWith(247));
  // 22 is skipped as too small, then 185 wins over the larger 247 because its path comes first.
  EXPECT_EQ(tree.reportedMtu(kDevice, 23), 185);
  tree.update(kDevice + "/service000c/char000d", characteristicWith(100).characteristic.value(),
              {});
  // service000c sorts before service0030, so its 100 now comes first; a minimum of 101 passes over
  // it and yields 185 again.
  EXPECT_EQ(tree.reportedMtu(kDevice, 23), 100);
  EXPECT_EQ(tree.reportedMtu(kDevice, 101), 185);
}

}  // namespace
}  // namespace morvik::bluez
