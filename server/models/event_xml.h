#pragma once
// vCenter's event in the XML form of the vSphere API (camelCase element names, object references
// as text with a "type" attribute: <vm type="VirtualMachine">vm-42</vm>), decoded to the fields
// of the JSON form.
//
// The document element is the event, whatever its name; its child elements are matched by local
// name as JSON keys are (exactly, or else without regard to case), others are skipped, and of a
// repeated element the later wins. A
// document type declaration is refused, and so is every entity reference other than the five the
// XML standard predefines and character references: nothing from outside the body is ever read
// and nothing expands. Pure function; thread-safe, never throws.

#include <string_view>

#include "platform/error/error.h"
#include "server/models/carried_values.h"
#include "server/models/cloud_event.h"

namespace vmledger::server::models {

// Decodes `body` into `out` and `carried`. Errors begin with "data" and name the element's path
// ("data.key: not a whole number: \"x\"").
platform::Error DecodeEventXml(std::string_view body, EventData& out, CarriedValues& carried);

}  // namespace vmledger::server::models
