#pragma once
// The CloudEvents 1.0 HTTP protocol binding as the intake at "/api/cloudevents" reads it: a
// request's header fields and body become the events it carries, each checked and its data
// decoded as vCenter's event, or one refusal with the status and the message to answer with.
//
// The mode is told by the request, in this order:
//   structured  Content-Type "application/cloudevents+json" (parameters allowed): the body is one
//               event in the JSON event format, its attributes matched by their exact names;
//   batched     Content-Type "application/cloudevents-batch+json": a JSON array of such events;
//   binary      a "ce-specversion" header: the attributes in "ce-" headers (names without regard
//               to case, values percent-decoded), the body is the data, Content-Type its type.
// Every event needs a non-empty id, source and type, specversion "1.0", a time (when given) in
// RFC 3339 form and a JSON or XML datacontenttype (when given). Its type and subject classify it
// (ClassifyCloudEvent). An ignored event's data is not read at all. Every other event needs data:
// a JSON object decoded by DecodeEventData, or, for an XML type, the XML document (in structured
// and batched mode a JSON text holding it) decoded by DecodeEventXml. An event of a class the
// table lists (not one a sender of its own calls a creation) must name its machine in
// Vm.Vm.Value. Attributes this service does not keep (dataschema, extensions) are read past.
// Data given as "data_base64" is refused with 415.
//
// Pure function of its arguments: thread-safe, never throws.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/models/carried_values.h"
#include "server/models/cloud_event.h"
#include "server/models/event_kind.h"

namespace vmledger::server::models {

enum class BindingMode { kBinary, kStructured, kBatched };

// One event of a request.
struct ReceivedEvent {
  // The attributes and the data the wrapped intake's cloudEvent would hold, with Time empty when
  // the event has none. The data of an ignored event stays empty: it is not read.
  Event event;
  std::string subject;  // the subject attribute; empty when absent
  EventClassification classification;
  // NumCPUs and MemoryMB of a change, NewName of a rename; empty for every other kind.
  CarriedValues carried;
};

// What a request carries: one event in binary and structured mode, any number (none too) in a
// batch, in the order sent.
struct BindingMessage {
  BindingMode mode = BindingMode::kBinary;
  std::vector<ReceivedEvent> events;
};

// Why a request is refused: 400 for an event that is not valid (in a batch the message begins
// with the index of the first such event, "event 2: "), 415 for a content type or a data
// encoding this service does not take. An ignored event is never refused for its data.
struct BindingRefusal {
  int status = 400;
  std::string message;
};

using BindingResult = std::variant<BindingMessage, BindingRefusal>;

using HeaderField = std::pair<std::string, std::string>;

// Reads the events of one request from its header fields (as received, any letter case) and its
// whole body.
BindingResult ParseCloudEvents(std::span<const HeaderField> headers, std::string_view body);

}  // namespace vmledger::server::models
