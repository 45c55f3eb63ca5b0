// A descriptor's watches run while it is watched and never after the
// watching object is gone, even when the loop still holds their operations.
#include "runtime/reactor_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <optional>

namespace morvik {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  void put() { EXPECT_EQ(::write(ends[1], "x", 1), 1); }
  int ends[2] = {-1, -1};
};

TEST(ReactorDescriptor, RunsItsWatchesWhileItLives) {
  boost::asio::io_context context;
  Pipe pipe;
  ReactorDescriptor reader(context, pipe.ends[0]);
  ReactorDescriptor writer(context, pipe.ends[1]);
  int readable = 0;
  int writable = 0;
  reader.watchReadable([&] {
    ++readable;
    char byte;
    // Both ends are non-blocking, so once the pipe is empty read returns -1 and the loop ends
    // instead of hanging the test.
    while (::read(pipe.ends[0], &byte, 1) == 1) {
    }
    return true;  // keeps watching
  });
  // An empty pipe has room, so the write end is ready from the start and the first poll runs this.
  writer.waitWritable([&] { ++writable; });
  context.poll();
  EXPECT_EQ(writable, 1);
  pipe.put();
  // Polling between the two puts keeps them apart. With both bytes written first, one run would
  // drain them together and readable would end at 1.
  context.poll();
  pipe.put();
  context.poll();
  EXPECT_EQ(readable, 2);
}

TEST(ReactorDescriptor, RunsNoWatchOnceItIsGone) {
  boost::asio::io_context context;
  Pipe pipe;
  std::optional<ReactorDescriptor> reader(std::in_place, context, pipe.ends[0]);
  std::optional<ReactorDescriptor> writer(std::in_place, context, pipe.ends[1]);
  bool ran = false;
  reader->watchReadable([&] { return ran = true; });
  writer->waitWritable([&] { ran = true; });
  // Now both ends are ready, so a callback the loop could still reach would run in the poll below.
  pipe.put();
  reader.reset();
  writer.reset();
  context.poll();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace morvik
