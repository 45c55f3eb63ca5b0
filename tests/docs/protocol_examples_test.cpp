// The examples of docs/protocol.md, played against the shipped helper on the
// simulated stack: every request is sent and every record compared byte for
// byte, so the document cannot drift from the binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "docs/doc_examples.h"
#include "process/control_client.h"
#include "support/helper_process.h"

namespace morvik::testing {
namespace {

// The later two paths are built from this one, so it must stay first: constants in one source file
// are initialised in the order they are written. Starting from the source directory keeps the
// tests independent of the directory they are run from.
const std::filesystem::path kSourceDir = MORVIK_SOURCE_DIR;
const std::filesystem::path kProtocolDocument = kSourceDir / "docs" / "protocol.md";
const std::filesystem::path kWorlds = kSourceDir / "tests" / "docs" / "worlds";

// Binary mode keeps the bytes as stored, which a byte for byte comparison needs. A file that
// cannot be opened gives an empty string, not an error, so a caller that needs the file must check
// for that.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Splits at each newline and drops it. A last line without a newline still counts, so "a\nb" and
// "a\nb\n" both give two lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

using Kind = ExampleStep::Kind;

}  // namespace

// Test names and failure messages show an example by its name.
void PrintTo(const DocExample& example, std::ostream* out) {
  *out << example.name;
}

namespace {

// The parser itself: what it takes from a marked block, and the markup
// mistakes that would otherwise let an example go unchecked.
TEST(DocExamples, ReadsAMarkedTranscript) {
  // The first block uses every kind of step once, plus a variable with an empty value. The second
  // has a language word on its fence and the pending flag.
  const auto parsed = parseDocExamples(
      "Text.\n\n<!-- example: first world=shop.json -->\n```\n"
      "$ MORVIK_BLE_BACKEND=simulated A= morvik-ble-helper --version\n"
      "> {\"id\":\"1\"}\n< {\"id\":\"1\",\"ok\":true}\n~ {\"op\":\"x\"}\n! log\n^D\nSIGINT\nexit "
      "2\n"
      "```\n<!-- example: second pending -->\n```text\n> {}\n```\n");
  // The message calls front() only when the assertion fails, and then the list has at least one
  // entry.
  ASSERT_TRUE(parsed.problems.empty()) << parsed.problems.front();
  ASSERT_EQ(parsed.examples.size(), 2u);
  const DocExample& first = parsed.examples[0];
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.world, "shop.json");
  EXPECT_FALSE(first.pending);
  EXPECT_EQ(first.environment,
            (std::map<std::string, std::string>{{"MORVIK_BLE_BACKEND", "simulated"}, {"A", ""}}));
  EXPECT_EQ(first.arguments, std::vector<std::string>{"--version"});
  // Texts come without their prefix: "exit 2" keeps only "2", and "^D" leaves nothing.
  const std::vector<std::pair<Kind, std::string>> expected{
      {Kind::Send, R"({"id":"1"})"},
      {Kind::Expect, R"({"id":"1","ok":true})"},
      {Kind::Control, R"({"op":"x"})"},
      {Kind::ExpectStderr, "log"},
      {Kind::CloseInput, ""},
      {Kind::Signal, "SIGINT"},
      {Kind::Exit, "2"}};
  // Fatal, because the loop below indexes both lists by the expected size.
  ASSERT_EQ(first.steps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(first.steps[i].kind, expected[i].first) << i;
    EXPECT_EQ(first.steps[i].text, expected[i].second) << i;
  }
  EXPECT_TRUE(parsed.examples[1].pending);
}

TEST(DocExamples, RefusesMarkupThatWouldGoUnchecked) {
  // Each entry is a short document with a mistake in its markup, some as small as a missing space:
  // "example:a" in a marker or "<{}" in a block. Only the presence of a problem is checked, not
  // its wording.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"unmarked transcript", "```\n> {\"id\":\"1\"}\n```\n"},
      {"unmarked record", "```json\n< {\"id\":\"1\"}\n```\n"},
      {"marker without a block", "<!-- example: a -->\ntext\n"},
      {"malformed marker", "<!-- example:a -->\n```\n> {}\n```\n"},
      {"unknown option", "<!-- example: a wrold=x -->\n```\n> {}\n```\n"},
      {"repeated name",
       "<!-- example: a -->\n```\n> {}\n```\n<!-- example: a -->\n```\n> {}\n```\n"},
      {"unknown line", "<!-- example: a -->\n```\n> {}\n<{}\n```\n"},
      {"empty block", "<!-- example: a -->\n```\n```\n"},
      {"unterminated block", "<!-- example: a -->\n```\n> {}\n"},
      {"late command line", "<!-- example: a -->\n```\n> {}\n$ morvik-ble-helper\n```\n"},
      {"command line without the helper", "<!-- example: a -->\n```\n$ other\n> {}\n```\n"},
      {"control before the helper answered", "<!-- example: a -->\n```\n~ {}\n< {}\n```\n"},
  };
  for (const auto& [what, markdown] : cases) {
    EXPECT_FALSE(parseDocExamples(markdown).problems.empty()) << what;
  }
}

TEST(ProtocolDocument, EveryTranscriptIsAWellFormedExample) {
  const std::string text = readFile(kProtocolDocument);
  // Without this check a missing document would leave the loops below with nothing to examine, and
  // the test would pass.
  ASSERT_FALSE(text.empty()) << kProtocolDocument;
  const ParsedDocument parsed = parseDocExamples(text);
  // Not fatal, so one run lists every problem in the document.
  for (const std::string& problem : parsed.problems) ADD_FAILURE() << problem;
  for (const DocExample& example : parsed.examples) {
    // Pending examples are checked here too, although playing them is skipped.
    if (example.world) {
      EXPECT_TRUE(std::filesystem::is_regular_file(kWorlds / *example.world))
          << example.name << ": no world " << *example.world;
    }
  }
}

