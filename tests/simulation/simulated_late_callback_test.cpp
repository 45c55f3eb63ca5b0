// What the simulated stack left queued is dropped once the backend is gone,
// and what belongs to a link or a scan that is over never reaches the bridge.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/simulated/simulated_backend.h"
#include "runtime/virtual_main_queue.h"
#include "simulation/recording_delegate.h"

namespace morvik::simulation {
namespace {

using namespace std::chrono_literals;
using testing::RecordingDelegate;

const Uuid kPrinter = *Uuid::parse("00000000-0000-0000-0000-0000000000a1");

class SimulatedLateCallbackTest : public ::testing::Test {
 protected:
  SimulatedLateCallbackTest() {
    auto& printer = backend->addPeripheral(kPrinter);
    printer.behavior().retrievable = true;
    printer.behavior().advertising = SimulatedBehavior::AdvertisingSpec{};
    printer.behavior().advertising->localName.emplace(1, 'P');
  }

  std::shared_ptr<SimulatedPeripheral> printer() { return backend->peripheral(kPrinter); }

  VirtualMainQueue queue;
  std::optional<SimulatedBackend> backend{std::in_place, queue};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(SimulatedLateCallbackTest, NothingQueuedReachesTheDelegateOnceTheBackendIsGone) {
  const auto central = backend->createCentralManager(delegate, false);
  queue.advance(10ms);
  central->scanForPeripherals(false);
  backend->advertise(kPrinter, {}, -50);        // queued
  backend->setState(ManagerState::PoweredOff);  // its report queued
  delegate->take();
  backend.reset();
  queue.advance(1s);
  EXPECT_TRUE(delegate->take().empty());
}

TEST_F(SimulatedLateCallbackTest, TheConnectionOfALinkThatWentAwayIsNeverReported) {
  const auto central = backend->createCentralManager(delegate, false);
  queue.advance(10ms);
  delegate->take();
  central->connect(printer());
  queue.advance(5ms);
  printer()->dropLinkSilently();  // before the 20 ms connection completes
  queue.advance(1s);
  EXPECT_TRUE(delegate->take().empty());
  EXPECT_EQ(printer()->state(), PeripheralState::Disconnected);
}

TEST_F(SimulatedLateCallbackTest, AStoppedScanAndReplacedAdvertisingReportNothingMore) {
  const auto central = backend->createCentralManager(delegate, false);
  queue.advance(10ms);
  central->scanForPeripherals(true);
  queue.advance(150ms);  // one advertisement at 100 ms
  central->stopScan();
  central->scanForPeripherals(true);
  auto advertising = *printer()->behavior().advertising;
  advertising.localName.emplace(1, 'Q');
  backend->setAdvertising(kPrinter, advertising);
  queue.advance(150ms);  // the new scan's and the new advertising's one, at 250 ms
  const std::string heard = "discover " + kPrinter.toString() + " rssi -60 name ";
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"state 5", heard + "P", heard + "Q"}));
}

}  // namespace
}  // namespace morvik::simulation
