#include "internal/vcenter/batch_lookup.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/vcenter/folder_path.h"
#include "platform/vim25/mo.h"
#include "platform/vim25/retrieve.h"
#include "platform/vim25/soap.h"

namespace vmledger::vcenter {

const std::vector<std::string> kMachinePaths = {"name",
                                                "parent",
                                                "resourcePool",
                                                "config.hardware.numCPU",
                                                "config.hardware.memoryMB",
                                                "config.hardware.device",
                                                "config.createDate",
                                                "runtime.host"};

namespace {

namespace vim25 = platform::vim25;
using platform::Error;
using Ref = vim25::ManagedObjectReference;

constexpr std::string_view kNotAuthenticated = "NotAuthenticated";
constexpr std::string_view kNotFound = "ManagedObjectNotFound";

// A folder chain longer than this is taken for a loop in what the server reports.
constexpr int kMaxFolderDepth = 256;

bool Refused(const Error& error) { return vim25::soap::IsFault(error, kNotAuthenticated); }

// The missingSet entry of `object` with fault `type`, or null.
const vim25::MissingProperty* MissingWith(const vim25::ObjectContent& object, std::string_view type) {
  for (const vim25::MissingProperty& missing : object.missingSet) {
    if (missing.fault == type) return &missing;
  }
  return nullptr;
}

Error RefusedProperty(const vim25::MissingProperty& missing) {
  return Error::WithCause("property \"" + missing.path + "\" is missing: " + missing.fault,
                          vim25::soap::FaultKind(missing.fault));
}

// How the objects above machines are read, by their role.
enum class Role {
  kPool,    // "name"; a missingSet entry is no failure (the name is then empty)
  kFolder,  // "name" and "parent"; a missingSet entry fails the folder
  kNamed,   // "name" only (compute resources, datacenters); failures leave the name empty
  kHost,    // "parent" only
};

std::vector<std::string> PathsOf(Role role) {
  switch (role) {
    case Role::kPool:
    case Role::kNamed:
      return {"name"};
    case Role::kFolder:
      return {"name", "parent"};
    case Role::kHost:
      return {"parent"};
  }
  return {};
}

Placements::Entry Failed(std::string why) {
  return {.failed = true, .error = std::move(why), .name = {}, .parent = {}};
}

Placements::Entry EntryOf(Role role, const vim25::ObjectContent& object) {
  Placements::Entry entry;
  if (role == Role::kFolder) {
    auto folder = vim25::LoadFolderFrom(object);
    if (!folder) return Failed(folder.error().message());
    entry.name = std::move(folder->name);
    entry.parent = std::move(folder->parent);
    return entry;
  }
  for (const vim25::DynamicProperty& property : object.propSet) {
    if (const auto* text = std::get_if<std::string>(&property.val); text != nullptr && property.name == "name") {
      entry.name = *text;
    } else if (const auto* ref = std::get_if<Ref>(&property.val); ref != nullptr && property.name == "parent") {
      entry.parent = *ref;
    }
  }
  return entry;
}

// Reads every object of `refs` that `placements` does not hold yet, one request per type, and
// puts each in. A read that fails marks its objects failed; only a refused session is returned.
Error ReadPlacements(vim25::Client& client, const platform::Context& ctx, const std::vector<Ref>& refs, Role role,
                     Placements& placements) {
  std::map<std::string, std::vector<Ref>> by_type;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Ref& ref : refs) {
    if (placements.Find(ref) != nullptr || !seen.insert({ref.type, ref.value}).second) continue;
    by_type[ref.type].push_back(ref);
  }
  for (const auto& [type, objs] : by_type) {
    auto objects = vim25::RetrieveObjects(client, ctx, objs, {.type = type, .all = false, .pathSet = PathsOf(role)});
    if (!objects) {
      if (Refused(objects.error())) return objects.error();
      for (const Ref& ref : objs) placements.Put(ref, Failed(objects.error().message()));
      continue;
    }
    for (const vim25::ObjectContent& object : *objects) {
      if (const auto* refused = MissingWith(object, kNotAuthenticated)) return RefusedProperty(*refused);
      if (MissingWith(object, kNotFound) != nullptr) continue;
      placements.Put(object.obj, EntryOf(role, object));
    }
    // What the server left out is gone: as the per-event lookup's own read of it would, it fails.
    for (const Ref& ref : objs) {
      if (placements.Find(ref) == nullptr) {
        placements.Put(ref, Failed("object " + ref.type + ":" + ref.value + " not found"));
      }
    }
  }
  return {};
}

// Reads the folder chains that start at `level` (the machines' parents), one level per round,
// until every chain reaches a datacenter, or a folder that failed or has no parent.
Error ReadFolderChains(vim25::Client& client, const platform::Context& ctx, std::vector<Ref> level,
                       Placements& placements) {
  for (int depth = 0; depth < kMaxFolderDepth && !level.empty(); ++depth) {
    std::erase_if(level, [](const Ref& ref) { return ref.type == "Datacenter"; });
    if (Error refused = ReadPlacements(client, ctx, level, Role::kFolder, placements)) return refused;
    std::vector<Ref> next;
    for (const Ref& ref : level) {
      const Placements::Entry* entry = placements.Find(ref);
      if (entry != nullptr && !entry->failed && entry->parent && entry->parent->type != "Datacenter" &&
          placements.Find(*entry->parent) == nullptr) {
        next.push_back(*entry->parent);
      }
    }
    level = std::move(next);
  }
  return {};
}

// The per-event lookup's pool-name step, on what was read.
std::string PoolName(log::Logger& logger, const Ref& pool, const Placements& placements) {
  const Placements::Entry* entry = placements.Find(pool);
  if (entry == nullptr || entry->failed) {
    logger.Error("failed to get resource pool name", "error",
                 Error::New(entry != nullptr ? entry->error : "resource pool " + pool.value + " was not read"));
    return {};
  }
  logger.Debug("Found resource pool name", "rp_name", entry->name);
  return entry->name;
}

struct WalkEnd {
  std::string path;
  std::optional<Ref> datacenter;  // where the walk ended, when it reached one
};

// The per-event lookup's folder-path walk (getVMFolderPath), on what was read.
platform::Result<WalkEnd> FolderPath(log::Logger& logger, const vim25::VirtualMachine& vm,
                                     const Placements& placements) {
  logger.Debug("Commencing vm folder path search");
  if (!vm.parent) return Error::New("no parent found for the VM");
  logger.Debug("parent is", "parent", *vm.parent);
  WalkEnd end;
  Ref current = *vm.parent;
  for (int depth = 0; current.type != "Datacenter"; ++depth) {
    const Placements::Entry* entry = placements.Find(current);
    if (entry == nullptr || entry->failed || depth >= kMaxFolderDepth) {
      logger.Error("Failed to get object for parent reference", "ref", current);
      return end;
    }
    std::string next = JoinFolderPath(entry->name, end.path);
    if (!entry->parent) return Error::New("unexpected parent type: " + current.type);
    logger.Debug("Parent uplevel is", "ref", *entry->parent);
    end.path = std::move(next);
    current = *entry->parent;
  }
  end.datacenter = current;
  return end;
}

std::string NameOf(const std::optional<Ref>& ref, const Placements& placements) {
  if (!ref) return {};
  const Placements::Entry* entry = placements.Find(*ref);
  return entry != nullptr && !entry->failed ? entry->name : std::string();
}

}  // namespace

