/*
 * Appends a reference to a log line, keeping what the buffer already holds; the JSON form escapes
 * its strings, the text form does not.
 */
#include "platform/vim25/managed_object_reference.h"

#include "platform/json/encode.h"

namespace vmledger::platform::vim25 {

void ManagedObjectReference::AppendLogText(std::string& out) const {
  out += type;
  out += ':';
  out += value;
}

void ManagedObjectReference::AppendLogJson(std::string& out) const {
  out += "{\"type\":";
  json::AppendJsonString(out, type);
  out += ",\"value\":";
  json::AppendJsonString(out, value);
  if (!serverGuid.empty()) {
    out += ",\"serverGuid\":";
    json::AppendJsonString(out, serverGuid);
  }
  out += '}';
}

}  // namespace vmledger::platform::vim25
