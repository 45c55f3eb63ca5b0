// The printer classifier on the longest names a Bluetooth stack reports (248
// bytes), shaped to make the name patterns backtrack: a model-like prefix,
// a long run that the pattern can split many ways, and a last character that
// makes every split fail. Run with shorter lengths too to see how the cost
// grows with the name.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "discovery/printer_classifier.h"

namespace morvik {
namespace {

struct NameShape {
  const char* prefix;
  char run;
  char last;
};

// Indexed by the benchmark's second argument.
const std::vector<NameShape> kShapes = {
    {"POS", '1', '!'},   {"SPP-A", '1', '!'}, {"TM-M", '1', '!'},    {"XP-A", '1', '!'},
    {"BT-58", '-', '!'}, {"ZQ", '1', '!'},    {"PRINTER", '1', 'A'}, {"EPSON-TM-", 'A', '!'},
    {"RPP-", '1', '!'},  {"MPT-", '1', '!'},
};

std::string adversarialName(const NameShape& shape, std::size_t length) {
  std::string name = shape.prefix;
  while (name.size() + 1 < length) name.push_back(shape.run);
  name.push_back(shape.last);
  return name;
}

void BM_ClassifyAdversarialName(benchmark::State& state) {
  const auto& shape = kShapes.at(static_cast<std::size_t>(state.range(1)));
  DeviceEvidence evidence;
  evidence.name = adversarialName(shape, static_cast<std::size_t>(state.range(0)));
  evidence.isConnectable = true;
  state.SetLabel(std::string(shape.prefix) + "..." + shape.last);
  for (auto _ : state) benchmark::DoNotOptimize(scanDecision(evidence, false));
}
BENCHMARK(BM_ClassifyAdversarialName)
    ->ArgsProduct({{62, 124, 248}, benchmark::CreateDenseRange(0, 9, 1)})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvik
