// The input is a request as header lines ("name: value", one per line) up to the first empty
// line, then the body. Any request is either refused with 400 or 415 and a message, or gives
// events that meet every rule the binding promises: the required attributes there, specversion
// "1.0", a time that parses, one event outside a batch, and data that dumps to valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.h"
#include "platform/json/indented_writer.h"
#include "server/models/cloudevents_binding.h"
#include "server/models/date_time.h"

namespace {

namespace json = vmledger::platform::json;
namespace models = vmledger::server::models;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<models::HeaderField> ReadHeaders(std::string_view& input) {
  std::vector<models::HeaderField> headers;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<models::HeaderField> headers = ReadHeaders(input);

  const models::BindingResult result = models::ParseCloudEvents(headers, input);
  if (const auto* refused = std::get_if<models::BindingRefusal>(&result)) {
    Check(refused->status == 400 || refused->status == 415);
    Check(!refused->message.empty());
    return 0;
  }
  const auto& message = std::get<models::BindingMessage>(result);
  if (message.mode != models::BindingMode::kBatched) Check(message.events.size() == 1);
  for (const models::ReceivedEvent& received : message.events) {
    const models::Event& e = received.event;
    const models::EventClassification& c = received.classification;
    // An ignored event says why; any other event of a listed class names its machine.
    Check((c.kind == models::EventKind::kIgnored) == !c.reason.empty());
    Check(c.kind == models::EventKind::kIgnored || c.event_class.empty() || !e.Data.VM.VM.Value.empty());
    Check(!e.ID.empty() && !e.Source.empty() && !e.Type.empty());
    Check(e.Specversion == "1.0");
    Check(e.Time.empty() || models::ParseRfc3339(e.Time).ok());
    std::string dump;
    json::IndentedWriter writer(dump);
    models::WriteJson(models::CloudEventReceived{.CloudEvent = e}, writer);
    Check(json::Parse(dump, json::ParseOptions{.max_depth = 2 * json::ParseOptions{}.max_depth}).ok());
  }
  return 0;
}
