// The writer at the helper's exit: a record that another thread is writing
// is whole before the process may end, and nothing starts after it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/json_line_writer.h"
#include "support/drained_pipe.h"

namespace morvik {
namespace {

TEST(JsonLineWriterExit, ClosingWaitsForTheRecordBeingWrittenAndDropsLaterOnes) {
  testing::DrainedPipe pipe;
  const JsonLineWriter::OutputSink toPipe = fileDescriptorSink(pipe.writeEnd());

  std::mutex mutex;
  std::condition_variable changed;
  bool begun = false;
  std::atomic<bool> finished{false};
  JsonLineWriter writer(
      [&](std::string_view bytes) {
        {
          std::lock_guard lock(mutex);
          begun = true;
        }
        changed.notify_all();
        const bool written = toPipe(bytes);
        finished = true;
        return written;
      },
      [](std::string_view) {});

  // Many times what the pipe holds: the record goes out in pieces while the
  // reader drains the pipe, as a long failure record on a slow parent does.
  const std::string filler(8 * 1024 * 1024, 'f');
  std::thread stdinThread([&] { writer.response("big", {{"filler", filler}}); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return begun; });
  }

  writer.closeForExit();
  EXPECT_TRUE(finished) << "the exit went ahead while a record was half written";
  writer.response("late", {});

  stdinThread.join();
  const std::string& received = pipe.finish();
  const std::string expected = R"({"id":"big","ok":true,"result":{"filler":")" + filler + "\"}}\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);  // not printed: megabytes
}

}  // namespace
}  // namespace morvik
