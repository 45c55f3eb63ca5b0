// Each figure next to its floor, measured in the same run, printed as a
// ratio: the strict Base64 decoder against a plain table decoder; request in
// -> response out against a Boost.JSON parse and serialize of the same
// shapes; wake-ups and CPU per printed chunk against a loop doing the same
// 20 ms sleeps (medians of prints, each followed by its floors), and the CPU
// against an idle Asio loop waiting out the same 20 ms, the main loop's own
// share; printing through the fake bluetoothd against a plain sd-bus client
// doing the same calls and pauses (CPU, wake-ups and system calls per chunk,
// and print time); the peak memory of a burst of largest writes against
// their payload. Times are medians of short repetitions (CPU time of this
// thread; for another process, its CPU clock, every thread it ran).
//
// A large print at full speed on the simulated stack is timed against the
// default pace, and one through the fake bluetoothd against a plain client
// of bluetoothd's write socket.
//
//   nice build/morvik_ratios [repetitions
//   [base64|requests|printing|bluez|fullspeed|bluezfull|memory]]
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backends/simulated/simulated_backend.h"
#include "bench_payload.h"
#include "central/morvik_ble_bridge.h"
#include "host/bridge_posting.h"
#include "protocol/base64.h"
#include "protocol/json_line_reader.h"
#include "protocol/json_line_writer.h"
#include "protocol/process_constants.h"
#include "protocol/request_envelope.h"
#include "runtime/virtual_main_queue.h"
#include "support/fake_bluetoothd.h"
#include "support/helper_process.h"
#include "support/private_system_bus.h"
#include "syscall_counter.h"

namespace morvik {

// A figure measured through a fake that strays from bluetoothd says nothing.
void testing::reportFakeBluetoothdFault(const std::string& fault) {
  std::fprintf(stderr, "the fake bluetoothd: %s\n", fault.c_str());
  std::abort();
}

namespace {

int repetitions = 9;

double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median CPU time of `run`.
double medianSeconds(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const double start = threadCpuSeconds();
    run();
    times.push_back(threadCpuSeconds() - start);
  }
  return median(std::move(times));
}

void report(const char* what, double value, double floor, const char* unit, double goal) {
  std::printf("%-44s %10.3f %s  floor %10.3f %s  ratio %5.2f  (goal <= %.2f)\n", what, value, unit,
              floor, unit, value / floor, goal);
}

// --- Base64 -----------------------------------------------------------------

// A plain table decoder without any check: the speed of decoding as such.
std::vector<std::uint8_t> plainTableDecode(std::string_view text) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t{};
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t o = 0;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    const std::uint32_t group = table[static_cast<unsigned char>(text[i])] << 18 |
                                table[static_cast<unsigned char>(text[i + 1])] << 12 |
                                table[static_cast<unsigned char>(text[i + 2])] << 6 |
                                table[static_cast<unsigned char>(text[i + 3])];
    out[o++] = static_cast<std::uint8_t>(group >> 16);
    out[o++] = static_cast<std::uint8_t>(group >> 8);
    out[o++] = static_cast<std::uint8_t>(group);
  }
  out.resize(out.size() - padding);
  return out;
}

using morvik::bench::payload;

const char* kPrinterId = "D3E0A001-5C1A-4B7E-9F00-000000000001";

std::string writeLine(const std::string& id, const std::string& base64,
                      const std::string& peripheralId = kPrinterId) {
  return R"({"id":")" + id + R"(","method":"write","params":{"peripheralId":")" + peripheralId +
         R"(","dataBase64":")" + base64 + "\"}}";
}

