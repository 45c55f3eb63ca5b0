#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/json_line_writer.h"

namespace morvik::testing {

// A JsonLineWriter whose standard output and standard error are kept in
// memory, one entry per write call.
class CapturedWriter {
 public:
  CapturedWriter()
      : writer(
            [this](std::string_view bytes) {
              std::lock_guard guard(mutex_);
              output_.emplace_back(bytes);
              return !outputClosed_;
            },
            [this](std::string_view line) {
              std::lock_guard guard(mutex_);
              log_.emplace_back(line);
            }) {}

  // Every record written so far, each with its line feed.
  std::vector<std::string> output() const {
    std::lock_guard guard(mutex_);
    return output_;
  }
  std::vector<std::string> log() const {
    std::lock_guard guard(mutex_);
    return log_;
  }
  // Takes the records written so far.
  std::vector<std::string> takeOutput() {
    std::lock_guard guard(mutex_);
    return std::exchange(output_, {});
  }
  // From now on the output sink reports that it can no longer write.
  void closeOutput() {
    std::lock_guard guard(mutex_);
    outputClosed_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> output_;
  std::vector<std::string> log_;
  bool outputClosed_ = false;

 public:
  JsonLineWriter writer;
};

}  // namespace morvik::testing
