#pragma once

#include <optional>
#include <string>
#include <vector>

#include "central/bluetooth_central.h"

namespace morvik::bluez {

// The chosen adapter as far as the central's state depends on it.
struct AdapterFacts {
  // Absent on a bluetoothd too old to say; then the adapter is assumed to
  // support the central role.
  std::optional<std::vector<std::string>> roles;
  // Absent counts as off: an adapter that does not say it is on is not used.
  std::optional<bool> powered;
};

// What the backend knows about bluetoothd, from which the central's state
// follows.
struct StackFacts {
  // The bus and bluetoothd have answered at least once.
  bool answered = false;
  bool busReachable = false;
  bool ownerPresent = false;
  // Some call was refused by the bus's policy; stays for the process's life.
  bool accessDenied = false;
  // bluetoothd left while we used it and has not been looked at again yet.
  bool resetting = false;
  std::optional<AdapterFacts> adapter;
};

ManagerState managerState(const StackFacts& facts);

}  // namespace morvik::bluez
