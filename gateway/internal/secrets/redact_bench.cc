#include <benchmark/benchmark.h>

#include <string>

#include "secrets/secrets.h"

namespace {

// A typical access-log line without secrets, and an error text holding several.
const std::string kPlain =
    "time=2026-12-15T20:14:29.500+01:00 level=INFO msg=request surface=http method=POST "
    "path=/v1/chat/completions status=200 duration_ms=412 provider=openai model=gpt-4o-mini";
const std::string kSecrets =
    "upstream 401: {\"error\":{\"message\":\"Incorrect API key provided: sk-proj-abcdef123456\","
    "\"api_key\":\"sk-proj-abcdef123456\"}} Authorization: Bearer sk-proj-abcdef123456 "
    "x-goog-api-key=AIzaSyA0123456789abcdef; client "
    "pmr-0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

void BM_RedactPlain(benchmark::State& state) {
  secrets::Remember("remembered-upstream-key-1");
  for (auto _ : state) benchmark::DoNotOptimize(secrets::Redact(kPlain));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlain.size()));
}
BENCHMARK(BM_RedactPlain);

void BM_RedactSecrets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(secrets::Redact(kSecrets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSecrets.size()));
}
BENCHMARK(BM_RedactSecrets);

// What masking the stored keys costs a relayed stream per frame: a chat chunk
// without a key, with a handful of keys remembered.
void BM_MaskRememberedFrame(benchmark::State& state) {
  const std::string chunk =
      R"({"id":"chatcmpl-2","object":"chat.completion.chunk","created":1765000000,)"
      R"("model":"gpt-a","choices":[{"index":0,"delta":{"content":" the"},"finish_reason":null}]})";
  for (const char* key : {"sk-proj-bench-0123456789abcdef", "sk-ant-bench-0123456789abcdef",
                          "AIzaSyBench0123456789abcdef", "xai-bench-0123456789abcdef"}) {
    secrets::Remember(key);
  }
  for (auto _ : state) benchmark::DoNotOptimize(secrets::MaskRemembered(chunk));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_MaskRememberedFrame);

}  // namespace
