// Per-request costs of the HTTP layer that do not touch the network: routing with path
// cleaning, the file server's answer for the script, content sniffing and serialization.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "platform/http/file_server.h"
#include "platform/http/response.h"
#include "platform/http/serve_mux.h"
#include "platform/http/sniff.h"

namespace {

namespace http = vmledger::platform::http;
namespace embed = vmledger::platform::embed;

const std::string kScript(49567, 'x');
const std::array<embed::File, 2> kFiles = {{
    {"assets/css/output@dev.css", "body{margin:0}"},
    {"assets/js/user@example.com", kScript},
}};
const embed::Tree kTree{kFiles};

http::Request MakeRequest(std::string path) {
  http::Request r;
  r.method = "GET";
  r.path = r.raw_path = r.target = std::move(path);
  return r;
}

http::ServeMux Mux() {
  http::ServeMux mux;
  auto ok = [](http::ResponseWriter& w, const http::Request&) { w.Write("ok").IgnoreError(); };
  mux.Handle("/assets/", http::FileServer(kTree)).IgnoreError();
  mux.Handle("/", ok).IgnoreError();
  mux.Handle("/api/event/vm/create", ok).IgnoreError();
  mux.Handle("/api/event/vm/update", ok).IgnoreError();
  return mux;
}

void BM_MuxHomePage(benchmark::State& state) {
  const http::ServeMux mux = Mux();
  const http::Request r = MakeRequest("/anything");
  std::string out;
  for (auto _ : state) {
    http::BufferedResponse w;
    mux.ServeHTTP(w, r);
    out.clear();
    w.Serialize({}, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MuxHomePage);

void BM_MuxScript(benchmark::State& state) {
  const http::ServeMux mux = Mux();
  const http::Request r = MakeRequest("/assets/js/user@example.com");
  std::string out;
  for (auto _ : state) {
    http::BufferedResponse w;
    mux.ServeHTTP(w, r);
    out.clear();
    w.Serialize({}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kScript.size()));
}
BENCHMARK(BM_MuxScript);

void BM_DetectContentType(benchmark::State& state) {
  const std::string page = "<!doctype html><html lang=\"en\"><head>" + std::string(800, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(http::DetectContentType(page));
}
BENCHMARK(BM_DetectContentType);

}  // namespace