void base64Figures() {
  const std::string text = encodeBase64(payload(kMaximumPayloadBytes));
  std::size_t sink = 0;
  const double strict = medianSeconds([&] { sink += decodeBase64Strict(text)->size(); });
  const double plain = medianSeconds([&] { sink += plainTableDecode(text).size(); });
  report("Base64 decode, 4 MiB payload", strict * 1e3, plain * 1e3, "ms", 1.3);

  // The 4 MiB write line: envelope parse and checks plus the strict decode,
  // against a bare Boost.JSON parse plus the plain decode.
  const std::string line = writeLine("w1", text);
  // The envelope's parse decodes the text as it reads it.
  const double ours = medianSeconds([&] {
    auto result = parseRequestLine(line);
    sink += std::get<Request>(result).payload->bytes->size();
  });
  const double floor = medianSeconds([&] {
    const auto value = boost::json::parse(line);
    const auto& data = value.at("params").at("dataBase64").as_string();
    sink += plainTableDecode(std::string_view(data.data(), data.size())).size();
  });
  report("4 MiB write line: parse + decode", ours * 1e3, floor * 1e3, "ms", 1.3);
  if (sink == 0) std::puts("");
}

// --- Request in, response out -------------------------------------------------

void capabilitiesFigure() {
  constexpr int kRequests = 2000;
  VirtualMainQueue queue;
  SimulatedBackend backend(queue);
  std::string lastLine;
  std::size_t written = 0;
  JsonLineWriter writer(
      [&](std::string_view bytes) {
        written += bytes.size();
        lastLine.assign(bytes);
        return true;
      },
      [](std::string_view) {});
  auto bridge = std::make_shared<MorvikBleBridge>(writer, queue, backend, [](int) {});
  JsonLineReader reader(writer, postRequestsTo(bridge, queue), [] {});
  const std::string request = "{\"id\":\"cap-1\",\"method\":\"capabilities\"}\n";

  const double ours = medianSeconds([&] {
    for (int i = 0; i < kRequests; ++i) {
      reader.consume(request);
      queue.runUntilIdle();
    }
  });
  // The floor: parse the same request and serialize a response of the same
  // shape (the one just written), both with Boost.JSON.
  lastLine.pop_back();
  const boost::json::value shape = boost::json::parse(lastLine);
  std::size_t sink = 0;
  const double floor = medianSeconds([&] {
    for (int i = 0; i < kRequests; ++i) {
      const auto parsed =
          boost::json::parse(std::string_view(request).substr(0, request.size() - 1));
      boost::json::object response;
      response["id"] = parsed.at("id");
      response["ok"] = true;
      response["result"] = shape.at("result");
      std::string line = boost::json::serialize(response);
      line.push_back('\n');
      sink += line.size();
    }
  });
  report("capabilities request -> response", ours / kRequests * 1e6, floor / kRequests * 1e6, "us",
         1.3);
  if (sink == 0 || written == 0) std::puts("");
}

// --- Printing: wake-ups and CPU per chunk ---------------------------------------

// "/proc/<pid>/<rest>".
std::string procPath(pid_t pid, const char* rest) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), rest);
  return path;
}

struct ProcessCounters {
  double cpuSeconds = 0;       // every thread of the process
  long mainThreadWakeUps = 0;  // voluntary context switches of the main thread
  long wakeUps = 0;            // voluntary context switches of every thread
  long minorFaults = 0;        // page faults of the process, every thread
};

ProcessCounters countersOf(pid_t pid) {
  ProcessCounters counters;
  // The process's CPU clock: every thread it has run, those that have
  // ended included, to the nanosecond.
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    throw std::runtime_error("no CPU clock for the measured process");
  }
  counters.cpuSeconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
  for (const auto& entry : std::filesystem::directory_iterator(procPath(pid, "task/"))) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        counters.wakeUps += std::stol(line.substr(24));
    }
  }
  // The tenth field of /proc/<pid>/stat, after the command in parentheses.
  std::ifstream stat(procPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (const auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
      if (i == 10) counters.minorFaults = std::stol(field);
    }
  }
  char mainThread[64];
  std::snprintf(mainThread, sizeof mainThread, "/proc/%d/task/%d/status", static_cast<int>(pid),
                static_cast<int>(pid));
  std::ifstream status(mainThread);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      counters.mainThreadWakeUps = std::stol(line.substr(24));
  }
  return counters;
}

