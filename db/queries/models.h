#pragma once
// The records that travel between storage and the rest of the system. Plain values.
//
// Each prints in three forms (printed_forms.h): plain ("{1 abc  {5 true}}", the "%v" of the
// intake's answer), named ("{Eid:1 CloudId:abc ...}", the text form of a log attribute) and JSON
// (an object of the fields in order). AppendLogText/AppendLogJson make them log::RecordValue.

#include <cstdint>
#include <string>

#include "db/queries/nullable.h"

namespace vmledger::db::queries {

// One row of "Events", fields in column order.
struct Events {
  std::int64_t Eid = 0;
  std::string CloudId;
  std::string Source;
  NullableInt64 EventTime;
  std::string ChainId;
  NullableString VmId;
  NullableString EventKey;
  NullableString DatacenterName;
  NullableString ComputeResourceName;
  NullableString UserName;
  std::int64_t Processed = 0;
  NullableString DatacenterId;
  NullableString ComputeResourceId;
  NullableString VmName;
  // What the intake learned of the event beyond the fourteen fields above; absent on rows stored
  // before (which are creations) and on rows of the wrapped intake. VisitFields leaves them out,
  // so the printed forms keep their fourteen fields.
  NullableString EventClass;   // the vCenter event class, e.g. "VmReconfiguredEvent"
  NullableString EventKind;    // EventKindName of the class: "creation", "change", ...
  NullableString NewName;      // the name a rename gave
  NullableInt64 NewVcpus;      // ConfigSpec.NumCPUs when not 0
  NullableInt64 NewMemoryMB;   // ConfigSpec.MemoryMB when not 0
  NullableString Vcenter;      // the vCenter the source names (VcenterOfSource)

  // Calls v(name, value) for each field, in order.
  template <typename Visitor>
  void VisitFields(Visitor&& v) const {
    v("Eid", Eid);
    v("CloudId", CloudId);
    v("Source", Source);
    v("EventTime", EventTime);
    v("ChainId", ChainId);
    v("VmId", VmId);
    v("EventKey", EventKey);
    v("DatacenterName", DatacenterName);
    v("ComputeResourceName", ComputeResourceName);
    v("UserName", UserName);
    v("Processed", Processed);
    v("DatacenterId", DatacenterId);
    v("ComputeResourceId", ComputeResourceId);
    v("VmName", VmName);
  }
  // Calls v(name, value) for each field of the classification, in order.
  template <typename Visitor>
  void VisitClassFields(Visitor&& v) const {
    v("EventClass", EventClass);
    v("EventKind", EventKind);
    v("NewName", NewName);
    v("NewVcpus", NewVcpus);
    v("NewMemoryMB", NewMemoryMB);
    v("Vcenter", Vcenter);
  }
  void AppendLogText(std::string& out) const;
  void AppendLogJson(std::string& out) const;
  bool operator==(const Events&) const = default;
};

// The values of a new "Events" row; the table assigns Eid and Processed.
struct CreateEventParams {
  std::string CloudId;
  std::string Source;
  NullableInt64 EventTime;
  std::string ChainId;
  NullableString VmId;
  NullableString VmName;
  NullableString EventKey;
  NullableString DatacenterId;
  NullableString DatacenterName;
  NullableString ComputeResourceId;
  NullableString ComputeResourceName;
  NullableString UserName;
  // The classification (see Events); left absent by the wrapped intake, outside VisitFields.
  NullableString EventClass;
  NullableString EventKind;
  NullableString NewName;
  NullableInt64 NewVcpus;
  NullableInt64 NewMemoryMB;
  NullableString Vcenter;

  // Calls v(name, value) for each field, in order.
  template <typename Visitor>
  void VisitFields(Visitor&& v) const {
    v("CloudId", CloudId);
    v("Source", Source);
    v("EventTime", EventTime);
    v("ChainId", ChainId);
    v("VmId", VmId);
    v("VmName", VmName);
    v("EventKey", EventKey);
    v("DatacenterId", DatacenterId);
    v("DatacenterName", DatacenterName);
    v("ComputeResourceId", ComputeResourceId);
    v("ComputeResourceName", ComputeResourceName);
    v("UserName", UserName);
  }
  void AppendLogText(std::string& out) const;
  void AppendLogJson(std::string& out) const;
  bool operator==(const CreateEventParams&) const = default;
};

// The values of one "Inventory" row (Iid and DeletionTime have no field).
struct CreateInventoryParams {
  std::string Name;
  std::string Vcenter;
  NullableString VmId;
  NullableString EventKey;
  NullableString EventId;
  NullableInt64 CreationTime;
  NullableString ResourcePool;
  NullableString VmType;
  NullableString Datacenter;
  NullableString Cluster;
  NullableString Folder;
  NullableFloat64 ProvisionedDisk;
  NullableInt64 InitialVcpus;
  NullableInt64 InitialRam;
  NullableInt64 SrmPlaceholder;

