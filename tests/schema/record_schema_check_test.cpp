// The check every whole-process test runs over the records it read: a record
// the schema does not allow, or a line that is not JSON, fails the test.
#include "support/record_schema_check.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace morvik::testing {
namespace {

TEST(RecordSchemaCheck, AllowsTheRecordsTheHelperWrites) {
  checkRecordsAgainstSchema({
      R"({"id":"1","ok":true,"result":{"bytesAccepted":56}})",
      R"({"id":null,"ok":false,"error":{"code":"INVALID_JSON","message":"Request must be valid JSON."}})",
      R"({"peripheralId":"D3E0A001-5C1A-4B7E-9F00-000000000001","connected":false,"reason":"disconnected","event":"statusChanged"})",
  });
}

TEST(RecordSchemaCheck, FailsTheTestOnARecordTheSchemaDoesNotAllow) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {R"({"id":"1","ok":true,"result":{"bytesAccepted":56},"extra":1})", "a member too many"},
      {R"({"id":"1","ok":false,"error":{"code":"PRINTER_NOT_CONNECTED","message":"Not connected."}})",
       "a message its code never has"},
      {R"({"id":"1","ok":true)", "not JSON"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.why);
    EXPECT_NONFATAL_FAILURE(
        checkRecordsAgainstSchema(
            {R"({"id":"2","ok":true,"result":{"shuttingDown":true}})", each.line}),
        "Not allowed by the schema");
  }
}

}  // namespace
}  // namespace morvik::testing