testing::HelperProcess::Options simulatedWorld() {
  testing::HelperProcess::Options options;
  options.environment = {{"MORVIK_BLE_BACKEND", "simulated"},
                         {"MORVIK_BLE_SIMULATION", std::nullopt},
                         {"MORVIK_BLE_SIMULATION_CONTROL", std::nullopt}};
  return options;
}

// Connects the demo world's printer and waits for the answer.
void connectPrinter(testing::HelperProcess& helper) {
  helper.send(std::string(R"({"id":"c","method":"connect","params":{"peripheralId":")") +
              kPrinterId + "\"}}\n");
  while (auto line = helper.readLine()) {
    if (line->find("\"id\":\"c\"") != std::string::npos) break;
  }
}

struct PrintingRun {
  double wakeUps = 0;  // main-thread wake-ups per chunk
  double cpu = 0;      // CPU seconds per chunk, every thread of the helper
  double floorWakeUps = 0;
  double floorCpu = 0;
  double loopFloorCpu = 0;  // CPU seconds per wait of an idle Asio loop
};

// One print of `kChunks` chunks, then the floors: a thread doing the same
// number of 20 ms sleeps, and one running an idle Asio loop that waits out
// the same 20 ms as often. One after the other, so none wakes another's
// processor.
PrintingRun printOnce(testing::HelperProcess& helper, const std::string& line) {
  constexpr int kChunks = 150;  // 3 s of printing at one chunk per 20 ms
  PrintingRun run;
  const auto before = countersOf(helper.pid());
  helper.send(line + "\n");
  while (auto answer = helper.readLine()) {
    if (answer->find("\"id\":\"w\"") != std::string::npos) break;
  }
  const auto after = countersOf(helper.pid());
  run.wakeUps = static_cast<double>(after.mainThreadWakeUps - before.mainThreadWakeUps) / kChunks;
  run.cpu = (after.cpuSeconds - before.cpuSeconds) / kChunks;

  std::thread([&] {
    rusage start{};
    ::getrusage(RUSAGE_THREAD, &start);
    const double cpuStart = threadCpuSeconds();
    for (int i = 0; i < kChunks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.floorCpu = (threadCpuSeconds() - cpuStart) / kChunks;
    rusage end{};
    ::getrusage(RUSAGE_THREAD, &end);
    run.floorWakeUps = static_cast<double>(end.ru_nvcsw - start.ru_nvcsw) / kChunks;
  }).join();

  std::thread([&] {
    boost::asio::io_context context(1);
    const auto keepWaiting = boost::asio::make_work_guard(context);
    const double cpuStart = threadCpuSeconds();
    for (int i = 0; i < kChunks; ++i) context.run_one_for(std::chrono::milliseconds(20));
    run.loopFloorCpu = (threadCpuSeconds() - cpuStart) / kChunks;
  }).join();
  return run;
}

void printingFigures() {
  testing::HelperProcess helper(simulatedWorld());
  connectPrinter(helper);
  const std::string line = writeLine("w", encodeBase64(payload(150 * kWriteChunkBytes)));
  std::vector<PrintingRun> runs;
  // Each print and its floors take 9 s.
  for (int i = 0; i < repetitions; ++i) runs.push_back(printOnce(helper, line));
  const auto middle = [&runs](double PrintingRun::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return median(values);
  };
  report("printing: main-thread wake-ups per chunk", middle(&PrintingRun::wakeUps),
         middle(&PrintingRun::floorWakeUps), "", 1.1);
  report("printing: CPU per chunk", middle(&PrintingRun::cpu) * 1e6,
         middle(&PrintingRun::floorCpu) * 1e6, "us", 1.5);
  // The load of the machine's host changes from one print to the next, and a
  // print and the floors after it see nearly the same load: the ratios of
  // each such group, sorted, show how much of the spread is the host's.
  const auto sortedRatios = [&runs](double PrintingRun::*value, double PrintingRun::*floor) {
    std::vector<double> ratios;
    for (const auto& run : runs) ratios.push_back(run.*value / (run.*floor));
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  };
  const auto printRatios = [](const char* what, const std::vector<double>& ratios) {
    std::printf("%-44s", what);
    for (const double ratio : ratios) std::printf(" %.2f", ratio);
    std::printf("  median %.2f\n", median(ratios));
  };
  printRatios("printing: CPU ratio of each print to its floor",
              sortedRatios(&PrintingRun::cpu, &PrintingRun::floorCpu));
  // How much of that is the main loop's own: an idle Asio loop waking as
  // often, against the same sleep loop, and each print against that loop.
  std::printf("%-44s %10.3f us  ratio to the sleep loop, median %.2f\n",
              "printing: an idle Asio loop, CPU per wait", middle(&PrintingRun::loopFloorCpu) * 1e6,
              median(sortedRatios(&PrintingRun::loopFloorCpu, &PrintingRun::floorCpu)));
  printRatios("printing: ratio of each print to Asio loop",
              sortedRatios(&PrintingRun::cpu, &PrintingRun::loopFloorCpu));
  ::kill(helper.pid(), SIGTERM);
  helper.waitForExit();
}

// --- Printing through the fake bluetoothd -----------------------------------------

constexpr const char* kFakePrinter = "/org/bluez/hci0/dev_DC_0D_30_12_34_56";
constexpr const char* kFakeCharacteristic =
    "/org/bluez/hci0/dev_DC_0D_30_12_34_56/service000c/char000d";
constexpr int kBluezChunks = 200;  // 4000 bytes, 4 s at one chunk per 20 ms

// The system calls counted per chunk: all of them, then those of the loops'
// waits and of the D-Bus traffic.
const std::vector<std::string> kSyscallNames = {"",          "epoll_wait",      "epoll_pwait",
                                                "epoll_ctl", "timerfd_settime", "recvmsg",
                                                "sendmsg",   "ppoll",           "clock_nanosleep"};

struct ClientRun {
  double cpu = 0;                // CPU seconds per chunk, every thread of the process
  double wakeUps = 0;            // main-thread wake-ups per chunk
  double seconds = 0;            // from asking for the print to its end
  std::vector<double> syscalls;  // per chunk, by kSyscallNames; empty if not counted
};

// Measures one process over one print: `print` sends the request (or the
// floor's signal) and returns once the answer has been read, so the window
// holds everything the process does from the request's arrival to its
// answer. System calls are counted only when asked: the counters are perf
// events on every system call and every context switch of the process, and
// what they cost is charged to the process they count, the same per chunk
// to the helper and to the floor, which pulls the CPU ratio towards 1 (on a
// two-core VM they doubled the floor's CPU per chunk).
ClientRun measurePrint(pid_t pid, const std::function<void()>& print, bool countSyscalls) {
  std::optional<bench::SyscallCounter> syscalls;
  if (countSyscalls) syscalls = bench::SyscallCounter::attach(pid, kSyscallNames);
  const auto before = countersOf(pid);
  const auto start = std::chrono::steady_clock::now();
  print();
  const auto end = std::chrono::steady_clock::now();
  const auto after = countersOf(pid);
  ClientRun run;
  run.cpu = (after.cpuSeconds - before.cpuSeconds) / kBluezChunks;
  run.wakeUps =
      static_cast<double>(after.mainThreadWakeUps - before.mainThreadWakeUps) / kBluezChunks;
  run.seconds = std::chrono::duration<double>(end - start).count();
  if (syscalls) {
    for (const auto count : syscalls->read()) {
      run.syscalls.push_back(static_cast<double>(count) / kBluezChunks);
    }
  }
  return run;
}

// The next line of the helper's output that answers `id`.
boost::json::object answerTo(testing::HelperProcess& helper, const std::string& id) {
  while (auto line = helper.readLine()) {
    auto value = boost::json::parse(*line);
    const auto* answered = value.as_object().if_contains("id");
    if (answered && answered->is_string() && answered->get_string() == id) {
      return value.as_object();
    }
  }
  throw std::runtime_error("the helper did not answer " + id);
}

// Discovers and connects the fake's printer; returns its peripheralId.
std::string connectBluezPrinter(testing::HelperProcess& helper) {
  helper.send(R"({"id":"d","method":"discover","params":{"timeoutMs":1000}})"
              "\n");
  const auto found = answerTo(helper, "d");
  const auto& devices = found.at("result").at("devices").as_array();
  if (devices.empty()) throw std::runtime_error("the fake printer was not discovered");
  const std::string id = boost::json::value_to<std::string>(devices[0].at("peripheralId"));
  helper.send(R"({"id":"c","method":"connect","params":{"peripheralId":")" + id + "\"}}\n");
  if (answerTo(helper, "c").at("ok") != true) throw std::runtime_error("connect failed");
  return id;
}

