#include "server/models/cloud_event_reader.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "platform/json/decode.h"
#include "platform/json/document_handler.h"
#include "platform/json/read.h"
#include "platform/json/tree_builder.h"
#include "platform/json/value.h"
#include "server/models/cloud_event_keys.h"
#include "server/models/date_time.h"

namespace vmledger::server::models {
namespace {

namespace json = platform::json;
using platform::Error;

// An object of the model that a document's object fills.
using ObjectTarget = std::variant<CloudEventReceived*, Event*, EventData*, ObjectRef*, ComputeResourceInfo*,
                                  DatacenterInfo*, HostInfo*, TemplateInfo*, VmInfo*, ConfigChangesInfo*>;

// What the next value fills: nothing (a key the model lacks), a field, or an object of the model.
struct Skip {};
using Target = std::variant<Skip, std::string*, std::int64_t*, bool*, DateTime*, json::Value*, ObjectTarget>;

// The keys of each object and the field each fills, by the key's index.
std::span<const std::string_view> Keys(const CloudEventReceived*) { return keys::kRoot; }
Target Member(CloudEventReceived* e, std::size_t) { return ObjectTarget(&e->CloudEvent); }

std::span<const std::string_view> Keys(const Event*) { return keys::kEvent; }
Target Member(Event* e, std::size_t key) {
  switch (key) {
    case 0: return &e->ID;
    case 1: return &e->Specversion;
    case 2: return &e->Source;
    case 3: return &e->Type;
    case 4: return &e->Time;
    default: return ObjectTarget(&e->Data);
  }
}

std::span<const std::string_view> Keys(const EventData*) { return keys::kEventData; }
Target Member(EventData* d, std::size_t key) {
  switch (key) {
    case 0: return &d->ChainID;
    case 1: return &d->ChangeTag;
    case 2: return ObjectTarget(&d->ComputeResource);
    case 3: return &d->CreatedTime;
    case 4: return ObjectTarget(&d->Datacenter);
    case 5: return &d->Ds;
    case 6: return &d->Dvs;
    case 7: return &d->FullFormattedMessage;
    case 8: return ObjectTarget(&d->Host);
    case 9: return &d->Key;
    case 10: return &d->Net;
    case 11: return ObjectTarget(&d->SrcTemplate);
    case 12: return &d->Template;
    case 13: return &d->UserName;
    case 14: return ObjectTarget(&d->VM);
    case 15: return &d->ConfigSpec;
    default: return ObjectTarget(&d->ConfigChanges);
  }
}

std::span<const std::string_view> Keys(const ObjectRef*) { return keys::kObjectRef; }
Target Member(ObjectRef* r, std::size_t key) { return key == 0 ? &r->Type : &r->Value; }

// The name-and-reference objects: key 0 is the reference, key 1 the name.
std::span<const std::string_view> Keys(const ComputeResourceInfo*) { return keys::kComputeResource; }
Target Member(ComputeResourceInfo* i, std::size_t key) {
  return key == 0 ? Target(ObjectTarget(&i->ComputeResource)) : Target(&i->Name);
}
std::span<const std::string_view> Keys(const DatacenterInfo*) { return keys::kDatacenter; }
Target Member(DatacenterInfo* i, std::size_t key) {
  return key == 0 ? Target(ObjectTarget(&i->Datacenter)) : Target(&i->Name);
}
std::span<const std::string_view> Keys(const HostInfo*) { return keys::kHost; }
Target Member(HostInfo* i, std::size_t key) { return key == 0 ? Target(ObjectTarget(&i->Host)) : Target(&i->Name); }
std::span<const std::string_view> Keys(const TemplateInfo*) { return keys::kTemplate; }
Target Member(TemplateInfo* i, std::size_t key) { return key == 0 ? Target(ObjectTarget(&i->VM)) : Target(&i->Name); }
std::span<const std::string_view> Keys(const VmInfo*) { return keys::kVm; }
Target Member(VmInfo* i, std::size_t key) { return key == 0 ? Target(ObjectTarget(&i->VM)) : Target(&i->Name); }

std::span<const std::string_view> Keys(const ConfigChangesInfo*) { return keys::kConfigChanges; }
Target Member(ConfigChangesInfo* c, std::size_t) { return &c->Modified; }

// What a value of the wrong kind for the target is said to miss.
struct Expected {
  std::string_view operator()(Skip) const { return "any value"; }
  std::string_view operator()(std::string*) const { return "a text"; }
  std::string_view operator()(std::int64_t*) const { return "a 64-bit integer"; }
  std::string_view operator()(bool*) const { return "true or false"; }
  std::string_view operator()(DateTime*) const { return "an RFC 3339 date-time text"; }
  std::string_view operator()(json::Value*) const { return "any value"; }
  std::string_view operator()(const ObjectTarget&) const { return "an object"; }
};

// The model's objects nest this deep at most: the document, cloudEvent, data, Vm and its Vm.
constexpr std::size_t kMaxObjects = 5;

// Takes the parser's events into the model. Three modes, innermost first: inside a free-form
// value every event goes to the tree builder; inside a container whose key the model lacks (or
// after the first error) events are only counted to find its end; otherwise each key chooses
// the target of the next value. Keys of the model are matched and paths named as the tree
// decoder does (json::MatchKey, json::Path).
class EventReader final : public json::DocumentHandler {
 public:
  explicit EventReader(CloudEventReceived& out) : next_(ObjectTarget(&out)) {}

