#include "platform/vim25/retrieve.h"

#include "platform/vim25/mo.h"

namespace vmledger::platform::vim25 {

Result<std::vector<ObjectContent>> RetrieveObject(Client& client, const Context& ctx,
                                                  const ManagedObjectReference& obj, const PropertySpec& property_spec) {
  auto result = client.RetrievePropertiesEx(ctx, obj, property_spec);
  if (!result) return result.error();
  std::vector<ObjectContent> objects = std::move(result->objects);
  std::string token = std::move(result->token);
  while (!token.empty()) {
    auto next = client.ContinueRetrievePropertiesEx(ctx, token);
    if (!next) return next.error();
    for (ObjectContent& object : next->objects) objects.push_back(std::move(object));
    token = std::move(next->token);
  }
  return objects;
}

Result<VirtualMachine> RetrieveVirtualMachine(Client& client, const Context& ctx, const ManagedObjectReference& obj) {
  auto objects = RetrieveObject(client, ctx, obj, {.type = obj.type, .all = true, .pathSet = {}});
  if (!objects) return objects.error();
  return LoadVirtualMachine(*objects);
}

Result<Folder> RetrieveFolder(Client& client, const Context& ctx, const ManagedObjectReference& obj) {
  auto objects = RetrieveObject(client, ctx, obj, {.type = obj.type, .all = true, .pathSet = {}});
  if (!objects) return objects.error();
  return LoadFolder(*objects);
}

}  // namespace vmledger::platform::vim25
