#include "host/serve.h"

#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "backends/backend_factory.h"
#include "central/morvik_ble_bridge.h"
#include "host/bridge_posting.h"
#include "host/shutdown_signals.h"
#include "host/stdin_reader_thread.h"
#include "protocol/json_line_reader.h"
#include "runtime/asio_main_queue.h"

namespace morvik {

int serve(JsonLineWriter& writer) {
  // Request lines and print jobs run to megabytes. Buffers of a mebibyte or
  // more get mappings of their own, returned when freed, rather than staying
  // in the arena of whichever thread allocated them.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  // The shutdown signals are watched before anything else is set up, so that
  // one that arrives at any moment from here on ends the helper in order: it
  // waits in the watcher until the main loop runs, and by then the bridge
  // exists.
  std::function<void()> requestShutdown;
  std::optional<ShutdownSignalsBlocked> signalsHeld(std::in_place);
  AsioMainQueue queue;
  const ShutdownSignals signals(queue.context(), [&requestShutdown] { requestShutdown(); });
  signalsHeld.reset();

  BackendSetup setup;
  try {
    setup = setUpBackend(backendNameFromEnvironment(), queue);
  } catch (const BackendSetupError& error) {
    writer.logLine(error.what());
    return 1;
  }

  // Every record is written with unbuffered writes, so exiting at once loses
  // nothing once a record that the stdin thread is writing is whole; the
  // backend tidies up first.
  const auto bridge = std::make_shared<MorvikBleBridge>(writer, queue, *setup.backend,
                                                        [&setup, &writer](int status) {
                                                          if (setup.beforeExit) setup.beforeExit();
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
