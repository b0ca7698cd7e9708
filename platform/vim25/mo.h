#pragma once
// Decoding of the vSphere replies this client reads, and the loading of retrieved objects into
// typed records. Pure functions; every failure comes back as an Error, nothing is thrown.

#include <pugixml.hpp>

#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/vim25/types.h"

namespace vmledger::platform::vim25 {

// A reference element: its text is the value, its unqualified "type" and "serverGuid" attributes
// the rest. Fails when the type is missing or empty.
Result<ManagedObjectReference> DecodeReference(const pugi::xml_node& element);

// The returnval of a RetrieveServiceContentResponse.
Result<ServiceContent> DecodeServiceContent(const pugi::xml_node& response);

// The returnval of a (Continue)RetrievePropertiesExResponse; no returnval is an empty result.
Result<RetrieveResult> DecodeRetrieveResult(const pugi::xml_node& response);

// Loading retrieved objects into one record. No object leaves the record empty and succeeds;
// otherwise the first object fills it, and a property listed in its missingSet fails the load
// with `property "<path>" is missing: <fault type>`, except the VirtualMachine properties
// "environmentBrowser" and "alarmActionsEnabled", whose absence is ignored. The failure is caused
// by soap::FaultKind of the property's fault, so a NotAuthenticated entry can be told apart.
Result<VirtualMachine> LoadVirtualMachine(const std::vector<ObjectContent>& objects);
Result<Folder> LoadFolder(const std::vector<ObjectContent>& objects);

// The same for one object of a reply that holds many. A machine read by property paths
// ("config.hardware.numCPU", "config.createDate", "runtime.host", ...) gets a config as soon as
// one config path came back.
Result<VirtualMachine> LoadVirtualMachineFrom(const ObjectContent& object);
Result<Folder> LoadFolderFrom(const ObjectContent& object);

}  // namespace vmledger::platform::vim25