// Supplies the parameters of the suite below. The parser's problems are dropped here, because the
// well-formedness test above reports them.
std::vector<DocExample> documentedExamples() {
  return parseDocExamples(readFile(kProtocolDocument)).examples;
}

// Every example gets a directory of its own, so helpers running side by side never share a control
// socket.
class DocumentedExample : public ::testing::TestWithParam<DocExample> {
 protected:
  void SetUp() override {
    // Short, as socket paths must be.
    std::string pattern = (std::filesystem::temp_directory_path() / "mbd-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real name only after the call. A fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Builds the environment in layers, each replacing the one before: defaults, world, control
  // socket, then the example's own variables.
  HelperProcess::Options optionsFor(const DocExample& example) const {
    HelperProcess::Options options;
    // The simulated stack unless the example's command line says otherwise;
    // nothing of the caller's simulation settings leaks in.
    options.environment = {{"MORVIK_BLE_BACKEND", "simulated"},
                           {"MORVIK_BLE_SIMULATION", std::nullopt},
                           {"MORVIK_BLE_SIMULATION_CONTROL", std::nullopt}};
    if (example.world) options.environment["MORVIK_BLE_SIMULATION"] = (kWorlds / *example.world);
    // Set for every example, whether or not it has control steps, and replaces the empty entry
    // above.
    options.environment["MORVIK_BLE_SIMULATION_CONTROL"] = controlPath();
    // Must come last so that the document wins: an example that starts with
    // MORVIK_BLE_BACKEND=bluez replaces "simulated".
    for (const auto& [name, value] : example.environment) options.environment[name] = value;
    options.arguments = example.arguments;
    return options;
  }

  // Both the helper's environment and the control client take the path from here, so the two ends
  // agree on it. It is only meaningful after SetUp has set the directory.
  std::string controlPath() const { return (directory_ / "control.sock").string(); }

  std::filesystem::path directory_;
};

::testing::AssertionResult exitedWith(HelperProcess& helper, int expected) {
  const auto status = helper.waitForExit();
  if (!status) return ::testing::AssertionFailure() << "the helper did not exit";
  // WEXITSTATUS has a meaning only after WIFEXITED. A helper killed by a signal therefore never
  // matches, whatever status is expected.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << describeStatus(*status);
}

TEST_P(DocumentedExample, MatchesTheHelper) {
  const DocExample& example = GetParam();
  if (example.pending) {
    GTEST_SKIP() << "marked pending: it describes a change that has not landed yet";
  }
  // Comes after the pending check, which returns, so a skipped example starts no process.
  HelperProcess helper(optionsFor(example));
  // Connected at the first control step and kept for later ones. The parser refuses a control step
  // before the first expected record, so the helper has already answered by then.
  std::unique_ptr<ControlClient> control;
  // Collected during play and compared once at the end. The order of these lines among themselves
  // is checked, but not their place between the other steps.
  std::vector<std::string> expectedStderr;
  bool exited = false;

  for (const ExampleStep& step : example.steps) {
    switch (step.kind) {
      case Kind::Send:
        // The parsed text has no line ending, and a request is complete only with one.
        helper.send(step.text + "\n");
        break;
      case Kind::Expect: {
        const auto line = helper.readLine();
        ASSERT_TRUE(line) << "no record where the document shows\n" << step.text;
        ASSERT_EQ(*line, step.text);
        break;
      }
      case Kind::ExpectStderr:
        expectedStderr.push_back(step.text);
        break;
      case Kind::Control: {
        if (!control) control = std::make_unique<ControlClient>(controlPath());
        const auto reply = control->command(boost::json::parse(step.text).as_object());
        // The whole reply must equal {"ok":true}; an extra field fails as well.
        ASSERT_EQ(reply, (boost::json::object{{"ok", true}})) << step.text;
        break;
      }
      case Kind::CloseInput:
        helper.closeStdin();
        break;
      case Kind::Signal:
        ASSERT_EQ(::kill(helper.pid(), step.text == "SIGTERM" ? SIGTERM : SIGINT), 0);
        break;
      case Kind::Exit:
        // Standard input is not closed here: the steps before must have made the helper end by
        // themselves. Output is read to its end before the wait, so undocumented records show up.
        EXPECT_EQ(helper.readRemainingLines(), std::vector<std::string>{})
            << "records the document does not show";
        EXPECT_TRUE(exitedWith(helper, std::stoi(step.text)));
        exited = true;
        break;
    }
  }
  if (!exited) {
    // Whatever the example leaves behind, the end of input shuts the helper
    // down without another record.
    helper.closeStdin();
    EXPECT_EQ(helper.readRemainingLines(), std::vector<std::string>{})
        << "records the document does not show";
    EXPECT_TRUE(exitedWith(helper, 0));
  }
  // Read once the helper has ended, so nothing can be added later. An example without "!" lines
  // thus demands an empty standard error.
  EXPECT_EQ(lines(helper.readAllStderr()), expectedStderr);
}

// The example's name becomes part of the test name, which must be unique within the suite; the
// parser reports repeated names.
INSTANTIATE_TEST_SUITE_P(ProtocolDocument, DocumentedExample,
                         ::testing::ValuesIn(documentedExamples()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvik::testing
