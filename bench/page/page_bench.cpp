// Cost of rendering the home page, as Home does it: a fresh buffer per request.
#include <string>

#include <benchmark/benchmark.h>

#include "components/core/escape.h"
#include "components/views/index.h"
#include "platform/context/context.h"

namespace {

using vmledger::components::views::Index;

void BM_RenderIndex(benchmark::State& state) {
  const auto ctx = vmledger::platform::Context::Background();
  for (auto _ : state) {
    std::string page;
    page.reserve(1024);
    auto err = Index("2026-12-20T06:39:29Z", "5f65d79fff4f130ea211df7d8924afa679b74675",
                     "g++ 12.2.0 / libstdc++ 20220819", "dev")(ctx, page);
    benchmark::DoNotOptimize(page.data());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_RenderIndex);

// The escaper over text where every fourth byte must be replaced.
void BM_AppendEscaped(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "ab<c";
  std::string out;
  for (auto _ : state) {
    out.clear();
    vmledger::components::core::AppendEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendEscaped)->Arg(64)->Arg(4096);

}  // namespace
