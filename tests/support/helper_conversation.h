#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace morvik::testing {

// Distinct bytes in a pattern that repeats only every 256 bytes.
std::vector<std::uint8_t> printData(std::size_t size);

// The error code and message of a failure record.
std::string errorCode(const boost::json::object& record);
std::string errorMessage(const boost::json::object& record);

// The application's side of a whole-process test: starts the helper, sends
// it one request a line and reads its records, keeping those it reads past
// while it waits for an answer. It notes which requests were sent and which
// answered, so that a test can check each was answered exactly once.
class HelperConversation {
 protected:
  // Starts a helper; a previous one is ended and its conversation forgotten.
  void launchHelper(HelperProcess::Options options);

  void send(const std::string& id, const std::string& method, boost::json::object params = {});
  // The next record; an empty object, and a test failure, if none comes.
  boost::json::object nextRecord();
  // Reads records up to the answer to `id`; the ones before it go to `others_`.
  boost::json::object recordFor(const std::string& id);
  boost::json::object answerTo(const std::string& id, const std::string& method,
                               boost::json::object params = {});

  // Whether the helper ended with status 0.
  ::testing::AssertionResult exitedWithZero();
  // Ends the helper through its input, reads what it still writes, and
  // checks that it exited with status 0 and answered every request once.
  void finish();

  std::unique_ptr<HelperProcess> helper_;
  std::vector<boost::json::object> others_;

 private:
  void noteAnswer(const boost::json::object& record);

  std::vector<std::string> sentIds_;
  std::vector<std::string> answeredIds_;
};

}  // namespace morvik::testing
