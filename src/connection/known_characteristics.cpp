/*
 * Parses a fixed list of UUID strings once, on the first call, and gives every caller a reference
 * to the same constant vector, in the order written here.
 */
#include "connection/known_characteristics.h"

namespace morvik {

const std::vector<BluetoothUuid>& knownCharacteristicUuids() {
  static const std::vector<BluetoothUuid> uuids = [] {
    std::vector<BluetoothUuid> parsed;
    for (const char* text : {
             "00002af1-0000-1000-8000-00805f9b34fb",
             "0000ff01-0000-1000-8000-00805f9b34fb",
             "0000ff02-0000-1000-8000-00805f9b34fb",
             "0000ffe1-0000-1000-8000-00805f9b34fb",
             "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
             "bef8d6c9-9c21-4c9e-b632-bd58c1009f9f",
             "49535343-8841-43f4-a8d4-ecbe34729bb3",
         }) {
      // Each string above must be one that parse accepts, because its result is dereferenced
      // directly.
      parsed.push_back(*BluetoothUuid::parse(text));
    }
    return parsed;
  }();
  return uuids;
}

}  // namespace morvik
