#include "server/handler/create_event_params.h"

#include <chrono>
#include <string>

namespace vmledger::server::handler {
namespace {

using db::queries::NullableString;

NullableString UnlessEmpty(const std::string& text) { return NullableString{.String = text, .Valid = !text.empty()}; }

}  // namespace

db::queries::CreateEventParams ToCreateEventParams(const models::CloudEventReceived& event, std::int64_t event_time) {
  const models::Event& e = event.CloudEvent;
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
  };
}

std::int64_t UnixSecondsNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vmledger::server::handler
