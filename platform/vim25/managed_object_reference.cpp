#include "platform/vim25/managed_object_reference.h"

#include <cstdio>

namespace vmledger::platform::vim25 {
namespace {

// Managed-object ids and type names are ASCII in practice, but a reply is outside input: escape
// what JSON requires and pass other bytes through.
void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

void ManagedObjectReference::AppendLogText(std::string& out) const {
  out += type;
  out += ':';
  out += value;
}

void ManagedObjectReference::AppendLogJson(std::string& out) const {
  out += "{\"type\":";
  AppendJsonString(out, type);
  out += ",\"value\":";
  AppendJsonString(out, value);
  if (!serverGuid.empty()) {
    out += ",\"serverGuid\":";
    AppendJsonString(out, serverGuid);
  }
  out += '}';
}

}  // namespace vmledger::platform::vim25
