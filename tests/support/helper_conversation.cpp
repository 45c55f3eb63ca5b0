/*
 * Holds a line-based JSON conversation with the helper process and keeps account of it. Each
 * request's id is noted on sending, and each record read passes through noteAnswer(), whether or
 * not the test was waiting for it. A test calls launchHelper() first and finish() last, where the
 * two lists are compared.
 */
#include "support/helper_conversation.h"

#include <sys/wait.h>

#include <set>

namespace morvik::testing {

namespace json = boost::json;

std::vector<std::uint8_t> printData(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // Gives 3, 10, 17 and so on, wrapping at 256: index 36 is 255 and index 37 is 6. As 7 shares no
  // factor with 256, all byte values occur before the pattern repeats.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

std::string errorCode(const json::object& record) {
  return json::value_to<std::string>(record.at("error").at("code"));
}

std::string errorMessage(const json::object& record) {
  return json::value_to<std::string>(record.at("error").at("message"));
}

void HelperConversation::launchHelper(HelperProcess::Options options) {
  // Ends the old helper before the new one is started; plain assignment would have both alive for
  // a moment.
  helper_.reset();
  others_.clear();
  sentIds_.clear();
  answeredIds_.clear();
  helper_ = std::make_unique<HelperProcess>(std::move(options));
}

void HelperConversation::send(const std::string& id, const std::string& method,
                              json::object params) {
  sentIds_.push_back(id);
  helper_->send(json::serialize(json::object{{"id", id}, {"method", method}, {"params", params}}) +
                "\n");
}

json::object HelperConversation::nextRecord() {
  const auto line = helper_->readLine();
  if (!line) {
    ADD_FAILURE() << "no record from the helper";
    return {};
  }
  auto record = json::parse(*line).as_object();
  noteAnswer(record);
  return record;
}

json::object HelperConversation::recordFor(const std::string& id) {
  for (;;) {
    auto record = nextRecord();
    // An empty record means output ended or the deadline passed; going on would loop without end.
    if (record.empty()) return record;
    if (record.contains("id") && record.at("id") == json::value(id)) return record;
    others_.push_back(std::move(record));
  }
}

json::object HelperConversation::answerTo(const std::string& id, const std::string& method,
                                          json::object params) {
  send(id, method, std::move(params));
  return recordFor(id);
}

::testing::AssertionResult HelperConversation::exitedWithZero() {
  const auto status = helper_->waitForExit();
  if (!status) return ::testing::AssertionFailure() << "the helper did not exit";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describeStatus(*status);
}

void HelperConversation::finish() {
  helper_->closeStdin();
  // Output is drained before waiting for the exit, since a helper blocked on a full pipe could not
  // end.
  for (const auto& line : helper_->readRemainingLines()) noteAnswer(json::parse(line).as_object());
  EXPECT_TRUE(exitedWithZero());
  std::multiset<std::string> answered(answeredIds_.begin(), answeredIds_.end());
  for (const auto& id : sentIds_) EXPECT_EQ(answered.count(id), 1u) << id;
  // Catches answers to ids never sent: with a sent and a, b answered, the loop above passes but
  // the sizes are 2 and 1. Ids must be unique within a conversation, as a reused one is counted
  // twice.
  EXPECT_EQ(answered.size(), sentIds_.size());
}

void HelperConversation::noteAnswer(const json::object& record) {
  if (record.contains("id")) answeredIds_.push_back(json::value_to<std::string>(record.at("id")));
}

}  // namespace morvik::testing
