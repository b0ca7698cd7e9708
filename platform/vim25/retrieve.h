#pragma once
// Retrieving one object's properties through a Client: RetrievePropertiesEx, then
// ContinueRetrievePropertiesEx for as long as the last reply carries a token, the objects of all
// replies appended in order. The first failing request fails the whole retrieval.

#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/vim25/client.h"
#include "platform/vim25/types.h"

namespace vmledger::platform::vim25 {

Result<std::vector<ObjectContent>> RetrieveObject(Client& client, const Context& ctx,
                                                  const ManagedObjectReference& obj, const PropertySpec& property_spec);

// The same over many objects of one type in one call (Client::RetrievePropertiesEx with
// `report_missing` true): an object the server does not have is absent from the result.
Result<std::vector<ObjectContent>> RetrieveObjects(Client& client, const Context& ctx,
                                                   const std::vector<ManagedObjectReference>& objs,
                                                   const PropertySpec& property_spec);

// All properties of the object, loaded by LoadVirtualMachine / LoadFolder (mo.h).
Result<VirtualMachine> RetrieveVirtualMachine(Client& client, const Context& ctx, const ManagedObjectReference& obj);
Result<Folder> RetrieveFolder(Client& client, const Context& ctx, const ManagedObjectReference& obj);

}  // namespace vmledger::platform::vim25
