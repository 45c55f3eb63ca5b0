// Checks every record a whole-process test read from the helper against the
// protocol's JSON Schema (docs/protocol.schema.json), so that a record the
// schema does not allow fails the test that read it. The check runs when the
// test's HelperProcess ends, in one run of tests/support/validate_records.py
// (python3-jsonschema) over all of that process's lines.
#include "support/record_schema_check.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace morvik::testing {
namespace {

const std::filesystem::path kSourceDir = MORVIK_SOURCE_DIR;

}  // namespace

void checkRecordsAgainstSchema(const std::vector<std::string>& lines) {
  char path[] = "/tmp/morvik-records-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "Could not make a file for the records to check.";
    return;
  }
  ::close(fd);
  {
    std::ofstream file(path, std::ios::binary);
    for (const auto& line : lines) file << line << '\n';
  }
  const std::string command =
      "/usr/bin/python3 '" + (kSourceDir / "tests/support/validate_records.py").string() + "' '" +
      (kSourceDir / "docs/protocol.schema.json").string() + "' < '" + path + "' 2>&1";
  std::string report;
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, count);
    status = ::pclose(pipe);
  }
  ::unlink(path);
  if (status != 0) {
    ADD_FAILURE() << "The helper wrote records the protocol schema does not allow (or the check "
                     "could not run; it needs python3-jsonschema):\n"
                  << report;
  }
}

namespace {

[[maybe_unused]] const bool installed = [] {
  HelperProcess::setLinesCheck(&checkRecordsAgainstSchema);
  return true;
}();

}  // namespace
}  // namespace morvik::testing
