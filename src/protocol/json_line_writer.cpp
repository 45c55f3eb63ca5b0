#include "protocol/json_line_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/json_serializer.h"
#include "protocol/unicode_text.h"

namespace morvik {
namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor in non-blocking mode is full for now: wait until it
        // takes bytes again, so that no record is cut short.
        pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

JsonLineWriter::OutputSink fileDescriptorSink(int fd) {
  return [fd](std::string_view bytes) { return writeAll(fd, bytes); };
}

JsonLineWriter::LogSink fileDescriptorLogSink(int fd) {
  return [fd](std::string_view line) { writeAll(fd, line); };
}

// Writes one finished line under the writer's lock, unless the output has
// failed or is closed for the exit; the first failed write marks the output
// failed and runs the closed-output handler once, outside the lock.
void JsonLineWriter::emitLine(std::string_view line) {
  std::function<void()> notifyClosed;
  {
    std::lock_guard guard(lock_);
    if (outputFailed_ || closedForExit_) return;
    if (!output_(line)) {
      outputFailed_ = true;
      notifyClosed = std::move(outputClosed_);
    }
  }
  if (notifyClosed) notifyClosed();
}

JsonLineWriter::JsonLineWriter(OutputSink output, LogSink log)
    : output_(std::move(output)), log_(std::move(log)) {}

void JsonLineWriter::setOutputClosedHandler(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  outputClosed_ = std::move(handler);
}

void JsonLineWriter::write(const boost::json::value& value) {
  std::string line;
  if (!value.is_object() || !appendCompact(line, value.get_object())) {
    logLine("Attempted to write an invalid JSON response.");
    return;
  }
  line.push_back('\n');
  emitLine(line);
}

void JsonLineWriter::closeForExit() {
  std::lock_guard guard(lock_);
  closedForExit_ = true;
}

void JsonLineWriter::response(std::string_view id, boost::json::object result) {
  // The record {"id", "ok": true, "result"} written member by member, without
  // building it: the same text as writing the whole object.
  std::string line = "{\"id\":";
  line.reserve(128);
  bool writable = appendCompactString(line, id);
  line += ",\"ok\":true,\"result\":";
  writable = writable && appendCompact(line, result);
  if (!writable) {
    logLine("Attempted to write an invalid JSON response.");
    return;
  }
  line += "}\n";
  emitLine(line);
}

void JsonLineWriter::failure(std::optional<std::string_view> id, const BridgeError& error) {
  failure(id, error, {});
}

void JsonLineWriter::failure(std::optional<std::string_view> id, const BridgeError& error,
                             const boost::json::object& details) {
  boost::json::object record;
  if (id) {
    record["id"] = *id;
  } else {
    record["id"] = nullptr;
  }
  record["ok"] = false;
  boost::json::object reason{{"code", error.code}, {"message", error.message}};
  for (const auto& member : details) reason[member.key()] = member.value();
  record["error"] = std::move(reason);
  write(record);
}

void JsonLineWriter::event(std::string_view name, boost::json::object fields) {
  fields["event"] = name;
  write(fields);
}

void JsonLineWriter::logLine(std::string_view message) {
  // A message can carry outside bytes (an environment value, a path); it is
  // written as UTF-8 with anything ill-formed replaced, so the diagnostic is
  // never lost and never malformed.
  const std::string text = text::toValidUtf8(message);
  std::string line = "[MorvikBleHelper] ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  log_(line);
}

}  // namespace morvik
