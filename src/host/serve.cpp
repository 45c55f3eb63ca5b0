#include "host/serve.h"

#include <malloc.h>
#include <unistd.h>

#include <memory>

#include "backends/backend_factory.h"
#include "backends/simulated/simulation_environment.h"
#include "central/morvik_ble_bridge.h"
#include "host/asio_main_queue.h"
#include "host/bridge_posting.h"
#include "host/shutdown_signals.h"
#include "host/stdin_reader_thread.h"
#include "protocol/json_line_reader.h"

namespace morvik {

int serve(JsonLineWriter& writer) {
  // Request lines and print jobs run to megabytes. Buffers of a mebibyte or
  // more get mappings of their own, returned when freed, rather than staying
  // in the arena of whichever thread allocated them.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  AsioMainQueue queue;
  const std::string backendName = backendNameFromEnvironment();
  const std::unique_ptr<BluetoothBackend> backend = createBackend(backendName, queue);
  if (!backend) {
    writer.logLine("Unknown Bluetooth backend in " + std::string(kBackendVariable) + ": \"" +
                   backendName + "\".");
    return 1;
  }

  // The simulated stack takes its world and control socket from the
  // environment; a bad one ends the helper before it serves.
  std::unique_ptr<simulation::ControlServer> control;
  if (auto* simulated = dynamic_cast<SimulatedBackend*>(backend.get())) {
    simulated->setKeepsObservationHistory(false);
    try {
      control = simulation::setUpSimulationFromEnvironment(*simulated, queue.context());
    } catch (const simulation::ConfigError& error) {
      writer.logLine(error.what());
      return 1;
    }
  }

  // Every record is written with unbuffered writes, so exiting at once loses
  // nothing; the control socket is removed first.
  const auto bridge =
      std::make_shared<MorvikBleBridge>(writer, queue, *backend, [&control](int status) {
        if (control) control->close();
        ::_exit(status);
      });
  const std::function<void()> requestShutdown = postShutdownTo(bridge, queue);

  // A parent that stops reading our output is treated like the end of input.
  writer.setOutputClosedHandler(requestShutdown);

  const auto reader =
      std::make_shared<JsonLineReader>(writer, postRequestsTo(bridge, queue), requestShutdown);

  const ShutdownSignals signals(queue.context(), requestShutdown);

  startStdinReaderThread(STDIN_FILENO,
                         [reader](std::string_view chunk) { reader->consume(chunk); });

  queue.run();
  return 0;
}

}  // namespace morvik
