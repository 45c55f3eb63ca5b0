// The helper's process entry: the command line, then serving requests.
#include <unistd.h>

#include <csignal>

#include "host/command_line.h"
#include "host/self_test.h"
#include "host/serve.h"
#include "host/standard_descriptors.h"
#include "protocol/json_line_writer.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own.
  morvik::reserveStandardDescriptors();

  // A parent that closes our output must not end us by signal; failed writes
  // are handled where they happen.
  std::signal(SIGPIPE, SIG_IGN);

  morvik::JsonLineWriter writer(morvik::fileDescriptorSink(STDOUT_FILENO),
                                morvik::fileDescriptorLogSink(STDERR_FILENO));

  switch (morvik::chooseAction(morvik::argumentSet(argc, argv))) {
    case morvik::CommandLineAction::SelfTest:
      return morvik::runSelfTest(writer);
    case morvik::CommandLineAction::Version:
      writer.write(morvik::versionRecord());
      return 0;
    case morvik::CommandLineAction::UnknownArgument:
      writer.write(morvik::unknownArgumentRecord());
      return 2;
    case morvik::CommandLineAction::Serve:
      break;
  }
  // The stdin thread may still be blocked in a read; leave without running
  // destructors under it.
  ::_exit(morvik::serve(writer));
}
