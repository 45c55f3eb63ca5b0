/*
 * Turns each drawn step into a request, a move of the clock or a move of the stack's world, and
 * checks the invariants after it. runSteps builds a fresh world, hands it the steps through apply
 * and closes with finish, unless a shutdown ended the run before. shrink replays ever shorter
 * lists through runSteps and keeps those that still fail. The checker follows along: it is told
 * what is sent, and check holds the received bytes and the output records against that.
 */
#include "simulation_random/random_world.h"

#include <algorithm>

#include "protocol/base64.h"

namespace morvik::testing::random_simulation {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::optional<std::string> failed(const std::string& what) {
  return what;
}

}  // namespace

// The checker learns the id first, so that an answer written while send is still running already
// belongs to a known request.
void RandomWorld::request(const std::string& id, const std::string& method, json::object params) {
  checker_.sent(id);
  send(id, method, std::move(params));
}

void RandomWorld::perform(const Step& step) {
  std::string id = "r";
  id += std::to_string(step.index);
  const Uuid peripheral = printerId(step.printer);
  switch (step.kind) {
    case StepKind::Capabilities:
      request(id, "capabilities", {});
      break;
    case StepKind::Discover: {
      // Variant 7 leaves only 5 ms for the scan; the others get 1000 to 5999 ms, so an amount of
      // 7300 gives 1000 + 2300 = 3300.
      json::object params{{"timeoutMs", step.variant == 7 ? 5 : 1000 + step.amount % 5000}};
      if (step.variant >= 5) params["savedPeripheralIds"] = json::array{peripheral.toString()};
      request(id, "discover", std::move(params));
      break;
    }
    case StepKind::Connect: {
      json::object params{{"peripheralId", step.variant == 7 ? "printer" : peripheral.toString()}};
      if (step.variant == 6) params["serviceUuid"] = "FFE0";
      if (step.variant == 5) params["name"] = 42;
      request(id, "connect", std::move(params));
      break;
    }
    case StepKind::Write: {
      if (step.variant == 7) {
        // "@" is not in the Base64 alphabet, so no job is entered with the checker: the request
        // needs an answer, but no bytes of it may arrive.
        request(id, "write", {{"peripheralId", peripheral.toString()}, {"dataBase64", "@@=="}});
        break;
      }
      const std::uint32_t tag = step.index;
      // From step 64516 on a write step sends nothing at all, not even a request.
      if (tag >= kMaximumTag) break;
      // Variants 0 and 1 make jobs of 4 to 1503 bytes, the others 4 to 203. The minimum of 4
      // leaves a byte after the 3-byte start.
      const std::size_t size = 4 + step.amount % (step.variant < 2 ? 1500 : 200);
      auto data = jobBytes(tag, size);
      const std::string encoded = encodeBase64(data);
      // The job is entered before its request goes out, and only after encoding, since the bytes
      // are moved away here.
      checker_.sentJob(id, tag, step.printer, std::move(data));
      json::object params{{"peripheralId", peripheral.toString()}, {"dataBase64", encoded}};
      // Some jobs go at a pace of their own: any chunk size without a
      // pause, or the default size with a short pause. A chunk holds at
      // least a job's 3-byte start, which the checker reads whole: a job
      // cut off after one or two bytes would look like another job's.
      if (step.variant == 3) {
        // Gives 3 to 512 bytes: an amount of 511 makes chunks of 4 and, being odd, asks for a
        // response.
        params["chunkBytes"] = 3 + step.amount % 510;
        params["pauseMs"] = 0;
        // Every other one of them as writes with response, between jobs
        // without (refused where the characteristic has none).
        if (step.amount % 2 == 1) params["withResponse"] = true;
      } else if (step.variant == 4) {
        params["pauseMs"] = step.amount % 40;
      }
      request(id, "write", std::move(params));
      break;
    }
    case StepKind::Disconnect:
      request(id, "disconnect",
              {{"peripheralId",
                step.variant == 7 ? json::value(7) : json::value(peripheral.toString())}});
      break;
    case StepKind::InvalidRequest:
      request(id, step.variant < 4 ? "print" : "write", {});
      break;
    case StepKind::Advance: {
      // Each entry lies 1 ms past one of the bridge's limits, so a timer started before this step
      // with that limit is due within it.
      static const Duration kPast[] = {kPacingPause + 1ms, kWriteProgressTimeout + 1ms,
                                       kDisconnectTimeout + 1ms, kConnectTimeout + 1ms};
      if (step.variant < 5) advance(std::chrono::milliseconds(step.amount % 50));
      if (step.variant == 5) advance(std::chrono::milliseconds(step.amount % 1000));
      if (step.variant == 6) advance(kPast[step.amount % 4]);
      if (step.variant == 7) runUntilIdle();
      break;
    }
    case StepKind::Shutdown:
      request(id, "shutdown", {});
      shutDown_ = true;
      break;
    case StepKind::Advertise:
    case StepKind::StrangerAdvertises:
    case StepKind::DropLink:
    case StepKind::LoseLinkSilently:
    case StepKind::SetAck:
    case StepKind::SetCanSend:
    case StepKind::SetConnectBehavior:
    case StepKind::SetDisconnectDelay:
    case StepKind::SetBluetoothState:
      move(step);
      break;
  }
}

