#pragma once
// A vSphere managed-object reference: the type name, the managed-object id, and the GUID of the
// server it belongs to when one was given. A plain value; as a log attribute it prints as
// "type:value" in text lines and {"type","value"[,"serverGuid"]} in JSON lines.

#include <string>

namespace vmledger::platform::vim25 {

struct ManagedObjectReference {
  std::string type;
  std::string value;
  std::string serverGuid;  // empty when not set

  void AppendLogText(std::string& out) const;
  void AppendLogJson(std::string& out) const;

  friend bool operator==(const ManagedObjectReference&, const ManagedObjectReference&) = default;
};

}  // namespace vmledger::platform::vim25
