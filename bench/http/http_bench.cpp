// Per-request costs of the HTTP layer that do not touch the network: parsing, routing with path
// cleaning, the file server's answer for the script, content sniffing and serialization.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "platform/http/file_server.h"
#include "platform/http/request_reader.h"
#include "platform/http/response.h"
#include "platform/http/serve_mux.h"
#include "platform/http/sniff.h"

namespace {

namespace http = vmledger::platform::http;
namespace embed = vmledger::platform::embed;

// Globals in one source file are initialized from top to bottom, so this string must stay above
// kFiles, which reads it, and kFiles above kTree.
const std::string kScript(49567, 'x');
const std::array<embed::File, 2> kFiles = {{
    {"assets/css/output@dev.css", "body{margin:0}"},
    {"assets/js/user@example.com", kScript},
}};
const embed::Tree kTree{kFiles};

// The three path fields hold the same text, so the argument must be a plain path with no query and
// no percent-escapes, for which the raw and decoded forms agree.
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
  // Of the registered patterns only "/" covers this path, so the trivial handler answers and the
  // time is mostly routing and serialization.
  const http::Request r = MakeRequest("/anything");
  std::string out;
  for (auto _ : state) {
    http::BufferedResponse w;
    mux.ServeHTTP(w, r);
    // Clearing keeps the string's capacity, so after the first round the timing leaves out growing
    // the buffer.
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
  // Throughput counts the script body alone, 49567 bytes per round; the serialized headers are
  // left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kScript.size()));
}
BENCHMARK(BM_MuxScript);

void BM_DetectContentType(benchmark::State& state) {
  // The text is 37 bytes of markup plus 800 of filler, 837 in all, built before the loop so that
  // only the sniffing is timed.
  const std::string page = "<!doctype html><html lang=\"en\"><head>" + std::string(800, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(http::DetectContentType(page));
}
BENCHMARK(BM_DetectContentType);

// One request as the event router sends it in binary mode, from bytes to the Request a handler
// gets; with a field longer than 64 KiB as the second case.
void BM_ParseRequest(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  // Content-Length must equal the 600 body bytes appended at the end: a larger number would leave
  // the request incomplete, a smaller one would leave bytes over to be taken as the start of
  // another request.
  const std::string bytes =
      "POST /api/cloudevents HTTP/1.1\r\nHost: 127.0.0.1:9443\r\nUser-Agent: router/1.0\r\n"
      "ce-specversion: 1.0\r\nce-id: " + value + "\r\nce-source: https://vcenter01.lab.example/sdk\r\n"
      "ce-type: com.vmware.vsphere.VmCreatedEvent.v0\r\nce-time: 2024-09-14T02:01:51.123456Z\r\n"
      "Content-Type: application/json\r\nContent-Length: 600\r\n\r\n" + std::string(600, 'x');
  for (auto _ : state) {
    http::internal::ParseRequests(bytes, {}, [](const http::Request& r, bool) { benchmark::DoNotOptimize(r.body); });
  }
  // Headers count here too, so the long ce-id case is credited with its roughly 70000 extra bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseRequest)->Arg(36)->Arg(70000);

}  // namespace