std::optional<std::string> RandomWorld::apply(const Step& step) {
  perform(step);
  if (auto broken = check()) return broken;
  if (!shutDown_) return std::nullopt;

  // After shutdown: the exit comes on time, everything is answered, nothing is
  // left registered, and nothing more is ever written.
  advance(kExitDelay);
  if (auto broken = check()) return broken;
  if (exitStatus() != 0) return failed("no exit with status 0 after shutdown");
  if (!checker_.allAnswered()) return failed("requests left unanswered by shutdown");
  // Counted only after the exit has been checked, so that just the records of the next 60 s count
  // as too late.
  const std::size_t written = output().size();
  advance(60s);
  if (output().size() != written)
    return failed(std::string("records written after shutdown: ").append(output().back()));
  return check();
}

std::optional<std::string> RandomWorld::finish() {
  if (shutDown_) return std::nullopt;
  // A job acknowledged slowly, but within the time-out, is still making
  // progress; from here on every printer answers promptly.
  settle();
  // Sixty checks, one for each second, report a broken invariant close to where it happens.
  for (int second = 0; second < 60; ++second) {
    advance(1s);
    if (auto broken = check()) return broken;
  }
  if (const auto id = checker_.firstUnanswered()) {
    return failed(std::string("request ").append(*id).append(" was never answered"));
  }
  return std::nullopt;
}

// The received bytes are checked before the records, because checkRecords compares write results
// with what has arrived by then.
std::optional<std::string> RandomWorld::check() {
  for (int printer = 0; printer < kPrinterCount; ++printer) {
    if (auto broken = checker_.checkReceived(printer, received(printer))) return broken;
  }
  if (auto broken = checker_.checkRecords(output())) return broken;
  return checker_.checkNothingLeftWhenIdle(bridge());
}

std::optional<std::string> runSteps(WorldFactory makeWorld, const std::vector<Step>& steps) {
  const auto world = makeWorld();
  for (const auto& step : steps) {
    if (auto broken = world->apply(step)) {
      return std::string("after step ").append(describe(step)).append(": ").append(*broken);
    }
    // Steps after a shutdown are not played; apply has already made the closing checks.
    if (world->isShutDown()) return std::nullopt;
  }
  if (auto broken = world->finish()) return std::string("at the end: ").append(*broken);
  return std::nullopt;
}

// A list of 8 steps is tried with runs of 4, then 2, then 1 removed. Any broken invariant counts
// as failing, so the shortened list may break another one than the full list did.
std::vector<Step> shrink(WorldFactory makeWorld, std::vector<Step> steps) {
  for (std::size_t run = std::max<std::size_t>(steps.size() / 2, 1); run >= 1; run /= 2) {
    for (std::size_t start = 0; start + run <= steps.size();) {
      std::vector<Step> shorter(steps.begin(), steps.begin() + static_cast<long>(start));
      shorter.insert(shorter.end(), steps.begin() + static_cast<long>(start + run), steps.end());
      if (runSteps(makeWorld, shorter)) {
        // `start` stays where it is, since the steps after the removed run have moved up to it.
        steps = std::move(shorter);
      } else {
        start += run;
      }
    }
    if (run == 1) break;
  }
  return steps;
}

}  // namespace morvik::testing::random_simulation