  // The first value of the wrong kind; ok when there was none.
  const Error& error() const { return error_; }

  void BeginObject() override { Begin(/*is_object=*/true); }
  void BeginArray() override { Begin(/*is_object=*/false); }
  void EndObject() override { End(/*is_object=*/true); }
  void EndArray() override { End(/*is_object=*/false); }

  void Key(std::string_view key) override {
    if (free_form_depth_ > 0) return free_form_.Key(key);
    if (skipped_depth_ > 0 || error_) return;
    const Open& object = open_[open_count_ - 1];
    std::visit(
        [&](auto* target) {
          const std::span<const std::string_view> names = Keys(target);
          const std::size_t index = json::MatchKey(key, names);
          if (index == names.size()) return;
          next_ = Member(target, index);
          next_path_ = object.path.Child(names[index]);
        },
        object.target);
  }

  void String(std::string_view text) override {
    if (free_form_depth_ > 0) return free_form_.String(text);
    if (skipped_depth_ > 0) return;
    const Target target = TakeNext();
    if (auto* field = std::get_if<std::string*>(&target)) {
      (*field)->assign(text);
    } else if (auto* time = std::get_if<DateTime*>(&target)) {
      auto parsed = ParseRfc3339(text);
      if (!parsed) return Fail(Error::Wrap(next_path_.Text() + ": ", parsed.error()));
      **time = *parsed;
    } else if (auto* any = std::get_if<json::Value*>(&target)) {
      **any = json::Value(std::string(text));
    } else {
      WrongKind(json::Value::Kind::kString, target);
    }
  }

  void Number(double value, std::string_view text) override {
    if (free_form_depth_ > 0) return free_form_.Number(value, text);
    if (skipped_depth_ > 0) return;
    const Target target = TakeNext();
    if (auto* field = std::get_if<std::int64_t*>(&target)) {
      if (Error e = json::DecodeInt64(text, next_path_, **field)) Fail(std::move(e));
    } else if (auto* any = std::get_if<json::Value*>(&target)) {
      **any = json::Value(json::Number{.value = value, .text = std::string(text)});
    } else {
      WrongKind(json::Value::Kind::kNumber, target);
    }
  }

  void Bool(bool value) override {
    if (free_form_depth_ > 0) return free_form_.Bool(value);
    if (skipped_depth_ > 0) return;
    const Target target = TakeNext();
    if (auto* field = std::get_if<bool*>(&target)) {
      **field = value;
    } else if (auto* any = std::get_if<json::Value*>(&target)) {
      **any = json::Value(value);
    } else {
      WrongKind(json::Value::Kind::kBool, target);
    }
  }

  // A null leaves whatever it stands for as it was.
  void Null() override {
    if (free_form_depth_ > 0) return free_form_.Null();
    if (skipped_depth_ > 0) return;
    TakeNext();
  }

 private:
  struct Open {
    ObjectTarget target;
    json::Path path = json::Path::Root();
  };

  // The target of the value now beginning; the one after it is chosen by the next key.
  Target TakeNext() { return std::exchange(next_, Skip{}); }

  void Begin(bool is_object) {
    if (free_form_depth_ > 0) {
      ++free_form_depth_;
      return is_object ? free_form_.BeginObject() : free_form_.BeginArray();
    }
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return;
    }
    const Target target = TakeNext();
    if (auto* any = std::get_if<json::Value*>(&target)) {
      free_form_target_ = *any;
      free_form_depth_ = 1;
      return is_object ? free_form_.BeginObject() : free_form_.BeginArray();
    }
    if (auto* object = std::get_if<ObjectTarget>(&target); object != nullptr && is_object) {
      assert(open_count_ < kMaxObjects);
      open_[open_count_++] = Open{.target = *object, .path = next_path_};
      return;
    }
    WrongKind(is_object ? json::Value::Kind::kObject : json::Value::Kind::kArray, target);
    skipped_depth_ = 1;
  }

  void End(bool is_object) {
    if (free_form_depth_ > 0) {
      is_object ? free_form_.EndObject() : free_form_.EndArray();
      // Built with its members as DecodeAny leaves them.
      if (--free_form_depth_ == 0) *free_form_target_ = free_form_.Take();
      return;
    }
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return;
    }
    --open_count_;
  }

  // Refuses a value of `found` kind for `target`; a key the model lacks takes any value.
  void WrongKind(json::Value::Kind found, const Target& target) {
    if (std::holds_alternative<Skip>(target)) return;
    Fail(json::WrongKind(found, next_path_, std::visit(Expected{}, target)));
  }

  // Keeps the first error; from then on every key is one the model lacks.
  void Fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  std::array<Open, kMaxObjects> open_{};  // the model's objects open, innermost last
  std::size_t open_count_ = 0;
  Target next_;
  json::Path next_path_ = json::Path::Root();
  std::size_t skipped_depth_ = 0;    // containers open inside one the model lacks
  std::size_t free_form_depth_ = 0;  // containers open inside a free-form value
  json::Value* free_form_target_ = nullptr;
  json::TreeBuilder free_form_{json::TreeBuilder::Members::kSortedByKey};
  Error error_;
};

}  // namespace

platform::Result<CloudEventReceived> ReadCloudEventReceived(std::string_view body) {
  CloudEventReceived event;
  EventReader reader(event);
  if (Error e = json::Read(body, reader)) return e;
  if (reader.error()) return reader.error();
  return event;
}

}  // namespace vmledger::server::models
