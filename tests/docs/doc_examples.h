#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::testing {

// One step of a documented transcript, in the order written.
struct ExampleStep {
  enum class Kind {
    Send,          // "> line": written to the helper's standard input
    Expect,        // "< line": the next line of its standard output, byte for byte
    ExpectStderr,  // "! line": a line of its standard error
    Control,       // "~ command": a command on the simulation control socket, answered ok
    CloseInput,    // "^D": the end of standard input
    Signal,        // "SIGTERM" or "SIGINT"
    Exit,          // "exit N": the helper ends with status N
  };
  Kind kind;
  std::string text;  // the line after its prefix; the signal name; the status
};

// A transcript in a Markdown document, marked by the comment line
// `<!-- example: NAME [world=FILE] [pending] -->` right before its fenced block.
// An optional first line `$ [VAR=value ...] morvik-ble-helper [argument ...]`
// says how the helper is started.
struct DocExample {
  std::string name;
  std::optional<std::string> world;  // a scenario file name
  bool pending = false;              // describes a change that has not landed yet
  std::map<std::string, std::string> environment;
  std::vector<std::string> arguments;
  std::vector<ExampleStep> steps;
};

struct ParsedDocument {
  std::vector<DocExample> examples;
  // Malformed markers and steps, and transcript blocks without a marker, each
  // with its line number.
  std::vector<std::string> problems;
};

ParsedDocument parseDocExamples(std::string_view markdown);

}  // namespace morvik::testing
