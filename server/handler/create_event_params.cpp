/*
 * Maps a received event to the values of a new row. RowOf fills the columns that both public
 * conversions share and leaves six unset; ToCreateEventParams returns that row as it is, while
 * ToClassifiedEventParams fills the six from the classification, the carried values and the
 * source. The event time is chosen by the caller, for which UnixSecondsNow serves as the fallback.
 */
#include "server/handler/create_event_params.h"

#include <chrono>
#include <string>

#include "internal/vcenter/endpoint.h"

namespace vmledger::server::handler {
namespace {

using db::queries::NullableString;

// Makes an absent text null instead of an empty string; readers must look at Valid, not at String.
NullableString UnlessEmpty(const std::string& text) { return NullableString{.String = text, .Valid = !text.empty()}; }

// The row's specified columns, as both intakes fill them.
db::queries::CreateEventParams RowOf(const models::Event& e, std::int64_t event_time) {
  // A time of 0 or below becomes null, while a key of 0 is still stored as the text "0".
  return db::queries::CreateEventParams{
      .CloudId = e.ID,
      .Source = e.Source,
      .EventTime = {.Int64 = event_time, .Valid = event_time > 0},
      .ChainId = std::to_string(e.Data.ChainID),
      .VmId = UnlessEmpty(e.Data.VM.VM.Value),
      .VmName = UnlessEmpty(e.Data.VM.Name),
      .EventKey = {.String = std::to_string(e.Data.Key), .Valid = true},
      .DatacenterId = UnlessEmpty(e.Data.Datacenter.Datacenter.Value),
      .DatacenterName = UnlessEmpty(e.Data.Datacenter.Name),
      .ComputeResourceId = UnlessEmpty(e.Data.ComputeResource.ComputeResource.Value),
      .ComputeResourceName = UnlessEmpty(e.Data.ComputeResource.Name),
      .UserName = UnlessEmpty(e.Data.UserName),
      // Only ToClassifiedEventParams classifies.
      .EventClass = {},
      .EventKind = {},
      .NewName = {},
      .NewVcpus = {},
      .NewMemoryMB = {},
      .Vcenter = {},
  };
}

}  // namespace

db::queries::CreateEventParams ToCreateEventParams(const models::CloudEventReceived& event, std::int64_t event_time) {
  return RowOf(event.CloudEvent, event_time);
}

db::queries::CreateEventParams ToClassifiedEventParams(const models::ReceivedEvent& received,
                                                       std::int64_t event_time) {
  db::queries::CreateEventParams row = RowOf(received.event, event_time);
  const models::CarriedValues& carried = received.carried;
  row.EventClass = UnlessEmpty(received.classification.event_class);
  row.EventKind = {.String = std::string(models::EventKindName(received.classification.kind)), .Valid = true};
  row.NewName = UnlessEmpty(carried.NewName);
  // 0 means the event carried no figure: 4 CPUs give a valid 4, and 0 gives null, so that an
  // unchanged size is not recorded as a change to nothing.
  row.NewVcpus = {.Int64 = carried.NumCPUs, .Valid = carried.NumCPUs != 0};
  row.NewMemoryMB = {.Int64 = carried.MemoryMB, .Valid = carried.MemoryMB != 0};
  row.Vcenter = UnlessEmpty(vcenter::VcenterOfSource(received.event.Source));
  return row;
}

std::int64_t UnixSecondsNow() {
  // floor rounds towards the past, also before 1970, where a plain duration_cast would round
  // towards zero.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vmledger::server::handler
