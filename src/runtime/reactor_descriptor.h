#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

// After the io_context, which it needs declared first.
#include <boost/asio/detail/reactor.hpp>

#include "runtime/weak_factory.h"

namespace morvik {

// A descriptor watched through the io_context's own reactor, with a watch
// that stays set up. Asio's public waits end with each wake-up and register
// the descriptor with epoll anew when started again, one system call per
// wake-up; the readable watch here is queued once and stays queued.
//
// The descriptor is not owned: it is never closed here, and must outlive
// this object. Everything runs on the loop's thread.
class ReactorDescriptor {
 public:
  // Throws std::system_error if the reactor refuses the descriptor.
  ReactorDescriptor(boost::asio::io_context& context, int descriptor);
  // Stops watching. Operations still queued are discarded unrun.
  ~ReactorDescriptor();

  ReactorDescriptor(const ReactorDescriptor&) = delete;
  ReactorDescriptor& operator=(const ReactorDescriptor&) = delete;

  // Runs `onReadable` each time the descriptor becomes readable, until it
  // returns false. It runs inside the reactor, which holds the descriptor's
  // lock meanwhile: it must not start waits on this descriptor. The turn of
  // the loop that ran it ends afterwards. Call at most once.
  void watchReadable(std::function<bool()> onReadable);

  // Runs `onWritable` once, from the loop, when the descriptor is writable
  // or has failed.
  void waitWritable(std::function<void()> onWritable);

 private:
  using Reactor = boost::asio::detail::reactor;
  class Operation;

  void start(int operationType, Operation* operation);

  Reactor& reactor_;
  int descriptor_;
  Reactor::per_descriptor_data state_ = nullptr;
  // Queued operations hold its pointers, since the loop may run or discard
  // them after this object is gone.
  WeakFactory<ReactorDescriptor> weakFactory_{this};
};

}  // namespace morvik
