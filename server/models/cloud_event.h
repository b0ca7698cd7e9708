#pragma once
// CloudEventReceived: the JSON model of a body posted to the intake, a CloudEvent whose data is
// vCenter's VM-created event. Fields stand in the order the console dump writes them; each
// comment gives the JSON key. A field whose key is absent (or null) keeps its empty value: empty
// text, 0, false, the zero date-time, or null for the four free-form values.
//
// Plain values; DecodeCloudEventReceived is thread-safe and never throws.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/decode.h"
#include "platform/json/indented_writer.h"
#include "platform/json/value.h"
#include "server/models/date_time.h"

namespace vmledger::server::models {

// A managed object reference as the event writes it.
struct ObjectRef {
  std::string Type;   // "Type"
  std::string Value;  // "Value"
};

struct ComputeResourceInfo {
  ObjectRef ComputeResource;  // "ComputeResource"
  std::string Name;           // "Name"
};

struct DatacenterInfo {
  ObjectRef Datacenter;  // "Datacenter"
  std::string Name;      // "Name"
};

struct HostInfo {
  ObjectRef Host;    // "Host"
  std::string Name;  // "Name"
};

struct TemplateInfo {
  std::string Name;  // "Name"
  ObjectRef VM;      // "Vm"
};

struct VmInfo {
  std::string Name;  // "Name"
  ObjectRef VM;      // "Vm"
};

struct ConfigChangesInfo {
  std::string Modified;  // "modified"
};

struct EventData {
  std::int64_t ChainID = 0;                 // "ChainId"
  std::string ChangeTag;                    // "ChangeTag"
  ComputeResourceInfo ComputeResource;      // "ComputeResource"
  DateTime CreatedTime;                     // "CreatedTime", RFC 3339 text
  DatacenterInfo Datacenter;                // "Datacenter"
  platform::json::Value Ds;                 // "Ds", any value
  platform::json::Value Dvs;                // "Dvs", any value
  std::string FullFormattedMessage;         // "FullFormattedMessage"
  HostInfo Host;                            // "Host"
  std::int64_t Key = 0;                     // "Key"
  platform::json::Value Net;                // "Net", any value
  TemplateInfo SrcTemplate;                 // "SrcTemplate"
  bool Template = false;                    // "Template"
  std::string UserName;                     // "UserName"
  VmInfo VM;                                // "Vm"
  platform::json::Value ConfigSpec;         // "configSpec", any value
  ConfigChangesInfo ConfigChanges;          // "configChanges"
};

struct Event {
  std::string ID;           // "id"
  std::string Specversion;  // "specversion"
  std::string Source;       // "source"
  std::string Type;         // "type"
  std::string Time;         // "time", expected to hold an RFC 3339 date-time; not checked here
  EventData Data;           // "data"
};

struct CloudEventReceived {
  Event CloudEvent;  // "cloudEvent"
};

// Decodes a request body: exactly one JSON value, an object of this model or null. Keys match
// exactly or else without regard to case; unknown keys are skipped; of a repeated key the later
// value wins. A value of the wrong kind anywhere rejects the whole body: the error names the
// key's path ("cloudEvent.data.ChainId: ...").
platform::Result<CloudEventReceived> DecodeCloudEventReceived(std::string_view body);
// The same from a document already parsed (json::Parse), which it consumes. The body's decoder
// reads the text straight into the fields instead; both give the same model and the same errors.
platform::Result<CloudEventReceived> DecodeCloudEventReceived(platform::json::Value& document);

// Decodes vCenter's event, the model's "data", from `v` by the same rules, for the intake forms
// that carry it elsewhere than under cloudEvent.data. Errors name `at` and the keys below it; a
// null leaves `out` as it was.
platform::Error DecodeEventData(platform::json::Value& v, const platform::json::Path& at, EventData& out);

// Writes the model as one JSON object with every key of the model, in model order.
void WriteJson(const CloudEventReceived& event, platform::json::IndentedWriter& out);

}  // namespace vmledger::server::models