// "<all>: <name> <count> ..." per chunk, medians, names seen at least once
// in 200 chunks.
void printSyscalls(const char* who, const std::vector<ClientRun>& runs) {
  std::printf("%-44s", who);
  for (std::size_t i = 0; i < kSyscallNames.size(); ++i) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.syscalls[i]);
    const double value = median(values);
    if (i == 0) {
      std::printf(" %.2f:", value);
    } else if (value >= 0.005) {
      std::printf(" %s %.2f", kSyscallNames[i].c_str(), value);
    }
  }
  std::printf("\n");
}

void bluezPrintingFigures() {
  testing::PrivateSystemBus bus;
  testing::FakeBluetoothd fake(bus);
  fake.addLeAdapter("hci0", "00:1A:7D:DA:71:13");
  fake.addPeripheral("hci0", "DC:0D:30:12:34:56", "public", "Printer-01",
                     {"000018f0-0000-1000-8000-00805f9b34fb"});
  fake.addGattService(kFakePrinter, 0x0c, "000018f0-0000-1000-8000-00805f9b34fb");
  fake.addGattCharacteristic(kFakePrinter, 0x0c, 0x0d, "00002af1-0000-1000-8000-00805f9b34fb",
                             {"write-without-response", "write"});

  testing::HelperProcess::Options options;
  options.environment = {{"MORVIK_BLE_BACKEND", std::nullopt},
                         {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  testing::HelperProcess helper(options);
  const std::string line = writeLine("w", encodeBase64(payload(kBluezChunks * kWriteChunkBytes)),
                                     connectBluezPrinter(helper)) +
                           "\n";

  testing::ChildProcess floor(
      {MORVIK_BLUEZ_FLOOR_BINARY, kFakeCharacteristic, std::to_string(kBluezChunks)},
      {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, bus.directory() + "/floor.log");
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
  if (floor.readReadyLine(deadline()) != "ready") throw std::runtime_error("no floor client");

  const auto printByHelper = [&] {
    helper.send(line);
    if (answerTo(helper, "w").at("ok") != true) throw std::runtime_error("helper write failed");
  };
  const auto printByFloor = [&] {
    ::kill(floor.pid(), SIGUSR1);
    const auto done = floor.readReadyLine(deadline());
    if (!done || done->rfind("done", 0) != 0) throw std::runtime_error("floor print failed");
  };
  std::vector<ClientRun> helperRuns;
  std::vector<ClientRun> floorRuns;
  // Each repetition prints once with each, 8 s in all, alternating which
  // goes first so that a drift of the host's load favours neither.
  for (int i = 0; i < repetitions; ++i) {
    if (i % 2 == 0) {
      helperRuns.push_back(measurePrint(helper.pid(), printByHelper, false));
      floorRuns.push_back(measurePrint(floor.pid(), printByFloor, false));
    } else {
      floorRuns.push_back(measurePrint(floor.pid(), printByFloor, false));
      helperRuns.push_back(measurePrint(helper.pid(), printByHelper, false));
    }
  }
  // System calls from one more print each, kept out of the figures above.
  const ClientRun helperCounted = measurePrint(helper.pid(), printByHelper, true);
  const ClientRun floorCounted = measurePrint(floor.pid(), printByFloor, true);
  const auto middle = [](const std::vector<ClientRun>& runs, double ClientRun::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return median(values);
  };
  report("bluez printing: CPU per chunk", middle(helperRuns, &ClientRun::cpu) * 1e6,
         middle(floorRuns, &ClientRun::cpu) * 1e6, "us", 1.3);
  std::printf("%-44s", "bluez printing: CPU ratio of each repetition");
  std::vector<double> ratios;
  for (int i = 0; i < repetitions; ++i) ratios.push_back(helperRuns[i].cpu / floorRuns[i].cpu);
  std::sort(ratios.begin(), ratios.end());
  for (const double ratio : ratios) std::printf(" %.2f", ratio);
  std::printf("\n");
  report("bluez printing: main-thread wake-ups/chunk", middle(helperRuns, &ClientRun::wakeUps),
         middle(floorRuns, &ClientRun::wakeUps), "", 1.0);
  report("bluez printing: print time", middle(helperRuns, &ClientRun::seconds),
         middle(floorRuns, &ClientRun::seconds), "s", 1.02);
  if (helperCounted.syscalls.empty() || floorCounted.syscalls.empty()) {
    std::printf("bluez printing: system calls not counted (needs tracefs and perf events)\n");
  } else {
    printSyscalls("bluez printing: helper syscalls/chunk", {helperCounted});
    printSyscalls("bluez printing: floor syscalls/chunk", {floorCounted});
  }
  ::kill(helper.pid(), SIGTERM);
  helper.waitForExit();
}

// --- Full speed through the fake bluetoothd ---------------------------------------

// A large print at full speed (chunkBytes 512, pauseMs 0, MTU 247: 244-byte
// commands) through the helper, which takes the characteristic's write
// socket, against a plain client sending the same datagrams on the write
// socket of a second characteristic of the same printer. Both runs end when
// the last datagram is in the socket; the fake bluetoothd reads at its own
// pace, and each run waits until it has read everything before the next.
void bluezFullSpeedFigures() {
  constexpr std::size_t kBytes = 500000;
  constexpr std::size_t kChunk = 244;
  constexpr const char* kFloorCharacteristic =
      "/org/bluez/hci0/dev_DC_0D_30_12_34_56/service000c/char000f";
  testing::PrivateSystemBus bus;
  testing::FakeBluetoothd fake(bus);
  fake.addLeAdapter("hci0", "00:1A:7D:DA:71:13");
  fake.addPeripheral("hci0", "DC:0D:30:12:34:56", "public", "Printer-01",
                     {"000018f0-0000-1000-8000-00805f9b34fb"});
  fake.addGattService(kFakePrinter, 0x0c, "000018f0-0000-1000-8000-00805f9b34fb");
  fake.addGattCharacteristic(kFakePrinter, 0x0c, 0x0d, "00002af1-0000-1000-8000-00805f9b34fb",
                             {"write-without-response"});
  fake.addGattCharacteristic(kFakePrinter, 0x0c, 0x0f, "00002af2-0000-1000-8000-00805f9b34fb",
                             {"write-without-response"});
  fake.setMtu(kFakePrinter, kChunk + 3);

  testing::HelperProcess::Options options;
  options.environment = {{"MORVIK_BLE_BACKEND", std::nullopt},
                         {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  testing::HelperProcess helper(options);
  const std::string printer = connectBluezPrinter(helper);
  const std::string line = R"({"id":"w","method":"write","params":{"peripheralId":")" + printer +
                           R"(","dataBase64":")" + encodeBase64(payload(kBytes)) +
                           R"(","chunkBytes":512,"pauseMs":0}})"
                           "\n";

  testing::ChildProcess floor({MORVIK_BLUEZ_SOCKET_FLOOR_BINARY, kFloorCharacteristic,
                               std::to_string(kBytes), std::to_string(kChunk)},
                              {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                              bus.directory() + "/socket-floor.log");
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };
  if (floor.readReadyLine(deadline()) != "ready") throw std::runtime_error("no floor client");

  constexpr std::size_t kDatagrams = (kBytes + kChunk - 1) / kChunk;
  std::size_t helperPrints = 0;
  std::size_t floorPrints = 0;
  const auto printByHelper = [&] {
    helper.send(line);
    if (answerTo(helper, "w").at("ok") != true) throw std::runtime_error("helper write failed");
  };
  const auto printByFloor = [&] {
    ::kill(floor.pid(), SIGUSR1);
    const auto done = floor.readReadyLine(deadline());
    if (!done || done->rfind("done", 0) != 0) throw std::runtime_error("floor print failed");
  };
  struct Run {
    double cpu = 0;
    double seconds = 0;
    double wakeUps = 0;
    double faults = 0;
  };
  const auto measure = [&](pid_t pid, const std::function<void()>& print) {
    const auto before = countersOf(pid);
    const auto start = std::chrono::steady_clock::now();
    print();
    const auto end = std::chrono::steady_clock::now();
    const auto after = countersOf(pid);
    return Run{after.cpuSeconds - before.cpuSeconds,
               std::chrono::duration<double>(end - start).count(),
               static_cast<double>(after.wakeUps - before.wakeUps),
               static_cast<double>(after.minorFaults - before.minorFaults)};
  };
  const auto drained = [&] {
    fake.waitForWrites(kFakeCharacteristic, helperPrints * kDatagrams);
    fake.waitForWrites(kFloorCharacteristic, floorPrints * kDatagrams);
  };
  std::vector<Run> helperRuns;
  std::vector<Run> floorRuns;
  const int runs = std::max(repetitions, 5);
  for (int i = 0; i < runs; ++i) {
    // Alternating which goes first, so that a drift of the load favours
    // neither.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        helperRuns.push_back(measure(helper.pid(), printByHelper));
        ++helperPrints;
      } else {
        floorRuns.push_back(measure(floor.pid(), printByFloor));
        ++floorPrints;
      }
      drained();
    }
  }
  const auto middle = [](const std::vector<Run>& values, double Run::*field) {
    std::vector<double> picked;
    for (const auto& run : values) picked.push_back(run.*field);
    return median(picked);
  };
  const double helperSeconds = middle(helperRuns, &Run::seconds);
  const double floorSeconds = middle(floorRuns, &Run::seconds);
  std::printf("%-44s %10.0f kB/s  floor %10.0f kB/s  ratio %5.2f  (goal >= 0.90)\n",
              "bluez full speed, 500 kB: throughput", kBytes / helperSeconds / 1e3,
              kBytes / floorSeconds / 1e3, floorSeconds / helperSeconds);
  report("bluez full speed: CPU per kB", middle(helperRuns, &Run::cpu) / (kBytes / 1e3) * 1e6,
         middle(floorRuns, &Run::cpu) / (kBytes / 1e3) * 1e6, "us", 1.3);
  // What each side paid besides its datagrams: how often its threads slept
  // (waiting for room in the socket, for the request line), and the page
  // faults of fresh buffers.
  std::printf("%-44s helper %6.0f  floor %6.0f   page faults: helper %6.0f  floor %6.0f\n",
              "bluez full speed: wake-ups per print", middle(helperRuns, &Run::wakeUps),
              middle(floorRuns, &Run::wakeUps), middle(helperRuns, &Run::faults),
              middle(floorRuns, &Run::faults));
  ::kill(helper.pid(), SIGTERM);
  helper.waitForExit();
}

