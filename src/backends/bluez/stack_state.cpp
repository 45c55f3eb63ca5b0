/*
 * Reduces the known facts to one state through ordered tests where the first match wins, so a
 * refused call outranks a reset, and both outrank a missing answer.
 */
#include "backends/bluez/stack_state.h"

#include <algorithm>

namespace morvik::bluez {

ManagerState managerState(const StackFacts& facts) {
  if (facts.accessDenied) return ManagerState::Unauthorized;
  if (facts.resetting) return ManagerState::Resetting;
  if (!facts.answered) return ManagerState::Unknown;
  if (!facts.busReachable || !facts.ownerPresent || !facts.adapter) {
    return ManagerState::Unsupported;
  }
  const AdapterFacts& adapter = *facts.adapter;
  // A reported but empty list also ends as Unsupported.
  if (adapter.roles &&
      std::find(adapter.roles->begin(), adapter.roles->end(), "central") == adapter.roles->end()) {
    return ManagerState::Unsupported;
  }
  return adapter.powered.value_or(false) ? ManagerState::PoweredOn : ManagerState::PoweredOff;
}

}  // namespace morvik::bluez
