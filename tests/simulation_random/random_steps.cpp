/*
 * Turns a seed into a list of steps, and a step into a line of text for failure reports. The steps
 * come from one random stream, drawn in a fixed order with the kinds picked by weight. A seed
 * therefore stands for the same list only while the weights, the order of the draws and the step
 * count stay as they are; changing one of them gives known seeds different runs.
 */
#include "simulation_random/random_steps.h"

#include <array>
#include <utility>

namespace morvik::testing::random_simulation {
namespace {

// How often each kind is drawn, out of the sum of the weights.
constexpr std::array<std::pair<StepKind, std::uint32_t>, 17> kWeights = {{
    {StepKind::Capabilities, 2},
    {StepKind::Discover, 3},
    {StepKind::Connect, 12},
    {StepKind::Write, 20},
    {StepKind::Disconnect, 5},
    {StepKind::InvalidRequest, 3},
    {StepKind::Advertise, 4},
    {StepKind::StrangerAdvertises, 6},
    {StepKind::DropLink, 2},
    {StepKind::LoseLinkSilently, 1},
    {StepKind::SetAck, 4},
    {StepKind::SetCanSend, 4},
    {StepKind::SetConnectBehavior, 2},
    {StepKind::SetDisconnectDelay, 2},
    {StepKind::SetBluetoothState, 2},
    {StepKind::Advance, 40},
    {StepKind::Shutdown, 0},  // drawn apart, rarely (below)
}};

// Walks the table, taking each weight off the pick until the pick falls inside one. The weights
// add up to 112: a pick of 20 passes 2, 3 and 12, is left at 3 and lands in the 20 of Write.
// Shutdown's weight of zero can't match, as no unsigned pick is below it.
StepKind drawKind(SplitMix64& random) {
  std::uint32_t total = 0;
  for (const auto& [kind, weight] : kWeights) total += weight;
  std::uint32_t pick = random.below(total);
  for (const auto& [kind, weight] : kWeights) {
    if (pick < weight) return kind;
    pick -= weight;
  }
  // Not reached, since the pick is below the sum of the weights.
  return StepKind::Advance;
}

const char* kindName(StepKind kind) {
  switch (kind) {
    case StepKind::Capabilities:
      return "capabilities";
    case StepKind::Discover:
      return "discover";
    case StepKind::Connect:
      return "connect";
    case StepKind::Write:
      return "write";
    case StepKind::Disconnect:
      return "disconnect";
    case StepKind::InvalidRequest:
      return "invalid request";
    case StepKind::Advertise:
      return "advertise";
    case StepKind::StrangerAdvertises:
      return "stranger advertises";
    case StepKind::DropLink:
      return "drop link";
    case StepKind::LoseLinkSilently:
      return "lose link silently";
    case StepKind::SetAck:
      return "set acknowledgements";
    case StepKind::SetCanSend:
      return "set canSendWriteWithoutResponse";
    case StepKind::SetConnectBehavior:
      return "set connect behaviour";
    case StepKind::SetDisconnectDelay:
      return "set disconnect delay";
    case StepKind::SetBluetoothState:
      return "set Bluetooth state";
    case StepKind::Advance:
      return "advance clock";
    case StepKind::Shutdown:
      return "shutdown";
  }
  return "?";
}

}  // namespace

std::vector<Step> generateSteps(std::uint64_t seed, std::size_t count) {
  SplitMix64 random(seed);
  std::vector<Step> steps;
  steps.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // With 2000 steps each one has a chance of 1 in 6000 of being the shutdown, so a replay needs
    // the same count as well as the same seed.
    Step step;
    step.index = static_cast<std::uint32_t>(i);
    // About one run in three shuts down somewhere along the way.
    step.kind = random.below(static_cast<std::uint32_t>(count) * 3) == 0 ? StepKind::Shutdown
                                                                         : drawKind(random);
    // Mostly printers the stack knows; now and then one it has never seen.
    step.printer =
        random.below(10) == 0 ? kPrinterCount : static_cast<int>(random.below(kPrinterCount));
    step.variant = static_cast<int>(random.below(8));
    // The upper half of the draw, spread over all 32 bits; perform cuts it to the range it needs
    // by remainder.
    step.amount = static_cast<std::uint32_t>(random.next() >> 32);
    steps.push_back(step);
  }
  return steps;
}

std::string describe(const Step& step) {
  // Appended piece by piece: GCC 12 at -O3 raises a false -Wrestrict on a chain of
  // operator+ that starts with a literal.
  std::string text = "#";
  text += std::to_string(step.index);
  text += ' ';
  text += kindName(step.kind);
  text += " printer ";
  text += std::to_string(step.printer);
  text += " variant ";
  text += std::to_string(step.variant);
  text += " amount ";
  text += std::to_string(step.amount);
  return text;
}

}  // namespace morvik::testing::random_simulation
