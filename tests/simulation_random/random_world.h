#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulation_random/random_steps.h"
#include "simulation_random/run_checker.h"
#include "support/bridge_harness.h"

// A bridge on the virtual clock against a small world, driven step by step,
// with the helper's promises checked after every step. The requests, the
// clock and the checks are the same on every stack; each stack expresses
// the world's moves (advertisements, lost links, slow printers, Bluetooth
// switched off) in its own terms.
namespace morvik::testing::random_simulation {

class RandomWorld {
 public:
  virtual ~RandomWorld() = default;

  // Applies one step and checks every invariant; returns the first one broken.
  std::optional<std::string> apply(const Step& step);
  // Lets everything that is left happen (Bluetooth back on, every time-out
  // past), then checks that every request got its one answer.
  std::optional<std::string> finish();
  bool isShutDown() const { return shutDown_; }

 protected:
  RandomWorld() : checker_(kPrinterCount) {}

  // --- The stack's side ---------------------------------------------------
  // The identifier the client uses for `printer` (kPrinterCount: a printer
  // the stack has never heard of).
  virtual Uuid printerId(int printer) const = 0;
  // Every byte `printer` received so far.
  virtual const std::vector<std::uint8_t>& received(int printer) const = 0;
  // A step that is not a request nor the clock: the world moves.
  virtual void move(const Step& step) = 0;
  // From here on every printer answers promptly and Bluetooth is on.
  virtual void settle() = 0;

  // --- The bridge's harness -----------------------------------------------
  virtual void send(const std::string& id, const std::string& method,
                    boost::json::object params) = 0;
  virtual void advance(Duration delta) = 0;
  virtual void runUntilIdle() = 0;
  virtual const std::vector<std::string>& output() const = 0;
  virtual std::optional<int> exitStatus() const = 0;
  virtual const MorvikBleBridge& bridge() const = 0;

 private:
  void request(const std::string& id, const std::string& method, boost::json::object params);
  void perform(const Step& step);
  std::optional<std::string> check();

  RunChecker checker_;
  bool shutDown_ = false;
};

// The harness half of a world over `Backend`.
template <typename Backend>
class RandomWorldOver : public RandomWorld {
 protected:
  template <typename... BackendArguments>
  explicit RandomWorldOver(BackendArguments&&... backendArguments)
      : h_(std::forward<BackendArguments>(backendArguments)...) {}

  void send(const std::string& id, const std::string& method, boost::json::object params) override {
    h_.request(id, method, std::move(params));
  }
  void advance(Duration delta) override { h_.advance(delta); }
  void runUntilIdle() override { h_.runUntilIdle(); }
  const std::vector<std::string>& output() const override { return h_.output; }
  std::optional<int> exitStatus() const override { return h_.exitStatus; }
  const MorvikBleBridge& bridge() const override { return *h_.bridge; }

  BridgeHarnessOver<Backend> h_;
};

// Makes a fresh world on one stack.
using WorldFactory = std::unique_ptr<RandomWorld> (*)();

// Runs the steps in a fresh world up to the end (or the first shutdown) and
// returns the first broken invariant.
std::optional<std::string> runSteps(WorldFactory makeWorld, const std::vector<Step>& steps);

// The shortest list found that still fails, by removing ever smaller runs of
// steps for as long as the run keeps failing.
std::vector<Step> shrink(WorldFactory makeWorld, std::vector<Step> steps);

}  // namespace morvik::testing::random_simulation
