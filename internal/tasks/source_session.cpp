/*
 * Puts vcenter::Vcenter behind the SourceSession interface, passing each call straight through, so
 * record mode's batching works with whatever session its factory returns.
 */
#include "internal/tasks/source_session.h"

#include <utility>

namespace vmledger::tasks {
namespace {

class VcenterSourceSession final : public SourceSession {
 public:
  VcenterSourceSession(log::Logger& logger, const vcenter::Options& options)
      : vcenter_(vcenter::Vcenter::New(logger, options)) {}

  platform::Error Login(std::string_view source) override { return vcenter_.Login(source); }
  platform::Result<vcenter::MachineReads> FindVMsByID(const std::vector<std::string>& vm_ids) override {
    return vcenter_.FindVMsByID(vm_ids);
  }
  platform::Error Logout() override { return vcenter_.Logout(); }

 private:
  vcenter::Vcenter vcenter_;
};

}  // namespace

SourceSessionFactory VcenterSourceSessions() { return VcenterSourceSessions(vcenter::Options{}); }

SourceSessionFactory VcenterSourceSessions(vcenter::Options options) {
  // A call only reads the captured options and builds a Vcenter of its own, so the source threads
  // share no session through the factory.
  return [options = std::move(options)](log::Logger& logger) -> std::unique_ptr<SourceSession> {
    return std::make_unique<VcenterSourceSession>(logger, options);
  };
}

}  // namespace vmledger::tasks
