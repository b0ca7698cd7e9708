// Any body either decodes or is refused with an error, never a crash; the one-pass decoder and
// the tree decoder (Parse, then the typed reads) agree on the error text or on the whole model;
// a decoded event dumps to valid JSON, and its date-time writes to a text that reads back to the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/decode.h"
#include "platform/json/indented_writer.h"
#include "server/models/cloud_event.h"
#include "server/models/date_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vmledger::platform::json;
  namespace models = vmledger::server::models;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto event = models::DecodeCloudEventReceived(body);
  auto document = json::Parse(body);
  auto through_tree = document.ok() ? models::DecodeCloudEventReceived(*document)
                                    : vmledger::platform::Result<models::CloudEventReceived>(document.error());
  if (event.ok() != through_tree.ok()) std::abort();
  if (!event.ok()) {
    if (event.error().message().empty()) std::abort();
    if (event.error().message() != through_tree.error().message()) std::abort();
    return 0;
  }

  std::string dump;
  json::IndentedWriter writer(dump);
  models::WriteJson(*event, writer);
  std::string dump_through_tree;
  json::IndentedWriter tree_writer(dump_through_tree);
  models::WriteJson(*through_tree, tree_writer);
  if (dump != dump_through_tree) std::abort();
  const models::EventData& a = event->CloudEvent.Data;
  const models::EventData& b = through_tree->CloudEvent.Data;
  if (!(a.Ds == b.Ds && a.Dvs == b.Dvs && a.Net == b.Net && a.ConfigSpec == b.ConfigSpec)) std::abort();
  // The model adds a few levels above the free-form values it holds.
  if (!json::Parse(dump, json::ParseOptions{.max_depth = 2 * json::ParseOptions{}.max_depth}).ok()) std::abort();

  const models::DateTime& created = event->CloudEvent.Data.CreatedTime;
  std::string text;
  models::AppendRfc3339(created, text);
  const auto again = models::ParseRfc3339(text);
  if (!again.ok() || !(*again == created)) std::abort();
  return 0;
}
