/*
 * Collects a paged retrieval into one list and, for the single-object calls, loads it into a
 * record. The first request differs between the callers, but its result goes through
 * FollowTokens() in each case, so paging and failure are handled in one place.
 */
#include "platform/vim25/retrieve.h"

#include "platform/vim25/mo.h"

namespace vmledger::platform::vim25 {

namespace {

// The objects of `first` and of every page its token leads to, in order.
Result<std::vector<ObjectContent>> FollowTokens(Client& client, const Context& ctx, Result<RetrieveResult> first) {
  // The first result is passed in unchecked, so its failure is handled here once for both callers.
  if (!first) return first.error();
  std::vector<ObjectContent> objects = std::move(first->objects);
  std::string token = std::move(first->token);
  // Pages are requested strictly one after another, since each token is known only from the reply
  // before it. A failure midway discards the objects gathered so far.
  while (!token.empty()) {
    auto next = client.ContinueRetrievePropertiesEx(ctx, token);
    if (!next) return next.error();
    for (ObjectContent& object : next->objects) objects.push_back(std::move(object));
    // Replaced only after the request that used it; an empty token ends the loop.
    token = std::move(next->token);
  }
  return objects;
}

}  // namespace

Result<std::vector<ObjectContent>> RetrieveObject(Client& client, const Context& ctx,
                                                  const ManagedObjectReference& obj, const PropertySpec& property_spec) {
  return FollowTokens(client, ctx, client.RetrievePropertiesEx(ctx, obj, property_spec));
}

Result<std::vector<ObjectContent>> RetrieveObjects(Client& client, const Context& ctx,
                                                   const std::vector<ManagedObjectReference>& objs,
                                                   const PropertySpec& property_spec) {
  return FollowTokens(client, ctx, client.RetrievePropertiesEx(ctx, objs, property_spec, /*report_missing=*/true));
}

Result<VirtualMachine> RetrieveVirtualMachine(Client& client, const Context& ctx, const ManagedObjectReference& obj) {
  // The property type is taken from the reference itself, so the specification matches the object.
  // With `all` set, no paths are needed.
  auto objects = RetrieveObject(client, ctx, obj, {.type = obj.type, .all = true, .pathSet = {}});
  if (!objects) return objects.error();
  return LoadVirtualMachine(*objects);
}

Result<Folder> RetrieveFolder(Client& client, const Context& ctx, const ManagedObjectReference& obj) {
  auto objects = RetrieveObject(client, ctx, obj, {.type = obj.type, .all = true, .pathSet = {}});
  if (!objects) return objects.error();
  // With no objects this returns an empty Folder as a success, not an error.
  return LoadFolder(*objects);
}

}  // namespace vmledger::platform::vim25
