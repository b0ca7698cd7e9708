#pragma once
// A vSphere Web Services API client for one session: the five operations the system uses, over a
// Transport of its own (its cookies, its connection). Connect() reads the service content; Login()
// opens the session whose cookie authenticates every later request; Logout() ends it.
//
// Every operation returns an Error instead of throwing: transport failures as Transport reports
// them, SOAP faults as "code: string". Not thread-safe; one thread uses a Client at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/vim25/transport.h"
#include "platform/vim25/types.h"

namespace vmledger::platform::vim25 {

class Client final {
 public:
  // Makes the transport and calls RetrieveServiceContent.
  static Result<std::unique_ptr<Client>> Connect(const Context& ctx, TransportOptions options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const ServiceContent& service_content() const { return service_content_; }

  // Login on the session manager. The password is sent as given, also when empty, and appears in
  // no error. Fails when the service content names no session manager.
  Error Login(const Context& ctx, std::string_view user_name, std::string_view password, std::string_view locale);

  // RetrievePropertiesEx with one PropertyFilterSpec: one object (skip false) and one PropertySpec,
  // and empty options.
  Result<RetrieveResult> RetrievePropertiesEx(const Context& ctx, const ManagedObjectReference& obj,
                                              const PropertySpec& property_spec);
  // RetrievePropertiesEx with one PropertyFilterSpec over many objects (one ObjectSpec each, skip
  // false) of the type `property_spec` names. With `report_missing`, an object the server does not have
  // leaves the call intact (reportMissingObjectsInResults) instead of failing it.
  Result<RetrieveResult> RetrievePropertiesEx(const Context& ctx, const std::vector<ManagedObjectReference>& objs,
                                              const PropertySpec& property_spec, bool report_missing);
  Result<RetrieveResult> ContinueRetrievePropertiesEx(const Context& ctx, std::string_view token);

  // Logout on the session manager; the connection is closed when the exchange ends, whatever its
  // outcome, so no idle connection outlives the session.
  Error Logout(const Context& ctx);

 private:
  Client(std::unique_ptr<Transport> transport, ServiceContent content);

  Result<soap::Reply> Call(const Context& ctx, const std::string& operation, bool close_after = false);

  const std::unique_ptr<Transport> transport_;
  const ServiceContent service_content_;
};

}  // namespace vmledger::platform::vim25