// --- Full speed on the simulated stack -------------------------------------------

// The wall time from sending `line` to reading the answer to "w".
double secondsToAnswer(testing::HelperProcess& helper, const std::string& line) {
  const auto start = std::chrono::steady_clock::now();
  helper.send(line + "\n");
  if (answerTo(helper, "w").at("ok") != true) throw std::runtime_error("write failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A large receipt on the demo printer, whose link takes 182 bytes at a
// time, written without response: at full speed (chunkBytes 512, pauseMs 0)
// against the default pace. The default is timed on a tenth of the receipt
// (6 s a run instead of 60), as its rate is one chunk per pause whatever the
// size; the figures compared are seconds per kilobyte.
void fullSpeedFigures() {
  constexpr std::size_t kFullSpeedBytes = 60000;
  constexpr std::size_t kDefaultBytes = 6000;
  testing::HelperProcess helper(simulatedWorld());
  connectPrinter(helper);
  const std::string fast = R"({"id":"w","method":"write","params":{"peripheralId":")" +
                           std::string(kPrinterId) + R"(","dataBase64":")" +
                           encodeBase64(payload(kFullSpeedBytes)) +
                           R"(","chunkBytes":512,"pauseMs":0}})";
  const std::string slow = writeLine("w", encodeBase64(payload(kDefaultBytes)));
  const int runs = std::max(repetitions, 5);
  std::vector<double> fastSeconds;
  std::vector<double> slowSeconds;
  for (int i = 0; i < runs; ++i) {
    fastSeconds.push_back(secondsToAnswer(helper, fast));
    slowSeconds.push_back(secondsToAnswer(helper, slow));
  }
  const double fastPerKB = median(fastSeconds) / (kFullSpeedBytes / 1000.0);
  const double slowPerKB = median(slowSeconds) / (kDefaultBytes / 1000.0);
  report("full speed, simulated 60 kB: ms per kB", fastPerKB * 1e3, slowPerKB * 1e3, "ms", 0.02);
  std::printf("%-44s %10.0f B/s  at full speed %10.0f B/s  (%.0f times)\n",
              "full speed, simulated: default pace", 1.0 / slowPerKB * 1000.0,
              1.0 / fastPerKB * 1000.0, slowPerKB / fastPerKB);
  ::kill(helper.pid(), SIGTERM);
  helper.waitForExit();
}

