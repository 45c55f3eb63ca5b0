// The request reader on the input it sees: many small requests, and one
// request the size of the line limit arriving in read-sized chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/json_line_reader.h"
#include "protocol/json_line_writer.h"
#include "protocol/process_constants.h"

namespace morvik {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

JsonLineWriter discardingWriter() {
  return JsonLineWriter([](std::string_view) { return true; }, [](std::string_view) {});
}

void feed(JsonLineReader& reader, std::string_view input) {
  for (std::size_t offset = 0; offset < input.size(); offset += kReadSize) {
    reader.consume(input.substr(offset, kReadSize));
  }
}

void BM_SmallRequests(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    input +=
        R"({"id":"request-)" + std::to_string(i) +
        R"(","method":"write","params":{"peripheralId":"12345678-1234-5678-1234-567812345678",)"
        R"("dataBase64":"G0AbYQEbRSFIZWxsbywgd29ybGQhCg=="}})"
        "\n";
  }
  auto writer = discardingWriter();
  std::size_t requests = 0;
  JsonLineReader reader(
      writer, [&](Request) { ++requests; }, [] {});
  for (auto _ : state) feed(reader, input);
  benchmark::DoNotOptimize(requests);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_SmallRequests);

// A print payload of the largest size, Base64-encoded in one request line.
void BM_LargestRequestLine(benchmark::State& state) {
  const std::string head =
      R"({"id":"big","method":"write","params":{"peripheralId":"12345678-1234-5678-1234-567812345678","dataBase64":")";
  const std::string tail = "\"}}\n";
  const std::string input =
      head +
      std::string(static_cast<std::size_t>(kMaximumRequestBytes) - head.size() - tail.size() + 1,
                  'A') +
      tail;
  auto writer = discardingWriter();
  std::size_t requests = 0;
  JsonLineReader reader(
      writer, [&](Request) { ++requests; }, [] {});
  for (auto _ : state) feed(reader, input);
  benchmark::DoNotOptimize(requests);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_LargestRequestLine)->Unit(benchmark::kMillisecond);

// A line over the limit: refused and skipped without being parsed.
void BM_OversizedLine(benchmark::State& state) {
  const std::string input(7 * 1024 * 1024, 'x');
  auto writer = discardingWriter();
  JsonLineReader reader(
      writer, [](Request) {}, [] {});
  for (auto _ : state) {
    feed(reader, input);
    reader.consume("\n");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_OversizedLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvik
