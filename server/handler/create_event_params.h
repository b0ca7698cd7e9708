#pragma once
// How a received CloudEvent becomes the values of a new "Events" row. Pure functions.

#include <cstdint>

#include "db/queries/models.h"
#include "server/models/cloud_event.h"
#include "server/models/cloudevents_binding.h"

namespace vmledger::server::handler {

// The row for `event`, whose time is `event_time` in whole seconds since 1970. The time is valid
// only above 0; ChainId and EventKey are the decimal integers (EventKey always valid); the names
// and identifiers of the machine, datacenter, compute resource and user are valid only when not
// empty; id and source are taken unchanged.
db::queries::CreateEventParams ToCreateEventParams(const models::CloudEventReceived& event, std::int64_t event_time);

// The row for an event of "/api/cloudevents": ToCreateEventParams of its event, with its class
// (valid when it has one), its kind, what it carries (valid when given: a name not empty, a
// figure not 0) and the vCenter its source names (VcenterOfSource; valid when not empty).
db::queries::CreateEventParams ToClassifiedEventParams(const models::ReceivedEvent& received,
                                                       std::int64_t event_time);

// The current time in whole seconds since 1970, rounded down: the time of an event that has none.
std::int64_t UnixSecondsNow();

}  // namespace vmledger::server::handler
