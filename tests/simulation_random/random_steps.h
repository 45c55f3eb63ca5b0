#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The steps of a randomized run: each one is plain data drawn from the seed up
// front, so that a run can be replayed, and shortened step by step, exactly.
namespace morvik::testing::random_simulation {

enum class StepKind {
  Capabilities,
  Discover,
  Connect,
  Write,
  Disconnect,
  InvalidRequest,
  Advertise,
  StrangerAdvertises,
  DropLink,
  LoseLinkSilently,
  SetAck,
  SetCanSend,
  SetConnectBehavior,
  SetDisconnectDelay,
  SetBluetoothState,
  Advance,
  Shutdown,
};

struct Step {
  // Its position in the generated run; request ids and job tags come from it,
  // so they stay the same when other steps are removed.
  std::uint32_t index = 0;
  StepKind kind = StepKind::Advance;
  // Which printer (0 .. kPrinterCount, the last one unknown to the stack).
  int printer = 0;
  // A choice whose meaning depends on the kind (see `describe`).
  int variant = 0;
  // A size, a delay or a seed for generated content.
  std::uint32_t amount = 0;
};

inline constexpr int kPrinterCount = 3;

// A small, fast generator whose output is the same on every platform.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A value in [0, bound).
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

std::vector<Step> generateSteps(std::uint64_t seed, std::size_t count);
std::string describe(const Step& step);

}  // namespace morvik::testing::random_simulation
