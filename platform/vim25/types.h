#pragma once
// The vSphere data objects this client reads, reduced to the members the system uses; every other
// property and member of a reply is dropped while decoding. Plain values.
// Member names are the vSphere property names, so `vm.config->hardware.numCPU` reads as the
// property path config.hardware.numCPU.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/vim25/managed_object_reference.h"

namespace vmledger::platform::vim25 {

struct ServiceContent {
  ManagedObjectReference propertyCollector;
  std::optional<ManagedObjectReference> sessionManager;
};

// One entry of config.hardware.device: its XML Schema instance type ("VirtualDisk", ...) and,
// for disks, capacityInBytes (0 when the server leaves it out).
struct VirtualDevice {
  std::string type;
  std::int64_t capacityInBytes = 0;
};

struct VirtualHardware {
  std::int32_t numCPU = 0;
  std::int32_t memoryMB = 0;
  std::vector<VirtualDevice> device;
};

struct VirtualMachineConfigInfo {
  VirtualHardware hardware;
  std::optional<std::int64_t> createDate;  // Unix seconds; absent when the server gives none
};

struct VirtualMachineRuntimeInfo {
  std::optional<ManagedObjectReference> host;
};

struct VirtualMachine {
  ManagedObjectReference self;
  std::string name;
  std::optional<ManagedObjectReference> parent;
  std::optional<ManagedObjectReference> resourcePool;
  std::optional<VirtualMachineConfigInfo> config;
  VirtualMachineRuntimeInfo runtime;  // read only when asked for by path ("runtime.host")
};

struct Folder {
  ManagedObjectReference self;
  std::string name;
  std::optional<ManagedObjectReference> parent;
};

// A property value as decoded: text, a reference, a machine configuration, an integer (also a
// time, as Unix seconds), a device list, or, for properties the system does not read, nothing but
// the name. Nested paths ("config.hardware.numCPU") decode to the type of their last part.
using PropertyValue = std::variant<std::monostate, std::string, ManagedObjectReference, VirtualMachineConfigInfo,
                                   std::int64_t, std::vector<VirtualDevice>>;

struct DynamicProperty {
  std::string name;
  PropertyValue val;
};

// A property the server could not return, with the type name of the fault it gave for it.
struct MissingProperty {
  std::string path;
  std::string fault;
};

struct ObjectContent {
  ManagedObjectReference obj;
  std::vector<DynamicProperty> propSet;
  std::vector<MissingProperty> missingSet;
};

struct RetrieveResult {
  std::string token;  // empty when nothing more is to come
  std::vector<ObjectContent> objects;
};

// Which properties of an object type to retrieve: all of them, or those of `pathSet`.
struct PropertySpec {
  std::string type;
  bool all = false;
  std::vector<std::string> pathSet;
};

}  // namespace vmledger::platform::vim25
