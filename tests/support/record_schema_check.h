#pragma once

#include <string>
#include <vector>

namespace morvik::testing {

// Adds a test failure, naming each line and why, when a line is not a record
// that docs/protocol.schema.json allows. Every HelperProcess of the test
// binary runs it over the lines a test read from the helper.
void checkRecordsAgainstSchema(const std::vector<std::string>& lines);

}  // namespace morvik::testing