  // Calls v(name, value) for each field, in order.
  template <typename Visitor>
  void VisitFields(Visitor&& v) const {
    v("Name", Name);
    v("Vcenter", Vcenter);
    v("VmId", VmId);
    v("EventKey", EventKey);
    v("EventId", EventId);
    v("CreationTime", CreationTime);
    v("ResourcePool", ResourcePool);
    v("VmType", VmType);
    v("Datacenter", Datacenter);
    v("Cluster", Cluster);
    v("Folder", Folder);
    v("ProvisionedDisk", ProvisionedDisk);
    v("InitialVcpus", InitialVcpus);
    v("InitialRam", InitialRam);
    v("SrmPlaceholder", SrmPlaceholder);
  }
  void AppendLogText(std::string& out) const;
  void AppendLogJson(std::string& out) const;
  bool operator==(const CreateInventoryParams&) const = default;
};

// One row of "Inventory", fields in column order. The Current* fields are the machine's values
// now: the column where a later step wrote one, else the initial value of the row (Name,
// InitialVcpus, ...), so a row nothing has happened to reads the same as it was stored.
struct Inventory {
  std::int64_t Iid = 0;
  std::string Name;
  std::string Vcenter;
  NullableString VmId;
  NullableString EventKey;
  NullableString EventId;
  NullableInt64 CreationTime;
  NullableInt64 DeletionTime;
  NullableString ResourcePool;
  NullableString VmType;
  NullableString Datacenter;
  NullableString Cluster;
  NullableString Folder;
  NullableFloat64 ProvisionedDisk;
  NullableInt64 InitialVcpus;
  NullableInt64 InitialRam;
  NullableInt64 SrmPlaceholder;
  std::string CurrentName;
  NullableInt64 CurrentVcpus;
  NullableInt64 CurrentRam;
  NullableFloat64 CurrentProvisionedDisk;
  NullableString CurrentResourcePool;
  NullableString CurrentCluster;
  NullableString CurrentFolder;

  // Calls v(name, value) for each field, in order.
  template <typename Visitor>
  void VisitFields(Visitor&& v) const {
    v("Iid", Iid);
    v("Name", Name);
    v("Vcenter", Vcenter);
    v("VmId", VmId);
    v("EventKey", EventKey);
    v("EventId", EventId);
    v("CreationTime", CreationTime);
    v("DeletionTime", DeletionTime);
    v("ResourcePool", ResourcePool);
    v("VmType", VmType);
    v("Datacenter", Datacenter);
    v("Cluster", Cluster);
    v("Folder", Folder);
    v("ProvisionedDisk", ProvisionedDisk);
    v("InitialVcpus", InitialVcpus);
    v("InitialRam", InitialRam);
    v("SrmPlaceholder", SrmPlaceholder);
    v("CurrentName", CurrentName);
    v("CurrentVcpus", CurrentVcpus);
    v("CurrentRam", CurrentRam);
    v("CurrentProvisionedDisk", CurrentProvisionedDisk);
    v("CurrentResourcePool", CurrentResourcePool);
    v("CurrentCluster", CurrentCluster);
    v("CurrentFolder", CurrentFolder);
  }
  bool operator==(const Inventory&) const = default;
};

// The values a step sets as the machine's current ones.
struct InventoryCurrent {
  std::string Name;
  NullableInt64 Vcpus;
  NullableInt64 Ram;
  NullableFloat64 ProvisionedDisk;
  NullableString ResourcePool;
  NullableString Cluster;
  NullableString Folder;
  bool operator==(const InventoryCurrent&) const = default;
};

// One row of "Updates", fields in column order: one step of a machine's life after its creation.
struct Updates {
  std::int64_t Uid = 0;
  NullableInt64 InventoryId;
  NullableInt64 UpdateTime;
  std::string UpdateType;  // "reconfigure", "relocate", "rename" or "remove"
  NullableInt64 NewVcpus;
  NullableInt64 NewRam;
  NullableString NewResourcePool;
  NullableString EventKey;
  NullableString EventId;
  NullableString NewName;
  NullableFloat64 NewProvisionedDisk;
  NullableString NewCluster;
  NullableString NewFolder;

  // Calls v(name, value) for each field, in order.
  template <typename Visitor>
  void VisitFields(Visitor&& v) const {
    v("Uid", Uid);
    v("InventoryId", InventoryId);
    v("UpdateTime", UpdateTime);
    v("UpdateType", UpdateType);
    v("NewVcpus", NewVcpus);
    v("NewRam", NewRam);
    v("NewResourcePool", NewResourcePool);
    v("EventKey", EventKey);
    v("EventId", EventId);
    v("NewName", NewName);
    v("NewProvisionedDisk", NewProvisionedDisk);
    v("NewCluster", NewCluster);
    v("NewFolder", NewFolder);
  }
  bool operator==(const Updates&) const = default;
};

// The values of a new "Updates" row; the table assigns Uid.
struct CreateUpdateParams {
  NullableInt64 InventoryId;
  NullableInt64 UpdateTime;
  std::string UpdateType;
  NullableInt64 NewVcpus;
  NullableInt64 NewRam;
  NullableString NewResourcePool;
  NullableString EventKey;
  NullableString EventId;
  NullableString NewName;
  NullableFloat64 NewProvisionedDisk;
  NullableString NewCluster;
  NullableString NewFolder;
  bool operator==(const CreateUpdateParams&) const = default;
};

// The plain form: fields' values in braces, separated by single blanks, texts unquoted.
std::string FormatPlain(const Events& record);
std::string FormatPlain(const CreateEventParams& record);
std::string FormatPlain(const CreateInventoryParams& record);

}  // namespace vmledger::db::queries
