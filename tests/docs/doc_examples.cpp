/*
 * Turns Markdown text into a list of transcript examples and a list of problems with their line
 * numbers. The main loop looks for example markers and fences; a marker hands the fenced block
 * after it to the example parser, which classifies each line by its prefix. The functions that
 * consume a block return the index of the last line they used, and the loop goes on after it.
 * Problems are collected instead of stopping the parse, so one pass can report several and a
 * faulty example may still be in the result.
 */
#include "docs/doc_examples.h"

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

namespace morvik::testing {
namespace {

constexpr std::string_view kProgram = "morvik-ble-helper";

// A newline at the end adds no empty last line, but blank lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". Line numbers in problems depend on this.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Splits at runs of white space and knows no quoting, so an argument of a command line cannot
// contain a space.
std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> result;
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A line that only a transcript holds: a request or a record.
bool looksLikeTranscript(const std::string& line) {
  return startsWith(line, "> {") || startsWith(line, "< {");
}

class Parser {
 public:
  // The lines are copies, so the Markdown text need not outlive the constructor.
  explicit Parser(std::string_view markdown) : lines_(splitLines(markdown)) {}

  ParsedDocument run() {
    // The second group takes all options with their leading spaces: "<!-- example: scan
    // world=empty pending -->" gives "scan" and " world=empty pending". Without options it is
    // empty.
    static const std::regex marker(R"(^<!-- example: (\S+)((?: \S+)*) -->$)");
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string& line = lines_[i];
      std::smatch match;
      if (std::regex_match(line, match, marker)) {
        // Moves to the closing fence, which the loop then steps over. Left in place, that fence
        // would be taken for the start of a new block.
        i = parseExample(i, match[1], match[2]);
      } else if (startsWith(line, "<!-- example")) {
        // Reached only when the full pattern did not match, so a mistyped marker is reported
        // instead of ignored.
        problem(i, "malformed example marker");
      } else if (startsWith(line, "```")) {
        i = skipUnmarkedBlock(i);
      }
    }
    // Moves the result out, so a parser is good for one run.
    return std::move(result_);
  }

 private:
  // Indexes count from zero, reported lines from one.
  void problem(std::size_t index, const std::string& what) {
    result_.problems.push_back("line " + std::to_string(index + 1) + ": " + what);
  }

  // Returns the index of the block's closing fence.
  std::size_t skipUnmarkedBlock(std::size_t open) {
    std::size_t i = open + 1;
    bool transcript = false;
    for (; i < lines_.size() && !startsWith(lines_[i], "```"); ++i) {
      transcript = transcript || looksLikeTranscript(lines_[i]);
    }
    if (transcript) problem(open, "a transcript without an example marker is never checked");
    return i;
  }

  // Returns the index of the closing fence, or of the marker itself when no block follows, so that
  // the next line is still scanned in the normal way.
  std::size_t parseExample(std::size_t markerIndex, const std::string& name,
                           const std::string& options) {
    DocExample example;
    example.name = name;
    static const std::regex validName("^[A-Za-z][A-Za-z0-9]*$");
    if (!std::regex_match(name, validName)) problem(markerIndex, "name must be alphanumeric");
    if (!names_.insert(name).second) problem(markerIndex, "example name used twice: " + name);
    for (const std::string& option : words(options)) {
      if (option == "pending") {
        example.pending = true;
      } else if (startsWith(option, "world=")) {
        // Drops the six characters of "world=".
        example.world = option.substr(6);
      } else {
        problem(markerIndex, "unknown example option: " + option);
      }
    }

    // The fence must be on the very next line; even a blank line between them counts as a missing
    // block.
    const std::size_t open = markerIndex + 1;
    if (open >= lines_.size() || !startsWith(lines_[open], "```")) {
      problem(markerIndex, "an example marker must be followed by a fenced block");
      return markerIndex;
    }
    std::size_t i = open + 1;
    for (; i < lines_.size() && !startsWith(lines_[i], "```"); ++i) {
      parseStep(i, example);
    }
    if (i == lines_.size()) problem(open, "unterminated fenced block");
    // The command line is not a step, so a block that holds nothing else is reported too.
    if (example.steps.empty()) problem(open, "an example without steps");
    result_.examples.push_back(std::move(example));
    return i;
  }

  // The prefixes include the space, which is cut off with them. A blank line matches none of them
  // and is reported.
  void parseStep(std::size_t index, DocExample& example) {
    const std::string& line = lines_[index];
    using Kind = ExampleStep::Kind;
    if (startsWith(line, "$ ")) {
      // A command line adds no step, so arguments and environment are checked as well to notice an
      // earlier one.
      if (!example.steps.empty() || !example.arguments.empty() || !example.environment.empty()) {
        problem(index, "the command line must come first");
      }
      parseCommandLine(index, line.substr(2), example);
    } else if (startsWith(line, "> ")) {
      example.steps.push_back({Kind::Send, line.substr(2)});
    } else if (startsWith(line, "< ")) {
      example.steps.push_back({Kind::Expect, line.substr(2)});
    } else if (startsWith(line, "! ")) {
      example.steps.push_back({Kind::ExpectStderr, line.substr(2)});
    } else if (startsWith(line, "~ ")) {
      const bool answered = std::any_of(example.steps.begin(), example.steps.end(),
                                        [](const auto& step) { return step.kind == Kind::Expect; });
      // The control socket exists once the helper has answered something.
      if (!answered) problem(index, "a control command must follow a record of the helper");
      example.steps.push_back({Kind::Control, line.substr(2)});
    } else if (line == "^D") {
      example.steps.push_back({Kind::CloseInput, {}});
    } else if (line == "SIGTERM" || line == "SIGINT") {
      example.steps.push_back({Kind::Signal, line});
    } else if (std::regex_match(line, std::regex("^exit [0-9]+$"))) {
      // Keeps the status as text: "exit 0" gives "0".
      example.steps.push_back({Kind::Exit, line.substr(5)});
    } else {
      problem(index, "not a transcript line: " + line);
    }
  }

  // Words before the program must be NAME=value settings; all words after it are arguments, even
  // those with an equals sign.
  void parseCommandLine(std::size_t index, const std::string& text, DocExample& example) {
    bool programSeen = false;
    for (const std::string& word : words(text)) {
      if (programSeen) {
        example.arguments.push_back(word);
      } else if (word == kProgram || word.ends_with("/" + std::string(kProgram))) {
        programSeen = true;
      } else if (const auto equals = word.find('='); equals != std::string::npos && equals > 0) {
        // Splits at the first equals sign, so "A=b=c" sets A to "b=c". A repeated name keeps its
        // last value, and a word that starts with the sign is refused for want of a name.
        example.environment[word.substr(0, equals)] = word.substr(equals + 1);
      } else {
        problem(index, "unexpected word before the program: " + word);
      }
    }
    if (!programSeen) problem(index, "the command line does not start the helper");
  }

  std::vector<std::string> lines_;
  // Lives as long as the parser, so names must be unique across the whole document.
  std::set<std::string> names_;
  ParsedDocument result_;
};

}  // namespace

ParsedDocument parseDocExamples(std::string_view markdown) {
  return Parser(markdown).run();
}

}  // namespace morvik::testing
