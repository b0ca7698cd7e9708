/*
 * Picks a few values out of an event's JSON into CarriedValues: the rename's new name through
 * json::DecodeObject, and the processor and memory figures by walking the members of a const
 * value.
 */
#include "server/models/carried_values.h"

#include <array>
#include <string_view>

namespace vmledger::server::models {

namespace json = platform::json;

platform::Error ReadNewName(json::Value& data, const json::Path& at, CarriedValues& out) {
  static constexpr std::array<std::string_view, 1> kKeys{"NewName"};
  return json::DecodeObject(data, at, kKeys, [&](std::size_t, json::Value& v, const json::Path& p) {
    return json::DecodeText(v, p, out.NewName);
  });
}

platform::Error ReadConfigSpec(const json::Value& config_spec, const json::Path& at, CarriedValues& out) {
  if (config_spec.is_null()) return {};
  const json::Object* object = config_spec.if_object();
  if (object == nullptr) return json::WrongKind(config_spec, at, "an object");
  static constexpr std::array<std::string_view, 2> kKeys{"NumCPUs", "MemoryMB"};
  for (const auto& [key, member] : *object) {
    const std::size_t index = json::MatchKey(key, kKeys);
    if (index == kKeys.size()) continue;
    const json::Path p = at.Child(kKeys[index]);
    // The order of kKeys fixes the mapping: index 0 is NumCPUs, 1 is MemoryMB. The first failure
    // ends the walk, leaving figures read before it in out.
    if (platform::Error e = json::DecodeInt64(member, p, index == 0 ? out.NumCPUs : out.MemoryMB)) return e;
  }
  return {};
}

}  // namespace vmledger::server::models