const Placements::Entry* Placements::Find(const Ref& ref) const {
  const auto it = entries_.find({ref.type, ref.value});
  return it == entries_.end() ? nullptr : &it->second;
}

void Placements::Put(const Ref& ref, Entry entry) { entries_[{ref.type, ref.value}] = std::move(entry); }

platform::Result<MachineReads> ReadMachines(vim25::Client& client, const platform::Context& ctx, log::Logger& logger,
                                           const std::vector<std::string>& vm_ids, Placements& placements) {
  std::vector<Ref> refs;
  std::unordered_set<std::string> asked;
  for (const std::string& id : vm_ids) {
    // An empty id names no machine; sent, it could fail the whole batch.
    if (id.empty() || !asked.insert(id).second) continue;
    refs.push_back({.type = "VirtualMachine", .value = id, .serverGuid = ""});
  }
  MachineReads reads;
  if (refs.empty()) return reads;

  auto objects =
      vim25::RetrieveObjects(client, ctx, refs, {.type = "VirtualMachine", .all = false, .pathSet = kMachinePaths});
  if (!objects) return objects.error();

  std::vector<vim25::VirtualMachine> machines;
  for (const vim25::ObjectContent& object : *objects) {
    if (const auto* refused = MissingWith(object, kNotAuthenticated)) return RefusedProperty(*refused);
    // Deleted since the event: reported missing as a whole, or simply left out.
    if (MissingWith(object, kNotFound) != nullptr || !asked.contains(object.obj.value)) continue;
    auto vm = vim25::LoadVirtualMachineFrom(object);
    if (!vm) {
      // Reported, but not readable (a property refused, say for lack of permission): the machine
      // may well exist, so it is not taken for absent.
      logger.Debug("Couldn't find vm in datacenter", "vm_id", object.obj.value, "error", vm.error());
      reads.unreadable.insert_or_assign(object.obj.value, vm.error());
      continue;
    }
    machines.push_back(std::move(*vm));
  }

  std::vector<Ref> pools, parents, hosts;
  for (const vim25::VirtualMachine& vm : machines) {
    if (vm.resourcePool) pools.push_back(*vm.resourcePool);
    if (vm.parent) parents.push_back(*vm.parent);
    if (vm.runtime.host) hosts.push_back(*vm.runtime.host);
  }
  if (Error refused = ReadPlacements(client, ctx, pools, Role::kPool, placements)) return refused;
  if (Error refused = ReadFolderChains(client, ctx, parents, placements)) return refused;
  if (Error refused = ReadPlacements(client, ctx, hosts, Role::kHost, placements)) return refused;
  std::vector<Ref> named;
  for (const Ref& host : hosts) {
    const Placements::Entry* entry = placements.Find(host);
    if (entry != nullptr && entry->parent) named.push_back(*entry->parent);
  }
  for (const Ref& parent : parents) {
    // The datacenter each walk ends at: follow the chain as read.
    Ref current = parent;
    for (int depth = 0; current.type != "Datacenter" && depth < kMaxFolderDepth; ++depth) {
      const Placements::Entry* entry = placements.Find(current);
      if (entry == nullptr || entry->failed || !entry->parent) break;
      current = *entry->parent;
    }
    if (current.type == "Datacenter") named.push_back(current);
  }
  if (Error refused = ReadPlacements(client, ctx, named, Role::kNamed, placements)) return refused;

  for (vim25::VirtualMachine& vm : machines) {
    logger.Debug("Found VM");
    VmProperties record;
    if (vm.resourcePool) record.ResourcePool = PoolName(logger, *vm.resourcePool, placements);
    auto walk = FolderPath(logger, vm, placements);
    if (!walk) {
      logger.Error("failed to get vm folder path", "error", walk.error());
    } else {
      record.FolderPath = std::move(walk->path);
      record.Datacenter = NameOf(walk->datacenter, placements);
      logger.Debug("Found vm folder path", "folder_path", record.FolderPath);
    }
    if (vm.runtime.host) {
      const Placements::Entry* host = placements.Find(*vm.runtime.host);
      if (host != nullptr && !host->failed) record.Cluster = NameOf(host->parent, placements);
    }
    if (vm.config) record.CreateDate = vm.config->createDate;
    std::string id = vm.self.value;
    record.Vm = std::move(vm);
    reads.unreadable.erase(id);
    reads.found.insert_or_assign(std::move(id), std::move(record));
  }
  return reads;
}

}  // namespace vmledger::vcenter
