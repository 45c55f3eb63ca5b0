#include "host/serve.h"

#include <unistd.h>

#include <memory>
#include <optional>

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
  // The shutdown signals are watched before anything else is set up, so that
  // one that arrives at any moment from here on ends the helper in order: it
  // waits in the watcher until the main loop runs, and by then the bridge
  // exists.
  std::function<void()> requestShutdown;
  std::optional<ShutdownSignalsBlocked> signalsHeld(std::in_place);
  AsioMainQueue queue;
  const ShutdownSignals signals(queue.context(), [&requestShutdown] { requestShutdown(); });
  signalsHeld.reset();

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
  // nothing once a record that the stdin thread is writing is whole; the
  // control socket is removed first.
  const auto bridge =
      std::make_shared<MorvikBleBridge>(writer, queue, *backend, [&control, &writer](int status) {
        if (control) control->close();
        writer.closeForExit();
        ::_exit(status);
      });
  requestShutdown = postShutdownTo(bridge, queue);

  // A parent that stops reading our output is treated like the end of input.
  writer.setOutputClosedHandler(requestShutdown);

  const auto reader =
      std::make_shared<JsonLineReader>(writer, postRequestsTo(bridge, queue), requestShutdown);

  startStdinReaderThread(STDIN_FILENO,
                         [reader](std::string_view chunk) { reader->consume(chunk); });

  queue.run();
  return 0;
}

}  // namespace morvik
