// The floor of the BlueZ printing figure: a plain sd-bus client that prints
// the way the helper does, with nothing around it. Each chunk is one
// GattCharacteristic1.WriteValue(value, {"type": "command"}) to bluetoothd,
// made as a blocking call (one send, one wait for the answer), and the next
// chunk goes 20 ms after this one was sent, as the helper's pause runs from
// the send; the helper answers a write after its last chunk's pause, so
// the floor's print ends with that pause too.
//
//   DBUS_SYSTEM_BUS_ADDRESS=... morvik_bluez_floor <characteristic path> <chunks>
//
// It connects, writes "ready" to descriptor 3, then prints once for every
// SIGUSR1 and writes "done <nanoseconds>" to descriptor 3 after each print
// (or "failed <error>"). SIGTERM ends it.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_payload.h"

namespace {

constexpr std::size_t kChunkBytes = 20;
constexpr std::int64_t kPauseNanoseconds = 20'000'000;
constexpr std::uint64_t kCallTimeoutMicroseconds = 10'000'000;
constexpr int kReportDescriptor = 3;

std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void sleepUntil(std::int64_t nanoseconds) {
  const timespec until{static_cast<time_t>(nanoseconds / 1'000'000'000),
                       static_cast<long>(nanoseconds % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void reportLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(kReportDescriptor, text.data(), text.size()) < 0) std::exit(1);
}

using morvik::bench::payload;

// One WriteValue of type "command", waited for. A negative errno on failure.
int writeCommand(sd_bus* bus, const char* characteristic, const std::uint8_t* bytes,
                 sd_bus_error* error) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, "org.bluez", characteristic,
                                         "org.bluez.GattCharacteristic1", "WriteValue");
  if (r >= 0) r = sd_bus_message_set_auto_start(call, 0);
  if (r >= 0) r = sd_bus_message_append_array(call, 'y', bytes, kChunkBytes);
  if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "type", "s", "command");
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call, kCallTimeoutMicroseconds, error, &reply);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <characteristic path> <chunks>\n", argv[0]);
    return 2;
  }
  const char* characteristic = argv[1];
  const std::size_t chunks = std::strtoul(argv[2], nullptr, 10);
  const std::vector<std::uint8_t> data = payload(chunks * kChunkBytes);

  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);

  sd_bus* bus = nullptr;
  if (const int r = sd_bus_open_system(&bus); r < 0) {
    reportLine(std::string("failed ") + std::strerror(-r));
    return 1;
  }
  reportLine("ready");
  while (true) {
    int signal = 0;
    if (sigwait(&go, &signal) != 0) return 1;
    const std::int64_t start = nowNanoseconds();
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      const std::int64_t sent = nowNanoseconds();
      sd_bus_error error = SD_BUS_ERROR_NULL;
      if (writeCommand(bus, characteristic, &data[chunk * kChunkBytes], &error) < 0) {
        reportLine(std::string("failed ") + (error.message ? error.message : "WriteValue"));
        sd_bus_error_free(&error);
        return 1;
      }
      sd_bus_error_free(&error);
      sleepUntil(sent + kPauseNanoseconds);
    }
    reportLine("done " + std::to_string(nowNanoseconds() - start));
  }
}
