/*
 * Converts the event model from JSON and back. Decoding descends from the root through Event and
 * EventData to the small reference objects, one Decode overload per object; each hands
 * json::DecodeObject its key list and a callback that gets the matched key's position, the member
 * and its path. Writing mirrors that descent on a json::IndentedWriter, in a fixed key order. A
 * body given as text takes another route, ReadCloudEventReceived, so a change to the keys or their
 * rules has to be made for both.
 */
#include "server/models/cloud_event.h"

#include <utility>

#include "platform/json/decode.h"
#include "server/models/cloud_event_keys.h"
#include "server/models/cloud_event_reader.h"

namespace vmledger::server::models {
namespace {

namespace json = platform::json;
using platform::Error;

// Each Decode reads one object of the model by its keys, in the order of the model's fields.

Error Decode(json::Value& v, const json::Path& at, ObjectRef& out) {
  return json::DecodeObject(v, at, keys::kObjectRef, [&](std::size_t key, json::Value& m, const json::Path& p) {
    return key == 0 ? json::DecodeText(m, p, out.Type) : json::DecodeText(m, p, out.Value);
  });
}

// The four "name and reference" objects of the event, which differ only in their keys.
template <typename Info, ObjectRef Info::*Ref>
Error DecodeNamedRef(json::Value& v, const json::Path& at, std::span<const std::string_view> keys, Info& out) {
  // keys[0] names the reference, keys[1] the name.
  return json::DecodeObject(v, at, keys, [&](std::size_t key, json::Value& m, const json::Path& p) {
    return key == 0 ? Decode(m, p, out.*Ref) : json::DecodeText(m, p, out.Name);
  });
}

Error Decode(json::Value& v, const json::Path& at, ComputeResourceInfo& out) {
  return DecodeNamedRef<ComputeResourceInfo, &ComputeResourceInfo::ComputeResource>(v, at, keys::kComputeResource,
                                                                                    out);
}

Error Decode(json::Value& v, const json::Path& at, DatacenterInfo& out) {
  return DecodeNamedRef<DatacenterInfo, &DatacenterInfo::Datacenter>(v, at, keys::kDatacenter, out);
}

Error Decode(json::Value& v, const json::Path& at, HostInfo& out) {
  return DecodeNamedRef<HostInfo, &HostInfo::Host>(v, at, keys::kHost, out);
}

Error Decode(json::Value& v, const json::Path& at, TemplateInfo& out) {
  // The model has Name first here, yet the reference must still be the first entry of the key
  // list, since DecodeNamedRef goes by position and not by field order.
  return DecodeNamedRef<TemplateInfo, &TemplateInfo::VM>(v, at, keys::kTemplate, out);
}

Error Decode(json::Value& v, const json::Path& at, VmInfo& out) {
  return DecodeNamedRef<VmInfo, &VmInfo::VM>(v, at, keys::kVm, out);
}

Error Decode(json::Value& v, const json::Path& at, ConfigChangesInfo& out) {
  // The position is ignored: whatever key matches, its text lands in Modified, so a second key in
  // the list would need telling apart here.
  return json::DecodeObject(v, at, keys::kConfigChanges, [&](std::size_t, json::Value& m, const json::Path& p) {
    return json::DecodeText(m, p, out.Modified);
  });
}

Error DecodeDateTime(const json::Value& v, const json::Path& at, DateTime& out) {
  // A null leaves the date-time as it was, which in a fresh model is the zero one.
  if (v.is_null()) return {};
  const std::string* text = v.if_string();
  if (text == nullptr) return json::WrongKind(v, at, "an RFC 3339 date-time text");
  auto parsed = ParseRfc3339(*text);
  // The parser is given only the text, so the path is put in front of its error, for instance
  // "cloudEvent.data.CreatedTime: " and then the reason.
  if (!parsed) return Error::Wrap(at.Text() + ": ", parsed.error());
  out = *parsed;
  return {};
}

// The free-form keys take any value, so they cannot fail.
Error DecodeFreeForm(json::Value& v, json::Value& out) {
  json::DecodeAny(v, out);
  return {};
}

Error Decode(json::Value& v, const json::Path& at, EventData& out) {
  const auto decode_member = [&](std::size_t key, json::Value& m, const json::Path& p) -> Error {
    // The case numbers are positions in keys::kEventData and must move with that list: a key
    // inserted in the middle shifts every case after it.
    switch (key) {
      case 0: return json::DecodeInt64(m, p, out.ChainID);
      case 1: return json::DecodeText(m, p, out.ChangeTag);
      case 2: return Decode(m, p, out.ComputeResource);
      case 3: return DecodeDateTime(m, p, out.CreatedTime);
      case 4: return Decode(m, p, out.Datacenter);
      case 5: return DecodeFreeForm(m, out.Ds);
      case 6: return DecodeFreeForm(m, out.Dvs);
      case 7: return json::DecodeText(m, p, out.FullFormattedMessage);
      case 8: return Decode(m, p, out.Host);
      case 9: return json::DecodeInt64(m, p, out.Key);
      case 10: return DecodeFreeForm(m, out.Net);
      case 11: return Decode(m, p, out.SrcTemplate);
      case 12: return json::DecodeBool(m, p, out.Template);
      case 13: return json::DecodeText(m, p, out.UserName);
      case 14: return Decode(m, p, out.VM);
      case 15: return DecodeFreeForm(m, out.ConfigSpec);
      // Position 16, configChanges. A key appended to the list without a case of its own would
      // also land here and be read as ConfigChanges.
      default: return Decode(m, p, out.ConfigChanges);
    }
  };
  return json::DecodeObject(v, at, keys::kEventData, decode_member);
}

Error Decode(json::Value& v, const json::Path& at, Event& out) {
  return json::DecodeObject(v, at, keys::kEvent, [&](std::size_t key, json::Value& m, const json::Path& p) -> Error {
    switch (key) {
      case 0: return json::DecodeText(m, p, out.ID);
      case 1: return json::DecodeText(m, p, out.Specversion);
      case 2: return json::DecodeText(m, p, out.Source);
      case 3: return json::DecodeText(m, p, out.Type);
      case 4: return json::DecodeText(m, p, out.Time);
      default: return Decode(m, p, out.Data);
    }
  });
}

void Write(const ObjectRef& ref, json::IndentedWriter& out) {
  out.BeginObject();
  out.Key("Type");
  out.String(ref.Type);
  out.Key("Value");
  out.String(ref.Value);
  out.EndObject();
}

// The name-and-reference objects: the reference first where the model has it first.
void WriteNamedRef(std::string_view ref_key, const ObjectRef& ref, const std::string& name, bool ref_first,
                   json::IndentedWriter& out) {
  out.BeginObject();
  // Host comes out as Host then Name, SrcTemplate as Name then Vm; exactly one of the two tests
  // writes the reference.
  if (ref_first) {
    out.Key(ref_key);
    Write(ref, out);
  }
  out.Key("Name");
  out.String(name);
  if (!ref_first) {
    out.Key(ref_key);
    Write(ref, out);
  }
  out.EndObject();
}

void Write(const EventData& d, json::IndentedWriter& out) {
  out.BeginObject();
  out.Key("ChainId");
  out.Int(d.ChainID);
  out.Key("ChangeTag");
  out.String(d.ChangeTag);
  out.Key("ComputeResource");
  WriteNamedRef("ComputeResource", d.ComputeResource.ComputeResource, d.ComputeResource.Name, true, out);
  out.Key("CreatedTime");
  // AppendRfc3339 adds to the text it is given, so it starts from an empty one.
  std::string created;
  AppendRfc3339(d.CreatedTime, created);
  out.String(created);
  out.Key("Datacenter");
  WriteNamedRef("Datacenter", d.Datacenter.Datacenter, d.Datacenter.Name, true, out);
  out.Key("Ds");
  // Free-form values go out as they were kept; the key is written even when the event lacked it,
  // with the null the field then holds.
  out.Write(d.Ds);
  out.Key("Dvs");
  out.Write(d.Dvs);
  out.Key("FullFormattedMessage");
  out.String(d.FullFormattedMessage);
  out.Key("Host");
  WriteNamedRef("Host", d.Host.Host, d.Host.Name, true, out);
  out.Key("Key");
  out.Int(d.Key);
  out.Key("Net");
  out.Write(d.Net);
  out.Key("SrcTemplate");
  WriteNamedRef("Vm", d.SrcTemplate.VM, d.SrcTemplate.Name, false, out);
  out.Key("Template");
  out.Bool(d.Template);
  out.Key("UserName");
  out.String(d.UserName);
  out.Key("Vm");
  WriteNamedRef("Vm", d.VM.VM, d.VM.Name, false, out);
  // The last two keys begin in lower case, unlike the others of this object.
  out.Key("configSpec");
  out.Write(d.ConfigSpec);
  out.Key("configChanges");
  out.BeginObject();
  out.Key("modified");
  out.String(d.ConfigChanges.Modified);
  out.EndObject();
  out.EndObject();
}

}  // namespace

platform::Result<CloudEventReceived> DecodeCloudEventReceived(std::string_view body) {
  return ReadCloudEventReceived(body);
}

platform::Result<CloudEventReceived> DecodeCloudEventReceived(json::Value& document) {
  CloudEventReceived event;
  const json::Path root = json::Path::Root();
  // The position is unused because cloudEvent is the one key of the root. A null document is no
  // error and yields an empty model.
  Error e = json::DecodeObject(document, root, keys::kRoot, [&](std::size_t, json::Value& m, const json::Path& p) {
    return Decode(m, p, event.CloudEvent);
  });
  // The partly filled event is dropped with the error, so a caller gets a whole model or none.
  if (e) return e;
  return event;
}

// Unlike the whole-document decoders, this fills the caller's object in place: after an error,
// fields read before it keep their new values.
Error DecodeEventData(json::Value& v, const json::Path& at, EventData& out) { return Decode(v, at, out); }

void WriteJson(const CloudEventReceived& event, json::IndentedWriter& out) {
  const Event& e = event.CloudEvent;
  out.BeginObject();
  out.Key("cloudEvent");
  out.BeginObject();
  out.Key("id");
  out.String(e.ID);
  out.Key("specversion");
  out.String(e.Specversion);
  out.Key("source");
  out.String(e.Source);
  out.Key("type");
  out.String(e.Type);
  out.Key("time");
  out.String(e.Time);
  out.Key("data");
  Write(e.Data, out);
  out.EndObject();
  out.EndObject();
}

}  // namespace vmledger::server::models
