// Reading a property list of many keys: a global preferences file of n
// string keys, from XML and from binary, as the application reads one at
// start (platform::defaults). Reading must stay linear in n.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/cf/plist.h"

using namespace platform;

namespace {

std::vector<uint8_t> preferences(size_t keys, cf::PlistFormat format) {
  cf::Dictionary dictionary;
  for (size_t i = 0; i < keys; ++i)
    dictionary.set("NSUserPreference" + std::to_string(i), "value " + std::to_string(i));
  return cf::serializePlist(dictionary, format);
}

void readPreferences(benchmark::State& state, cf::PlistFormat format) {
  const auto keys = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes = preferences(keys, format);
  const cf::PlistLimits limits{64u << 20, 32};
  for (auto _ : state) {
    cf::Value value = cf::parsePlist(bytes, limits);
    benchmark::DoNotOptimize(value);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["per_key_ns"] = benchmark::Counter(static_cast<double>(keys) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadXmlPreferences(benchmark::State& state) { readPreferences(state, cf::PlistFormat::xml); }
void BM_ReadBinaryPreferences(benchmark::State& state) { readPreferences(state, cf::PlistFormat::binary); }

}  // namespace

BENCHMARK(BM_ReadXmlPreferences)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBinaryPreferences)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
