#pragma once
// What a vCenter event means for the ledger: the kind of its class, and how a CloudEvent names
// the class. One table maps each class of a machine's life to its kind, so adding a class is one
// row; every class it does not list is ignored. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace vmledger::server::models {

enum class EventKind { kCreation, kChange, kRename, kMove, kRemoval, kIgnored };

// "creation", "change", "rename", "move", "removal" or "ignored": the text stored in EventKind.
std::string_view EventKindName(EventKind kind);

// The kind of vCenter event class `event_class` (matched exactly, as vCenter names it), or none
// when the table does not list it.
std::optional<EventKind> KindOfClass(std::string_view event_class);

// How the intake takes one CloudEvent.
struct EventClassification {
  std::string event_class;  // the vCenter event class; empty when the event names none
  EventKind kind = EventKind::kCreation;
  std::string reason;       // why it is ignored; empty unless kind is kIgnored
};

// The class and kind of a CloudEvent of type `type` and subject `subject` (empty when absent):
//   "com.vmware.vsphere.<Class>.v0"      the class is <Class>;
//   "com.vmware.event.router/event", ".../eventex", ".../extendedevent"
//                                        the class is the subject;
//   any other type                       a creation, as the wrapped intake takes every event,
//                                        unless the subject names a class of the table.
// A class the table does not list, or none where the type says there is one, is ignored.
EventClassification ClassifyCloudEvent(std::string_view type, std::string_view subject);

}  // namespace vmledger::server::models
