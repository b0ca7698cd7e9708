#include "server/models/event_kind.h"

#include <array>
#include <utility>

namespace vmledger::server::models {
namespace {

struct ClassKind {
  std::string_view event_class;
  EventKind kind;
};

// The classes of a machine's life. A clone's Vm is the clone; the in-progress classes
// (VmBeingCreatedEvent, ...) are absent on purpose: their task can still fail.
constexpr std::array<ClassKind, 11> kClassKinds{{
    {"VmCreatedEvent", EventKind::kCreation},
    {"VmClonedEvent", EventKind::kCreation},
    {"VmDeployedEvent", EventKind::kCreation},
    {"VmRegisteredEvent", EventKind::kCreation},
    {"VmReconfiguredEvent", EventKind::kChange},
    {"VmRenamedEvent", EventKind::kRename},
    {"VmMigratedEvent", EventKind::kMove},
    {"DrsVmMigratedEvent", EventKind::kMove},
    {"VmRelocatedEvent", EventKind::kMove},
    {"VmResourcePoolMovedEvent", EventKind::kMove},
    {"VmRemovedEvent", EventKind::kRemoval},
}};

constexpr std::string_view kCurrentPrefix = "com.vmware.vsphere.";
constexpr std::string_view kCurrentSuffix = ".v0";
constexpr std::array<std::string_view, 3> kOlderTypes{
    "com.vmware.event.router/event", "com.vmware.event.router/eventex", "com.vmware.event.router/extendedevent"};

// The class of a current-generation type, or none when the type is not of that form.
std::optional<std::string_view> CurrentGenerationClass(std::string_view type) {
  if (type.size() < kCurrentPrefix.size() + kCurrentSuffix.size()) return std::nullopt;
  if (!type.starts_with(kCurrentPrefix) || !type.ends_with(kCurrentSuffix)) return std::nullopt;
  type.remove_prefix(kCurrentPrefix.size());
  type.remove_suffix(kCurrentSuffix.size());
  return type;
}

bool IsOlderGenerationType(std::string_view type) {
  for (std::string_view older : kOlderTypes) {
    if (type == older) return true;
  }
  return false;
}

EventClassification ByTable(std::string_view event_class, std::string_view where) {
  EventClassification out{.event_class = std::string(event_class), .kind = EventKind::kIgnored, .reason = {}};
  if (event_class.empty()) {
    out.reason = "the event names no class (" + std::string(where) + " is empty)";
  } else if (auto kind = KindOfClass(event_class)) {
    out.kind = *kind;
  } else if (event_class.starts_with("VmBeing")) {
    out.reason = "a task still in progress: the event of its outcome is the one taken";
  } else {
    out.reason = "not a creation, change, rename, move or removal of a virtual machine";
  }
  return out;
}

}  // namespace

std::string_view EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kCreation: return "creation";
    case EventKind::kChange: return "change";
    case EventKind::kRename: return "rename";
    case EventKind::kMove: return "move";
    case EventKind::kRemoval: return "removal";
    case EventKind::kIgnored: return "ignored";
  }
  return "ignored";
}

std::optional<EventKind> KindOfClass(std::string_view event_class) {
  for (const ClassKind& row : kClassKinds) {
    if (row.event_class == event_class) return row.kind;
  }
  return std::nullopt;
}

EventClassification ClassifyCloudEvent(std::string_view type, std::string_view subject) {
  if (auto event_class = CurrentGenerationClass(type)) return ByTable(*event_class, "type");
  if (IsOlderGenerationType(type)) return ByTable(subject, "subject");
  // A sender of its own: its events are creations, as at the wrapped intake, unless its subject
  // says otherwise in the table's terms.
  if (auto kind = KindOfClass(subject)) {
    return EventClassification{.event_class = std::string(subject), .kind = *kind, .reason = {}};
  }
  return EventClassification{};
}

}  // namespace vmledger::server::models
