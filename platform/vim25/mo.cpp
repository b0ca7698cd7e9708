/*
 * Turns reply XML into records in two stages. DecodeRetrieveResult() walks the returned objects
 * and gives each property a typed value chosen by its name; the Load functions then pick those
 * values out by name and type to fill a VirtualMachine or Folder. The two stages must agree on the
 * type stored for each property, because a lookup with another type finds nothing. Malformed
 * numbers and references to the object itself fail the decoding, while unreadable dates and
 * optional references count as absent.
 */
#include "platform/vim25/mo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "platform/civil/days_from_civil.h"
#include "platform/vim25/soap.h"
#include "platform/vim25/xml.h"

namespace vmledger::platform::vim25 {
namespace {

constexpr std::string_view kNs = xml::kVim25Ns;

// A missing element yields `absent`, but an element that is present must hold a valid number, so
// an empty one is an error and not a default.
template <typename Int>
Result<Int> DecodeInteger(const pugi::xml_node& parent, std::string_view name, Int absent) {
  const pugi::xml_node element = xml::Child(parent, kNs, name);
  if (!element) return absent;
  std::string_view text = element.text().get();
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "4x" parses as 4 without an error code, yet stops before the end.
  // Overflow of Int is reported through the code.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::New("invalid " + std::string(name) + " \"" + std::string(text) + "\"");
  }
  return value;
}

// The entries named `local` under `parent`: config.hardware's "device" children, or the
// "VirtualDevice" items of an ArrayOfVirtualDevice.
Result<std::vector<VirtualDevice>> DecodeDevices(const pugi::xml_node& parent, std::string_view local) {
  std::vector<VirtualDevice> devices;
  for (const pugi::xml_node device : parent.children()) {
    if (!xml::Is(device, kNs, local)) continue;
    // Devices that carry no capacity, such as network cards, get 0. A malformed capacity fails the
    // whole list.
    auto capacity = DecodeInteger<std::int64_t>(device, "capacityInBytes", 0);
    if (!capacity) return capacity.error();
    // The entries share one element name, so the concrete device class is found only in the
    // xsi:type attribute.
    devices.push_back({.type = std::string(xml::XsiType(device)), .capacityInBytes = *capacity});
  }
  return devices;
}

using platform::civil::DaysFromCivil;

// An xsd:dateTime ("2026-12-20T13:00:00.5Z", "...+01:00") as Unix seconds, the fraction dropped;
// none when the text is not one. A time without a zone counts as UTC.
std::optional<std::int64_t> ParseDateTime(std::string_view text) {
  // Takes exactly `digits` decimal digits off the front, or leaves the text untouched and returns
  // none. With 4 digits, "2026-12" gives 2026 and leaves "-12"; the widths used here cannot
  // overflow an int.
  auto number = [&text](std::size_t digits) -> std::optional<int> {
    if (text.size() < digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(digits);
    return value;
  };
  // Consumes the character only on a match, so it serves both for required separators and for
  // probing optional parts such as the fraction.
  auto expect = [&text](char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
  };
  const auto year = number(4);
  if (!year || !expect('-')) return std::nullopt;
  const auto month = number(2);
  if (!month || !expect('-')) return std::nullopt;
  const auto day = number(2);
  if (!day || !expect('T')) return std::nullopt;
  const auto hour = number(2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = number(2);
  if (!minute || !expect(':')) return std::nullopt;
  const auto second = number(2);
  if (!second) return std::nullopt;
  // Second 60 admits a leap second and hour 24 the end-of-day form; the sum below carries either
  // into the next minute or day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 24 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  if (expect('.')) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A point must be followed by at least one digit: "13:00:00." is rejected.
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
  }
  // Stays 0 for "Z" and for a time without a zone.
  std::int64_t offset = 0;
  if (expect('Z')) {
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const int sign = text.front() == '+' ? 1 : -1;
    text.remove_prefix(1);
    const auto oh = number(2);
    if (!oh || !expect(':')) return std::nullopt;
    const auto om = number(2);
    if (!om || *oh > 14 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -(18000 + 1800) = -19800 seconds.
    offset = sign * (*oh * 3600 + *om * 60);
  }
  // Anything left over, such as a second zone, makes the whole text invalid.
  if (!text.empty()) return std::nullopt;
  const std::int64_t days = DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset says how far local time is ahead of UTC, so it is subtracted.
  // "1970-01-02T00:00:10+01:00" gives 86400 + 10 - 3600 = 82810.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

// A missing element and an unreadable text both give none; callers cannot tell them apart.
std::optional<std::int64_t> DecodeDateTime(const pugi::xml_node& element) {
  if (!element) return std::nullopt;
  std::string_view text = element.text().get();
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return ParseDateTime(text);
}

// A config without a hardware element still succeeds, with zero counts and no devices. Each part
// is decoded before any is stored, and the first malformed number fails the config.
Result<VirtualMachineConfigInfo> DecodeConfig(const pugi::xml_node& val) {
  VirtualMachineConfigInfo config;
  const pugi::xml_node hardware = xml::Child(val, kNs, "hardware");
  auto cpus = DecodeInteger<std::int32_t>(hardware, "numCPU", 0);
  if (!cpus) return cpus.error();
  auto memory = DecodeInteger<std::int32_t>(hardware, "memoryMB", 0);
  if (!memory) return memory.error();
  auto devices = DecodeDevices(hardware, "device");
  if (!devices) return devices.error();
  config.hardware.numCPU = *cpus;
  config.hardware.memoryMB = *memory;
  config.hardware.device = std::move(*devices);
  // An unreadable creation date is no reason to lose the machine: it counts as none.
  config.createDate = DecodeDateTime(xml::Child(val, kNs, "createDate"));
  return config;
}

// Only the properties the system reads keep a value.
Result<PropertyValue> DecodeValue(std::string_view name, const pugi::xml_node& val) {
  if (name == "name") return PropertyValue(std::string(val.text().get()));
  if (name == "parent" || name == "resourcePool" || name == "runtime.host") {
    // A reference without a type is no reference: the property counts as absent.
    auto ref = DecodeReference(val);
    return ref ? PropertyValue(std::move(*ref)) : PropertyValue();
  }
  // The xsi:type must match as well as the name; a config of another type falls through to the
  // empty value at the end.
  if (name == "config" && xml::XsiType(val) == "VirtualMachineConfigInfo") {
    auto config = DecodeConfig(val);
    if (!config) return Error::Wrap("decoding property config: ", config.error());
    return PropertyValue(std::move(*config));
  }
  if (name == "config.hardware.numCPU" || name == "config.hardware.memoryMB") {
    // DecodeInteger() looks up a child by name, so it is given the enclosing propSet and finds
    // "val" there.
    auto value = DecodeInteger<std::int32_t>(val.parent(), "val", 0);
    if (!value) return Error::Wrap("decoding property " + std::string(name) + ": ", value.error());
    // Parsing as 32 bits enforces the range; the value is then widened because the loader looks
    // these counts up as std::int64_t.
    return PropertyValue(static_cast<std::int64_t>(*value));
  }
  if (name == "config.hardware.device") {
    // Read by its own path, the property arrives as an array whose items are named after their
    // type, unlike the "device" children inside a full config.
    auto devices = DecodeDevices(val, "VirtualDevice");
    if (!devices) return Error::Wrap("decoding property config.hardware.device: ", devices.error());
    return PropertyValue(std::move(*devices));
  }
  if (name == "config.createDate") {
    // An unreadable date falls through to the empty value, so the property counts as absent here
    // too.
    if (auto date = DecodeDateTime(val)) return PropertyValue(*date);
  }
  return PropertyValue();
}

Result<ObjectContent> DecodeObjectContent(const pugi::xml_node& element) {
  ObjectContent object;
  // Without a usable reference the properties could not be assigned to an object, so this fails
  // the object and with it the reply.
  auto obj = DecodeReference(xml::Child(element, kNs, "obj"));
  if (!obj) return obj.error();
  object.obj = std::move(*obj);
  for (const pugi::xml_node child : element.children()) {
    if (xml::Is(child, kNs, "propSet")) {
      std::string name = xml::Child(child, kNs, "name").text().get();
      auto value = DecodeValue(name, xml::Child(child, kNs, "val"));
      if (!value) return value.error();
      // `name` may be moved only now: DecodeValue() above still reads it through a view.
      object.propSet.push_back({.name = std::move(name), .val = std::move(*value)});
    } else if (xml::Is(child, kNs, "missingSet")) {
      // The outer fault element is a wrapper that also carries a message; the inner one has the
      // xsi:type naming the actual fault.
      const pugi::xml_node fault = xml::Child(xml::Child(child, kNs, "fault"), kNs, "fault");
      std::string type(xml::XsiType(fault));
      if (type.empty()) type = "unknown fault";
      object.missingSet.push_back({.path = xml::Child(child, kNs, "path").text().get(), .fault = std::move(type)});
    }
  }
  return object;
}

// Returns a pointer into `object`, valid only while its propSet is unchanged. The first property
// of that name decides: if it holds another type, the result is null and no later entry is tried.
template <typename T>
const T* Find(const ObjectContent& object, std::string_view name) {
  for (const DynamicProperty& p : object.propSet) {
    if (p.name == name) return std::get_if<T>(&p.val);
  }
  return nullptr;
}

Error CheckMissing(const ObjectContent& object, const std::vector<std::string_view>& ignored) {
  for (const MissingProperty& missing : object.missingSet) {
    // An ignored path is skipped, not accepted as the end of the check, so a later entry can still
    // fail the load.
    if (std::find(ignored.begin(), ignored.end(), missing.path) != ignored.end()) continue;
    // The cause lets callers distinguish kinds of fault without parsing the message.
    return Error::WithCause("property \"" + missing.path + "\" is missing: " + missing.fault,
                            soap::FaultKind(missing.fault));
  }
  return {};
}

// Copies the value, so the record does not depend on the decoded object it came from.
template <typename T>
std::optional<T> Optional(const T* value) {
  return value != nullptr ? std::optional<T>(*value) : std::nullopt;
}

}  // namespace

Result<ManagedObjectReference> DecodeReference(const pugi::xml_node& element) {
  const pugi::xml_attribute type = element.attribute("type");
  // An empty type names no managed object type at all: no better than none.
  if (!element || type.empty() || *type.value() == '\0') return Error::New("managed object reference without a type");
  // Only the type is required. Missing text or a missing serverGuid attribute gives an empty
  // string.
  return ManagedObjectReference{.type = type.value(),
                                .value = element.text().get(),
                                .serverGuid = element.attribute("serverGuid").value()};
}

Result<ServiceContent> DecodeServiceContent(const pugi::xml_node& response) {
  const pugi::xml_node content = xml::Child(response, kNs, "returnval");
  auto collector = DecodeReference(xml::Child(content, kNs, "propertyCollector"));
  if (!collector) return Error::Wrap("service content: propertyCollector: ", collector.error());
  ServiceContent result{.propertyCollector = std::move(*collector), .sessionManager = std::nullopt};
  // A session manager that is missing or has no type leaves the field empty without failing;
  // Login() and Logout() then refuse to run.
  if (auto manager = DecodeReference(xml::Child(content, kNs, "sessionManager"))) {
    result.sessionManager = std::move(*manager);
  }
  return result;
}

Result<RetrieveResult> DecodeRetrieveResult(const pugi::xml_node& response) {
  RetrieveResult result;
  const pugi::xml_node returnval = xml::Child(response, kNs, "returnval");
  // No token element gives an empty string, which tells the caller that this is the last page.
  result.token = xml::Child(returnval, kNs, "token").text().get();
  for (const pugi::xml_node child : returnval.children()) {
    if (!xml::Is(child, kNs, "objects")) continue;
    auto object = DecodeObjectContent(child);
    // One undecodable object fails the whole page, so a partial result is never returned.
    if (!object) return object.error();
    result.objects.push_back(std::move(*object));
  }
  return result;
}

Result<VirtualMachine> LoadVirtualMachineFrom(const ObjectContent& object) {
  VirtualMachine vm;
  // This runs before any field is filled, so a required property the server withheld is reported
  // and not mistaken for an empty one.
  if (Error missing = CheckMissing(object, {"environmentBrowser", "alarmActionsEnabled"})) return missing;
  vm.self = object.obj;
  if (const auto* name = Find<std::string>(object, "name")) vm.name = *name;
  vm.parent = Optional(Find<ManagedObjectReference>(object, "parent"));
  vm.resourcePool = Optional(Find<ManagedObjectReference>(object, "resourcePool"));
  vm.config = Optional(Find<VirtualMachineConfigInfo>(object, "config"));
  vm.runtime.host = Optional(Find<ManagedObjectReference>(object, "runtime.host"));
  // Asked for by path, the configuration comes in parts; any part means the machine has one.
  const auto* cpus = Find<std::int64_t>(object, "config.hardware.numCPU");
  const auto* memory = Find<std::int64_t>(object, "config.hardware.memoryMB");
  const auto* devices = Find<std::vector<VirtualDevice>>(object, "config.hardware.device");
  const auto* created = Find<std::int64_t>(object, "config.createDate");
  // A complete config takes precedence over the parts. When none of the parts came back either,
  // vm.config stays empty, which is different from a config full of zeros.
  if (!vm.config && (cpus != nullptr || memory != nullptr || devices != nullptr || created != nullptr)) {
    VirtualMachineConfigInfo config;
    // Narrowing loses nothing, since DecodeValue() parsed these counts as 32-bit integers.
    if (cpus != nullptr) config.hardware.numCPU = static_cast<std::int32_t>(*cpus);
    if (memory != nullptr) config.hardware.memoryMB = static_cast<std::int32_t>(*memory);
    if (devices != nullptr) config.hardware.device = *devices;
    if (created != nullptr) config.createDate = *created;
    vm.config = std::move(config);
  }
  return vm;
}

Result<VirtualMachine> LoadVirtualMachine(const std::vector<ObjectContent>& objects) {
  // An empty list gives a default record whose `self` is empty too, which is how a caller can
  // recognise it.
  if (objects.empty()) return VirtualMachine{};
  return LoadVirtualMachineFrom(objects.front());
}

Result<Folder> LoadFolderFrom(const ObjectContent& object) {
  Folder folder;
  // No path is ignored for a folder: each missing property fails the load.
  if (Error missing = CheckMissing(object, {})) return missing;
  folder.self = object.obj;
  if (const auto* name = Find<std::string>(object, "name")) folder.name = *name;
  folder.parent = Optional(Find<ManagedObjectReference>(object, "parent"));
  return folder;
}

Result<Folder> LoadFolder(const std::vector<ObjectContent>& objects) {
  if (objects.empty()) return Folder{};
  return LoadFolderFrom(objects.front());
}

}  // namespace vmledger::platform::vim25
