#include "platform/vim25/mo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "platform/vim25/xml.h"

namespace vmledger::platform::vim25 {
namespace {

constexpr std::string_view kNs = xml::kVim25Ns;

template <typename Int>
Result<Int> DecodeInteger(const pugi::xml_node& parent, std::string_view name, Int absent) {
  const pugi::xml_node element = xml::Child(parent, kNs, name);
  if (!element) return absent;
  std::string_view text = element.text().get();
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::New("invalid " + std::string(name) + " \"" + std::string(text) + "\"");
  }
  return value;
}

Result<VirtualMachineConfigInfo> DecodeConfig(const pugi::xml_node& val) {
  VirtualMachineConfigInfo config;
  const pugi::xml_node hardware = xml::Child(val, kNs, "hardware");
  auto cpus = DecodeInteger<std::int32_t>(hardware, "numCPU", 0);
  if (!cpus) return cpus.error();
  auto memory = DecodeInteger<std::int32_t>(hardware, "memoryMB", 0);
  if (!memory) return memory.error();
  config.hardware.numCPU = *cpus;
  config.hardware.memoryMB = *memory;
  for (const pugi::xml_node device : hardware.children()) {
    if (!xml::Is(device, kNs, "device")) continue;
    auto capacity = DecodeInteger<std::int64_t>(device, "capacityInBytes", 0);
    if (!capacity) return capacity.error();
    config.hardware.device.push_back({.type = std::string(xml::XsiType(device)), .capacityInBytes = *capacity});
  }
  return config;
}

// Only the properties the system reads keep a value.
Result<PropertyValue> DecodeValue(std::string_view name, const pugi::xml_node& val) {
  if (name == "name") return PropertyValue(std::string(val.text().get()));
  if (name == "parent" || name == "resourcePool") {
    // A reference without a type is no reference: the property counts as absent.
    auto ref = DecodeReference(val);
    return ref ? PropertyValue(std::move(*ref)) : PropertyValue();
  }
  if (name == "config" && xml::XsiType(val) == "VirtualMachineConfigInfo") {
    auto config = DecodeConfig(val);
    if (!config) return Error::Wrap("decoding property config: ", config.error());
    return PropertyValue(std::move(*config));
  }
  return PropertyValue();
}

Result<ObjectContent> DecodeObjectContent(const pugi::xml_node& element) {
  ObjectContent object;
  auto obj = DecodeReference(xml::Child(element, kNs, "obj"));
  if (!obj) return obj.error();
  object.obj = std::move(*obj);
  for (const pugi::xml_node child : element.children()) {
    if (xml::Is(child, kNs, "propSet")) {
      std::string name = xml::Child(child, kNs, "name").text().get();
      auto value = DecodeValue(name, xml::Child(child, kNs, "val"));
      if (!value) return value.error();
      object.propSet.push_back({.name = std::move(name), .val = std::move(*value)});
    } else if (xml::Is(child, kNs, "missingSet")) {
      const pugi::xml_node fault = xml::Child(xml::Child(child, kNs, "fault"), kNs, "fault");
      std::string type(xml::XsiType(fault));
      if (type.empty()) type = "unknown fault";
      object.missingSet.push_back({.path = xml::Child(child, kNs, "path").text().get(), .fault = std::move(type)});
    }
  }
  return object;
}

template <typename T>
const T* Find(const ObjectContent& object, std::string_view name) {
  for (const DynamicProperty& p : object.propSet) {
    if (p.name == name) return std::get_if<T>(&p.val);
  }
  return nullptr;
}

Error CheckMissing(const ObjectContent& object, const std::vector<std::string_view>& ignored) {
  for (const MissingProperty& missing : object.missingSet) {
    if (std::find(ignored.begin(), ignored.end(), missing.path) != ignored.end()) continue;
    return Error::New("property \"" + missing.path + "\" is missing: " + missing.fault);
  }
  return {};
}

template <typename T>
std::optional<T> Optional(const T* value) {
  return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

Result<ManagedObjectReference> DecodeReference(const pugi::xml_node& element) {
  const pugi::xml_attribute type = element.attribute("type");
  // An empty type names no managed object type at all: no better than none.
  if (!element || type.empty() || *type.value() == '\0') return Error::New("managed object reference without a type");
  return ManagedObjectReference{.type = type.value(),
                                .value = element.text().get(),
                                .serverGuid = element.attribute("serverGuid").value()};
}

Result<ServiceContent> DecodeServiceContent(const pugi::xml_node& response) {
  const pugi::xml_node content = xml::Child(response, kNs, "returnval");
  auto collector = DecodeReference(xml::Child(content, kNs, "propertyCollector"));
  if (!collector) return Error::Wrap("service content: propertyCollector: ", collector.error());
  ServiceContent result{.propertyCollector = std::move(*collector), .sessionManager = std::nullopt};
  if (auto manager = DecodeReference(xml::Child(content, kNs, "sessionManager"))) {
    result.sessionManager = std::move(*manager);
  }
  return result;
}

Result<RetrieveResult> DecodeRetrieveResult(const pugi::xml_node& response) {
  RetrieveResult result;
  const pugi::xml_node returnval = xml::Child(response, kNs, "returnval");
  result.token = xml::Child(returnval, kNs, "token").text().get();
  for (const pugi::xml_node child : returnval.children()) {
    if (!xml::Is(child, kNs, "objects")) continue;
    auto object = DecodeObjectContent(child);
    if (!object) return object.error();
    result.objects.push_back(std::move(*object));
  }
  return result;
}

Result<VirtualMachine> LoadVirtualMachine(const std::vector<ObjectContent>& objects) {
  VirtualMachine vm;
  if (objects.empty()) return vm;
  const ObjectContent& object = objects.front();
  if (Error missing = CheckMissing(object, {"environmentBrowser", "alarmActionsEnabled"})) return missing;
  vm.self = object.obj;
  if (const auto* name = Find<std::string>(object, "name")) vm.name = *name;
  vm.parent = Optional(Find<ManagedObjectReference>(object, "parent"));
  vm.resourcePool = Optional(Find<ManagedObjectReference>(object, "resourcePool"));
  vm.config = Optional(Find<VirtualMachineConfigInfo>(object, "config"));
  return vm;
}

Result<Folder> LoadFolder(const std::vector<ObjectContent>& objects) {
  Folder folder;
  if (objects.empty()) return folder;
  const ObjectContent& object = objects.front();
  if (Error missing = CheckMissing(object, {})) return missing;
  folder.self = object.obj;
  if (const auto* name = Find<std::string>(object, "name")) folder.name = *name;
  folder.parent = Optional(Find<ManagedObjectReference>(object, "parent"));
  return folder;
}

}  // namespace vmledger::platform::vim25
