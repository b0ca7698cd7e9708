#pragma once
// The JSON keys of each object of the CloudEventReceived model, in the order of its fields: the
// index of a key is the field it fills. Shared by the model's two decoders (from a tree and from
// the text), so that both match the same keys and name the same paths.

#include <array>
#include <string_view>

namespace vmledger::server::models::keys {

inline constexpr std::array<std::string_view, 1> kRoot{"cloudEvent"};
inline constexpr std::array<std::string_view, 6> kEvent{"id", "specversion", "source", "type", "time", "data"};
inline constexpr std::array<std::string_view, 17> kEventData{
    "ChainId", "ChangeTag", "ComputeResource", "CreatedTime", "Datacenter", "Ds",
    "Dvs", "FullFormattedMessage", "Host", "Key", "Net", "SrcTemplate",
    "Template", "UserName", "Vm", "configSpec", "configChanges"};
inline constexpr std::array<std::string_view, 2> kObjectRef{"Type", "Value"};
// The name-and-reference objects: the reference's key first, then the name's.
inline constexpr std::array<std::string_view, 2> kComputeResource{"ComputeResource", "Name"};
inline constexpr std::array<std::string_view, 2> kDatacenter{"Datacenter", "Name"};
inline constexpr std::array<std::string_view, 2> kHost{"Host", "Name"};
inline constexpr std::array<std::string_view, 2> kTemplate{"Vm", "Name"};
inline constexpr std::array<std::string_view, 2> kVm{"Vm", "Name"};
inline constexpr std::array<std::string_view, 1> kConfigChanges{"modified"};

}  // namespace vmledger::server::models::keys
