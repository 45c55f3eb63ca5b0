#include "discovery/known_uuids.h"

#include <initializer_list>

namespace morvik {
namespace {

std::vector<BluetoothUuid> parseAll(std::initializer_list<const char*> texts) {
  std::vector<BluetoothUuid> uuids;
  for (const char* text : texts) uuids.push_back(*BluetoothUuid::parse(text));
  return uuids;
}

}  // namespace

const std::vector<BluetoothUuid>& knownServiceUuids() {
  static const std::vector<BluetoothUuid> uuids = parseAll({
      "000018f0-0000-1000-8000-00805f9b34fb",
      "0000ff00-0000-1000-8000-00805f9b34fb",
      "0000ffe0-0000-1000-8000-00805f9b34fb",
      "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
      "e7810a71-73ae-499d-8c15-faa9aef0c3f2",
      "49535343-fe7d-4ae5-8fa9-9fafd205e455",
  });
  return uuids;
}

const std::vector<BluetoothUuid>& obviousNonPrinterServiceUuids() {
  // Heart Rate, Human Interface Device, Running Speed and Cadence, Cycling
  // Speed and Cadence, Cycling Power, Body Composition, Weight Scale, Fitness
  // Machine.
  static const std::vector<BluetoothUuid> uuids =
      parseAll({"180D", "1812", "1814", "1816", "1818", "181B", "181D", "1826"});
  return uuids;
}

}  // namespace morvik
