#pragma once
// The intake's decoder of a body into CloudEventReceived in one pass over its text: the parser's
// events go straight into the model's fields, with no tree in between except for the free-form
// values, which the model keeps as trees. Same model, same errors as decoding a parsed tree
// (DecodeCloudEventReceived of a json::Value): a document that does not parse is refused with
// the parser's error first, else the first value of the wrong kind in document order names it.
//
// Thread-safe (no shared state); never throws.

#include <string_view>

#include "platform/error/error.h"
#include "server/models/cloud_event.h"

namespace vmledger::server::models {

platform::Result<CloudEventReceived> ReadCloudEventReceived(std::string_view body);

}  // namespace vmledger::server::models
