// The helper under a client that writes far faster than it reads: the reader
// stops reading while requests wait for the main queue, and every request is
// still answered, valid ones in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/helper_process.h"

namespace morvik {
namespace {

using testing::HelperProcess;

std::string requestId(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "r%d", i);
  return id;
}

TEST(BackPressureProcess, AFloodOfRequestsIsAnsweredInFullAndInOrder) {
  constexpr int kRequests = 20000;
  // Three lines of 5 MiB (a write to a printer that is not connected) among
  // the small requests, and a malformed line every thousand.
  const std::string bigData(5 * 1024 * 1024, 'A');
  std::string input;
  int malformed = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = requestId(i);
    if (i % 7000 == 3500) {
      input +=
          R"({"id":")" + id +
          R"(","method":"write","params":{"peripheralId":"12345678-1234-5678-1234-567812345678","dataBase64":")" +
          bigData + "\"}}\n";
    } else {
      input += R"({"id":")" + id +
               R"(","method":"capabilities"})"
               "\n";
    }
    if (i % 1000 == 0) {
      input += "{not json\n";
      ++malformed;
    }
  }

  HelperProcess helper({});
  // Nothing is read until everything is sent or the sender is blocked: the
  // helper's output and input pipes both fill up.
  std::thread sender([&] {
    helper.send(input);
    helper.closeStdin();
  });
  int next = 0;
  int failures = 0;
  while (auto line = helper.readLine()) {
    if (line->rfind(R"({"id":null,)", 0) == 0) {
      ++failures;
      continue;
    }
    const std::string expected = R"({"id":")" + requestId(next) + "\"";
    ASSERT_EQ(line->rfind(expected, 0), 0u) << line->substr(0, 80);
    const bool big = next % 7000 == 3500;
    EXPECT_EQ(line->find("NOT_CONNECTED") != std::string::npos, big) << *line;
    ++next;
  }
  sender.join();
  EXPECT_EQ(next, kRequests);
  EXPECT_EQ(failures, malformed);
  ASSERT_TRUE(helper.waitForExit().has_value());
}

}  // namespace
}  // namespace morvik
