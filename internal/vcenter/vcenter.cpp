/*
 * Runs one session against a vCenter: Login checks the event's source, connects and stores the
 * client, the lookups read through it, and Logout ends the session. The single lookup makes
 * separate calls for the machine, its resource pool and the folders above it. The batched one
 * hands chunks of ids to ReadMachines, with placements_ carried from chunk to chunk. client_ is
 * the state the calls turn on: null means not logged in. source_ keeps the last source, so that
 * the batched lookup can log in again by itself.
 */
#include "internal/vcenter/vcenter.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/vcenter/allowed_hosts.h"
#include "internal/vcenter/endpoint.h"
#include "internal/vcenter/folder_path.h"
#include "platform/vim25/retrieve.h"
#include "platform/vim25/soap.h"
#include "platform/vim25/user_agent.h"

namespace vmledger::vcenter {
namespace {

namespace vim25 = platform::vim25;
using platform::Error;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

Vcenter::Vcenter(log::Logger& logger, Options options)
    : logger_(logger), options_(std::move(options)), ctx_(platform::Context::Background()) {}

Vcenter::~Vcenter() = default;

Vcenter Vcenter::New(log::Logger& logger, Options options) { return Vcenter(logger, std::move(options)); }

Error Vcenter::Login(std::string_view source) {
  source_ = std::string(source);
  const std::string username = Env("VCENTER_USERNAME");
  const std::string password = Env("VCENTER_PASSWORD");
  // Only the exact text "true" counts; "TRUE" and "1" leave it off.
  const bool insecure = Env("VCENTER_INSECURE") == "true";
  const std::string allowed = Env(kAllowedHostsVariable);

  const auto count = [this](metrics::LoginOutcome outcome) {
    if (options_.logins != nullptr) options_.logins->Count(outcome);
  };
  // Each failing exit goes through here, so a Login call is counted once and logs one ERROR line
  // whatever step stopped it.
  auto fail = [&](const Error& cause, metrics::LoginOutcome outcome = metrics::LoginOutcome::kError) {
    count(outcome);
    logger_.Error("Unable to connect to vCenter", "error", cause);
    return Error::Wrap("unable to connect to vCenter : ", cause);
  };

  if (source.empty()) return fail(Error::New("the event names no vCenter: its source is empty"));
  auto url = EndpointUrl(source);
  if (!url) {
    // An event anyone can post must not stop the service: report it and fail this login only.
    log::Print("Error parsing vCenter URL: " + url.error().message());
    return fail(url.error());
  }
  if (url->scheme != "https" && url->scheme != "http") {
    return fail(Error::New("unsupported protocol scheme \"" + url->scheme + "\""));
  }
  // An empty or unset variable turns this check off. A refusal is counted as kRefused, apart from
  // the other failures.
  if (!allowed.empty() && !HostAllowed(allowed, *url)) {
    return fail(Error::New("host \"" + url->host + ":" + url->port + "\" is not in " + kAllowedHostsVariable),
                metrics::LoginOutcome::kRefused);
  }

  auto client = vim25::Client::Connect(ctx_, {.url = url->without_user,
                                              .path = url->path,
                                              .insecure = insecure,
                                              .ca_file = options_.ca_file,
                                              .connect_timeout = options_.connect_timeout,
                                              .timeout = options_.request_timeout,
                                              .user_agent = vim25::DefaultUserAgent()});
  if (!client) return fail(client.error());
  if (Error e = (*client)->Login(ctx_, username, password, "en_US")) return fail(e);

  // Assigned only after both Connect and Login succeeded, so a client found here has been through
  // a login.
  client_ = std::move(*client);
  count(metrics::LoginOutcome::kOk);
  logger_.Debug("successfully connected to vCenter", "url", source, "username", username);
  return {};
}

platform::Result<std::optional<VmProperties>> Vcenter::FindVMByIDWithDatacenter(std::string_view vm_id,
                                                                                std::string_view datacenter_id) {
  logger_.Debug("searching for vm id", "vm_id", vm_id, "datacenter_id", datacenter_id);
  const vim25::ManagedObjectReference ref{.type = "VirtualMachine", .value = std::string(vm_id), .serverGuid = ""};
  // A missing client becomes an error of the same result type, so it takes the same way out as a
  // failed retrieval: a DEBUG line and an empty optional.
  auto vm = client_ ? vim25::RetrieveVirtualMachine(*client_, ctx_, ref)
                    : platform::Result<vim25::VirtualMachine>(Error::New("not logged in"));
  if (!vm) {
    logger_.Debug("Couldn't find vm in datacenter", "vm_id", vm_id, "datacenter_id", datacenter_id);
    return std::optional<VmProperties>();
  }
  logger_.Debug("Found VM");

  VmProperties found;
  found.Vm = std::move(*vm);
  if (found.Vm.config) found.CreateDate = found.Vm.config->createDate;
  // The machine was retrieved, so client_ is set; resourcePoolName and getVMFolderPath dereference
  // it without a check of their own.
  if (found.Vm.resourcePool) found.ResourcePool = resourcePoolName(*found.Vm.resourcePool);

  // A path error costs only the path: it is logged, FolderPath stays empty and the machine is
  // still returned.
  auto path = getVMFolderPath(found.Vm);
  if (!path) {
    logger_.Error("failed to get vm folder path", "error", path.error());
  } else {
    found.FolderPath = std::move(*path);
    logger_.Debug("Found vm folder path", "folder_path", found.FolderPath);
  }
  return std::optional<VmProperties>(std::move(found));
}

platform::Result<MachineReads> Vcenter::FindVMsByID(const std::vector<std::string>& vm_ids) {
  MachineReads found;
  // Lives outside the loop, so the whole call gets one new login; a session lost again in a later
  // batch is returned as an error.
  bool logged_in_again = false;
  // A batch size of 0 becomes 1, since a step of 0 would never move the loop on.
  const std::size_t batch = options_.batch_size > 0 ? options_.batch_size : 1;
  for (std::size_t first = 0; first < vm_ids.size(); first += batch) {
    const auto begin = vm_ids.begin() + static_cast<std::ptrdiff_t>(first);
    // The last batch takes what is left: 250 ids in batches of 100 are read as 100, 100 and 50.
    const auto end = begin + static_cast<std::ptrdiff_t>(std::min(batch, vm_ids.size() - first));
    const std::vector<std::string> ids(begin, end);
    // Checked inside the loop, so an empty id list gives an empty result even without a login.
    if (!client_) return Error::New("not logged in");
    auto read = ReadMachines(*client_, ctx_, logger_, ids, placements_);
    if (!read && vim25::soap::IsFault(read.error(), "NotAuthenticated") && !logged_in_again) {
      // The session ended under us (it timed out, or was terminated): one new one, one retry.
      logged_in_again = true;
      logger_.Warn("vCenter session lost, logging in again", "url", source_, "error", read.error());
      // Dropped before the new login, so if that fails the object is left without a client and
      // later lookups see "not logged in".
      client_.reset();
      // Login assigns source_ from its argument, so it is given a copy and not a view of the
      // string being overwritten.
      if (Error login = Login(std::string(source_))) return login;
      read = ReadMachines(*client_, ctx_, logger_, ids, placements_);
    }
    // An error here also gives up the records that earlier batches found.
    if (!read) return read.error();
    // An id that occurs in two batches ends up with the later record.
    for (auto& [id, record] : read->found) found.found.insert_or_assign(id, std::move(record));
    for (auto& [id, why] : read->unreadable) found.unreadable.insert_or_assign(id, std::move(why));
  }
  return found;
}

std::string Vcenter::resourcePoolName(const vim25::ManagedObjectReference& pool) {
  auto objects = vim25::RetrieveObject(*client_, ctx_, pool, {.type = pool.type, .all = false, .pathSet = {"name"}});
  if (!objects) {
    logger_.Error("failed to get resource pool name", "error", objects.error());
    return {};
  }
  std::string name;
  for (const vim25::ObjectContent& object : *objects) {
    // Only "name" was asked for, so the first property of the first object that has one is taken
    // as the name. A value that is not text leaves the name empty.
    if (object.propSet.empty()) continue;
    if (const auto* text = std::get_if<std::string>(&object.propSet.front().val)) name = *text;
    break;
  }
  logger_.Debug("Found resource pool name", "rp_name", name);
  return name;
}

// Climbs from the machine's parent to the datacenter and puts each folder's name in front of the
// path so far: folder "Web" in "Prod" in "vm" gives "/Web", then "/Prod/Web", then "/vm/Prod/Web".
// A machine whose parent is the datacenter itself gets an empty path.
platform::Result<std::string> Vcenter::getVMFolderPath(const vim25::VirtualMachine& vm) {
  logger_.Debug("Commencing vm folder path search");
  if (!vm.parent) return Error::New("no parent found for the VM");
  logger_.Debug("parent is", "parent", *vm.parent);

  std::string path;
  vim25::ManagedObjectReference current = *vm.parent;
  while (current.type != "Datacenter") {
    auto folder = vim25::RetrieveFolder(*client_, ctx_, current);
    if (!folder) {
      logger_.Error("Failed to get object for parent reference", "ref", current);
      return path;
    }
    std::string next = JoinFolderPath(folder->name, path);
    // A chain that ends before a datacenter is an error. It names the folder's own type, or the
    // type of the reference that led here when that is empty.
    if (!folder->parent) {
      return Error::New("unexpected parent type: " + (folder->self.type.empty() ? current.type : folder->self.type));
    }
    logger_.Debug("Parent uplevel is", "ref", *folder->parent);
    path = std::move(next);
    current = *folder->parent;
  }
  return path;
}

Error Vcenter::Logout() {
  if (!client_ || !client_->service_content().sessionManager) {
    logger_.Debug("vcenter client is not valid");
    return {};
  }
  // The error is held across the reset: the client goes even when Logout fails, and the caller
  // still learns of the failure.
  Error e = client_->Logout(ctx_);
  // The connection went with the Logout exchange; dropping the client frees what is left.
  client_.reset();
  return e;
}

}  // namespace vmledger::vcenter