// --- Peak memory of a burst of largest writes -------------------------------------

long peakResidentKiB(pid_t pid) {
  std::ifstream status(procPath(pid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void memoryFigure() {
  constexpr int kWrites = 20;
  testing::HelperProcess helper(simulatedWorld());
  connectPrinter(helper);
  const long baseline = peakResidentKiB(helper.pid());
  const std::string data = encodeBase64(payload(kMaximumPayloadBytes));
  std::string burst;
  for (int i = 0; i < kWrites; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "w%d", i);
    burst += writeLine(id, data) + "\n";
  }
  // Answered only once every write before it has been taken.
  burst += "{\"id\":\"after\",\"method\":\"capabilities\"}\n";
  std::thread sender([&] { helper.send(burst); });
  while (auto line = helper.readLine()) {
    if (line->find("\"id\":\"after\"") != std::string::npos) break;
  }
  sender.join();
  const double peakRise = static_cast<double>(peakResidentKiB(helper.pid()) - baseline) / 1024;
  const double payloadMiB = kWrites * static_cast<double>(kMaximumPayloadBytes) / (1024 * 1024);
  report("burst of 20 x 4 MiB writes: peak RSS rise", peakRise, payloadMiB, "MiB", 1.35);
  ::kill(helper.pid(), SIGTERM);
  helper.waitForExit();
}

}  // namespace
}  // namespace morvik

int main(int argc, char** argv) {
  if (argc > 1) morvik::repetitions = std::max(1, std::atoi(argv[1]));
  // An optional second argument picks one group: base64, requests,
  // printing, bluez, fullspeed, bluezfull or memory.
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "base64") morvik::base64Figures();
  if (only.empty() || only == "requests") morvik::capabilitiesFigure();
  if (only.empty() || only == "printing") morvik::printingFigures();
  if (only.empty() || only == "bluez") morvik::bluezPrintingFigures();
  if (only.empty() || only == "fullspeed") morvik::fullSpeedFigures();
  if (only.empty() || only == "bluezfull") morvik::bluezFullSpeedFigures();
  if (only.empty() || only == "memory") morvik::memoryFigure();
  return 0;
}
