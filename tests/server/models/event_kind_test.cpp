#include "server/models/event_kind.h"

#include <string>

#include <gtest/gtest.h>

namespace vmledger::server::models {
namespace {

TEST(ClassifyCloudEvent, TypeAndSubjectGiveClassAndKind) {
  struct Case {
    std::string type;
    std::string subject;
    std::string want_class;
    EventKind want_kind;
  };
  const Case cases[] = {
      // The current generation names the class in the type; a subject does not count.
      {"com.vmware.vsphere.VmRemovedEvent.v0", "", "VmRemovedEvent", EventKind::kRemoval},
      {"com.vmware.vsphere.VmRemovedEvent.v0", "VmCreatedEvent", "VmRemovedEvent", EventKind::kRemoval},
      {"com.vmware.vsphere.DrsVmMigratedEvent.v0", "", "DrsVmMigratedEvent", EventKind::kMove},
      {"com.vmware.vsphere.UserLoginSessionEvent.v0", "", "UserLoginSessionEvent", EventKind::kIgnored},
      // An EventEx's type id stands for the class.
      {"com.vmware.vsphere.com.vmware.sso.LoginSuccess.v0", "", "com.vmware.sso.LoginSuccess", EventKind::kIgnored},
      {"com.vmware.vsphere..v0", "", "", EventKind::kIgnored},
      // The older generation names it in the subject, whichever of its three types it sends.
      {"com.vmware.event.router/event", "VmRenamedEvent", "VmRenamedEvent", EventKind::kRename},
      {"com.vmware.event.router/eventex", "com.vmware.vc.HA.ClusterFailoverActionCompletedEvent",
       "com.vmware.vc.HA.ClusterFailoverActionCompletedEvent", EventKind::kIgnored},
      {"com.vmware.event.router/extendedevent", "VmClonedEvent", "VmClonedEvent", EventKind::kCreation},
      {"com.vmware.event.router/event", "", "", EventKind::kIgnored},
      // Class names are vCenter's own, matched exactly.
      {"com.vmware.event.router/event", "vmremovedevent", "vmremovedevent", EventKind::kIgnored},
      // Neither form: a creation, unless the subject names a class of the table.
      {"t", "", "", EventKind::kCreation},
      {"com.vmware.vsphere.VmRemovedEvent.v1", "", "", EventKind::kCreation},
      {"Com.VMware.Event.Router/Event", "", "", EventKind::kCreation},
      {"t", "UserLoginSessionEvent", "", EventKind::kCreation},
      {"t", "VmReconfiguredEvent", "VmReconfiguredEvent", EventKind::kChange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " / " + c.subject);
    const EventClassification got = ClassifyCloudEvent(c.type, c.subject);
    EXPECT_EQ(got.event_class, c.want_class);
    EXPECT_EQ(EventKindName(got.kind), EventKindName(c.want_kind));
    EXPECT_EQ(got.reason.empty(), c.want_kind != EventKind::kIgnored) << got.reason;
  }
}

TEST(ClassifyCloudEvent, IgnoredEventsSayWhy) {
  EXPECT_EQ(ClassifyCloudEvent("com.vmware.vsphere.VmBeingClonedEvent.v0", "").reason,
            "a task still in progress: the event of its outcome is the one taken");
  EXPECT_EQ(ClassifyCloudEvent("com.vmware.vsphere.AlarmStatusChangedEvent.v0", "").reason,
            "not a creation, change, rename, move or removal of a virtual machine");
  EXPECT_EQ(ClassifyCloudEvent("com.vmware.event.router/event", "").reason,
            "the event names no class (subject is empty)");
}

}  // namespace
}  // namespace vmledger::server::models
