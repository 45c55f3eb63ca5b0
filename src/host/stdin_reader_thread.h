#pragma once

#include <functional>
#include <string_view>

namespace morvik {

// Called with each chunk read, in order, on the reading thread; an empty
// chunk means end of input and is the last call.
using ChunkConsumer = std::function<void(std::string_view chunk)>;

// Starts a detached thread that reads `fd` with blocking reads until end of
// input and hands every chunk to `consume` on that same thread, which is
// therefore the consumer's one serial context. Blocking reads work for a
// pipe, a terminal, a regular file and /dev/null alike; a descriptor in
// non-blocking mode is waited on until it is readable. A read error other
// than an interruption counts as end of input. The thread is started with
// SIGTERM and SIGINT blocked so that those signals go to the main thread.
void startStdinReaderThread(int fd, ChunkConsumer consume);

}  // namespace morvik
