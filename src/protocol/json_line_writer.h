#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "protocol/bridge_error.h"

namespace morvik {

// The one writer of standard output: one JSON object per line. Safe to call
// from any thread; the lock covers the write of one whole record, so records
// never interleave. Serialization happens outside the lock.
class JsonLineWriter {
 public:
  // Writes every byte or reports that the output can no longer be written.
  using OutputSink = std::function<bool(std::string_view bytes)>;
  // Writes one diagnostic line (already ending in a line feed).
  using LogSink = std::function<void(std::string_view line)>;

  JsonLineWriter(OutputSink output, LogSink log);

  // Called once, from the writing thread, the first time the output sink
  // fails (the parent closed our standard output).
  void setOutputClosedHandler(std::function<void()> handler);

  // Writes an object as one line; anything else, or anything that cannot be
  // serialized, is logged and dropped.
  void write(const boost::json::value& value);

  void response(std::string_view id, boost::json::object result);
  void failure(std::optional<std::string_view> id, const BridgeError& error);
  // A failure whose `error` object carries `details` after its code and
  // message.
  void failure(std::optional<std::string_view> id, const BridgeError& error,
               const boost::json::object& details);
  void event(std::string_view name, boost::json::object fields);

  // "[MorvikBleHelper] " + message with line feeds turned into spaces.
  void logLine(std::string_view message);

  // For the exit: waits until a record being written by another thread is
  // whole, and drops every record after it, so that the process never ends
  // in the middle of a line.
  void closeForExit();

 private:
  void emitLine(std::string_view line);

  OutputSink output_;
  LogSink log_;
  std::mutex lock_;
  std::function<void()> outputClosed_;
  bool outputFailed_ = false;
  bool closedForExit_ = false;
};

// Sinks over file descriptors: retry EINTR, loop over partial writes and
// wait while a non-blocking descriptor is full.
JsonLineWriter::OutputSink fileDescriptorSink(int fd);
JsonLineWriter::LogSink fileDescriptorLogSink(int fd);

}  // namespace morvik
