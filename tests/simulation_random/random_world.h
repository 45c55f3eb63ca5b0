#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simulation_random/random_steps.h"
#include "support/bridge_harness.h"

// A bridge on the virtual clock against a small simulated world, driven step
// by step, with the helper's promises checked after every step.
namespace morvik::testing::random_simulation {

class RandomWorld {
 public:
  RandomWorld();

  // Applies one step and checks every invariant; returns the first one broken.
  std::optional<std::string> apply(const Step& step);
  // Lets everything that is left happen (Bluetooth back on, every time-out
  // past), then checks that every request got its one answer.
  std::optional<std::string> finish();
  bool isShutDown() const { return shutDown_; }

 private:
  struct Job {
    int printer = 0;
    std::vector<std::uint8_t> data;
    std::size_t bytesSeen = 0;
    bool refused = false;
    bool answered = false;
  };
  // How far the bytes a printer received have been checked.
  struct ReceivedCursor {
    std::size_t position = 0;
    std::optional<std::uint32_t> job;  // the tag of the job being received
    std::size_t offset = 0;
    std::optional<std::uint32_t> lastJob;
  };

  void request(const std::string& id, const std::string& method, boost::json::object params);
  void perform(const Step& step);
  std::optional<std::string> check();
  std::optional<std::string> checkRecords();
  std::optional<std::string> checkReceived(int printer);
  std::optional<std::string> checkAnnouncement(const boost::json::object& event);
  std::optional<std::string> checkNothingLeftWhenIdle();

  BridgeHarness h_;
  std::map<std::string, bool> answered_;  // every request id; true once answered
  std::size_t unanswered_ = 0;
  std::map<std::uint32_t, Job> jobs_;  // by tag
  std::map<std::string, std::uint32_t> jobByRequest_;
  std::vector<ReceivedCursor> cursors_;
  std::map<std::string, bool> announcedConnected_;  // by peripheral id
  std::size_t outputChecked_ = 0;
  bool shutDown_ = false;
};

// Runs the steps in a fresh world up to the end (or the first shutdown) and
// returns the first broken invariant.
std::optional<std::string> runSteps(const std::vector<Step>& steps);

// The shortest list found that still fails, by removing ever smaller runs of
// steps for as long as the run keeps failing.
std::vector<Step> shrink(std::vector<Step> steps);

}  // namespace morvik::testing::random_simulation
