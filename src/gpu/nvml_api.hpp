// Our own declarations of the NVML entry points and records the backend uses, with the
// library handle that resolves them at run time. Internal to the gpu area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarn::gpu::nvml {

using Return = int;
inline constexpr Return kSuccess = 0;
// NVML returns this when a caller's buffer or array is too small. Queries with an in/out count
// also store the needed size there, so the caller can enlarge its array and ask again.
inline constexpr Return kInsufficientSize = 7;

// Declared but not defined here: Device and EventSet are opaque handles that NVML hands out.
// Separate tags make them distinct pointer types, so passing one for the other fails to compile.
struct DeviceTag;
struct EventSetTag;
using Device = DeviceTag*;
using EventSet = EventSetTag*;

// Versioned memory record: version = record size | (2 << 24).
struct MemoryV2 {
  // An input: the caller sets it to kMemoryV2Version before the call, because NVML uses it to
  // recognise the record layout and rejects a version it does not know.
  unsigned version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// The record is 40 bytes (0x28), so the value is 0x02000028.
inline constexpr unsigned kMemoryV2Version = sizeof(MemoryV2) | (2u << 24);
// Four bytes of version, four of padding and four 8-byte counters make 40. A changed field would
// alter both the layout and the version number, so the build stops here instead.
static_assert(sizeof(MemoryV2) == 40);

// NVML writes straight into this record, so field order, widths and array sizes must match its
// own; the same holds for the other records below. Here that is 16 bytes, five 4-byte numbers and
// 32 bytes, 68 in all. Both bus ids are NUL-terminated text; the legacy one has room only for the
// shorter form of the PCI domain.
struct PciInfo {
  char bus_id_legacy[16];
  unsigned domain;
  unsigned bus;
  unsigned device;
  unsigned pci_device_id;
  unsigned pci_subsystem_id;
  char bus_id[32];
};

// Both are percentages of time over the last sample period. The memory figure tells how long
// memory was being read or written, not how much of it is in use.
struct Utilization {
  unsigned gpu;
  unsigned memory;
};

// One element of the array that the process query fills. Padding after pid aligns the 8-byte
// field, making each element 24 bytes, and a wrong size would misplace every element after the
// first.
struct ProcessInfo {
  unsigned pid;
  // In bytes. NVML reports all ones when the amount is not available, so test for that before
  // adding values up.
  unsigned long long used_gpu_memory;
  // Both instance ids are 0xFFFFFFFF when the process does not run on a MIG device.
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};

// The members share the same storage, so read only the one that value_type in the enclosing
// FieldValue selects. Reading d when ui was written would yield a meaningless number.
union FieldValueUnion {
  double d;
  unsigned ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};

// Both input and output: the caller fills in field_id, and scope_id where the field needs one, and
// NVML writes the rest. Several records can go into one call as an array.
struct FieldValue {
  unsigned field_id;
  unsigned scope_id;
  long long timestamp;
  long long latency_usec;
  int value_type;  // 0 double, 1 unsigned int, 2 unsigned long, 3 unsigned long long, 4 signed
  // The status of this field alone. The call as a whole can succeed while a single field is
  // unsupported, so check this before reading value_type or value.
  Return nvml_return;
  FieldValueUnion value;
};

// Filled by the event wait. For a critical Xid event, event_data carries the Xid number; the
// device tells which of the registered GPUs raised it.
struct EventData {
  Device device;
  unsigned long long event_type;
  unsigned long long event_data;
  unsigned gpu_instance_id;
  unsigned compute_instance_id;
};

// The selectors below are plain ints standing in for NVML's C enums, so the compiler cannot tell a
// clock type from a temperature sensor or an ECC kind. Each must go to the parameter it belongs
// to.
inline constexpr int kClockGraphics = 0;
inline constexpr int kClockSm = 1;
inline constexpr int kClockMemory = 2;
inline constexpr int kTemperatureGpu = 0;
inline constexpr int kEccCorrected = 0;
inline constexpr int kEccUncorrected = 1;
// Same value as kEccUncorrected but for another parameter: the total ECC query takes the error
// type first, then the counter type. Swapping corrected (0) and aggregate (1) would compile, yet
// ask for uncorrected errors since the last driver load.
inline constexpr int kEccAggregate = 1;
// Causes for the retired-pages queries, which report one cause per call; a full count needs a call
// for each.
inline constexpr int kRetiredMultipleSingleBit = 0;
inline constexpr int kRetiredDoubleBit = 1;
// A field id for nvmlDeviceGetFieldValues; the plain temperature query is given a sensor constant
// instead.
inline constexpr unsigned kFieldMemoryTemperature = 82;
// A single bit in a mask. Event types are combined with OR, and the supported-types query returns
// the same kind of mask, so test it with AND.
inline constexpr unsigned long long kEventXidCriticalError = 0x8;
// A count, so link indexes run from 0 to 17.
inline constexpr unsigned kNvLinkMaxLinks = 18;

// The text of an NVML return code; for code 7, needed adds ", needs to be at least {}".
std::string error_text(Return code, std::optional<unsigned long long> needed = std::nullopt);

// Signatures, by entry point.
using FnInit = Return();
using FnShutdown = Return();
using FnSystemGetDriverVersion = Return(char*, unsigned);
using FnDeviceGetCount = Return(unsigned*);
using FnDeviceGetHandleByIndex = Return(unsigned, Device*);
using FnDeviceGetHandleByUuid = Return(const char*, Device*);
using FnDeviceGetText = Return(Device, char*, unsigned);
using FnDeviceGetU32 = Return(Device, unsigned*);
using FnDeviceGetInt = Return(Device, int*);
using FnDeviceGetU64 = Return(Device, unsigned long long*);
using FnDeviceGetMemoryInfoV2 = Return(Device, MemoryV2*);
using FnDeviceGetPciInfo = Return(Device, PciInfo*);
using FnDeviceGetUtilization = Return(Device, Utilization*);
using FnDeviceGetTemperature = Return(Device, int, unsigned*);
using FnDeviceGetClock = Return(Device, int, unsigned*);
using FnDeviceGetComputeCapability = Return(Device, int*, int*);
using FnDeviceGetLimitConstraints = Return(Device, unsigned*, unsigned*);
using FnDeviceGetParent = Return(Device, Device*);
using FnDeviceGetNvLinkState = Return(Device, unsigned, int*);
using FnDeviceGetNvLinkRemotePci = Return(Device, unsigned, PciInfo*);
using FnDeviceGetFanSpeed = Return(Device, unsigned, unsigned*);
using FnDeviceGetTotalEcc = Return(Device, int, int, unsigned long long*);
using FnDeviceGetRetiredPages = Return(Device, int, unsigned*, unsigned long long*);
using FnDeviceGetRetiredPagesV2 = Return(Device, int, unsigned*, unsigned long long*,
                                         unsigned long long*);
using FnDeviceGetProcesses = Return(Device, unsigned*, ProcessInfo*);
using FnDeviceGetFieldValues = Return(Device, int, FieldValue*);
using FnDeviceSetInt = Return(Device, int);
using FnDeviceSetLockedClocks = Return(Device, unsigned, unsigned);
using FnDeviceReset = Return(Device);
using FnDeviceSetU32 = Return(Device, unsigned);
using FnEventSetCreate = Return(EventSet*);
using FnEventSetFree = Return(EventSet);
using FnDeviceRegisterEvents = Return(Device, unsigned long long, EventSet);
using FnEventSetWait = Return(EventSet, EventData*, unsigned);

// X(entry point, signature)
#define TARN_NVML_ENTRY_POINTS(X)                                              \
  X(nvmlInit_v2, FnInit)                                                       \
  X(nvmlShutdown, FnShutdown)                                                  \
  X(nvmlSystemGetDriverVersion, FnSystemGetDriverVersion)                      \
  X(nvmlDeviceGetCount_v2, FnDeviceGetCount)                                   \
  X(nvmlDeviceGetHandleByIndex_v2, FnDeviceGetHandleByIndex)                   \
  X(nvmlDeviceGetHandleByUUID, FnDeviceGetHandleByUuid)                        \
  X(nvmlDeviceGetName, FnDeviceGetText)                                        \
  X(nvmlDeviceGetUUID, FnDeviceGetText)                                        \
  X(nvmlDeviceGetSerial, FnDeviceGetText)                                      \
  X(nvmlDeviceGetMemoryInfo_v2, FnDeviceGetMemoryInfoV2)                       \
  X(nvmlDeviceGetPciInfo_v3, FnDeviceGetPciInfo)                               \
  X(nvmlDeviceGetUtilizationRates, FnDeviceGetUtilization)                     \
  X(nvmlDeviceGetTemperature, FnDeviceGetTemperature)                          \
  X(nvmlDeviceGetPowerUsage, FnDeviceGetU32)                                   \
  X(nvmlDeviceGetEnforcedPowerLimit, FnDeviceGetU32)                           \
  X(nvmlDeviceGetPowerManagementLimit, FnDeviceGetU32)                         \
  X(nvmlDeviceGetPowerManagementLimitConstraints, FnDeviceGetLimitConstraints) \
  X(nvmlDeviceGetClockInfo, FnDeviceGetClock)                                  \
  X(nvmlDeviceGetMaxClockInfo, FnDeviceGetClock)                               \
  X(nvmlDeviceGetApplicationsClock, FnDeviceGetClock)                          \
  X(nvmlDeviceGetCudaComputeCapability, FnDeviceGetComputeCapability)          \
  X(nvmlDeviceIsMigDeviceHandle, FnDeviceGetU32)                               \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle, FnDeviceGetParent)           \
  X(nvmlDeviceGetNvLinkState, FnDeviceGetNvLinkState)                          \
  X(nvmlDeviceGetNvLinkRemotePciInfo_v2, FnDeviceGetNvLinkRemotePci)           \
  X(nvmlDeviceGetCurrentClocksThrottleReasons, FnDeviceGetU64)                 \
  X(nvmlDeviceGetTotalEccErrors, FnDeviceGetTotalEcc)                          \
  X(nvmlDeviceGetRetiredPages_v2, FnDeviceGetRetiredPagesV2)                   \
  X(nvmlDeviceGetRetiredPages, FnDeviceGetRetiredPages)                        \
  X(nvmlDeviceGetRetiredPagesPendingStatus, FnDeviceGetInt)                    \
  X(nvmlDeviceGetPcieReplayCounter, FnDeviceGetU32)                            \
  X(nvmlDeviceGetComputeRunningProcesses_v3, FnDeviceGetProcesses)             \
  X(nvmlDeviceGetFieldValues, FnDeviceGetFieldValues)                          \
  X(nvmlDeviceGetCurrPcieLinkGeneration, FnDeviceGetU32)                       \
  X(nvmlDeviceGetMaxPcieLinkGeneration, FnDeviceGetU32)                        \
  X(nvmlDeviceGetCurrPcieLinkWidth, FnDeviceGetU32)                            \
  X(nvmlDeviceGetMaxPcieLinkWidth, FnDeviceGetU32)                             \
  X(nvmlDeviceGetFanSpeed_v2, FnDeviceGetFanSpeed)                             \
  X(nvmlDeviceSetPersistenceMode, FnDeviceSetInt)                              \
  X(nvmlDeviceSetGpuLockedClocks, FnDeviceSetLockedClocks)                     \
  X(nvmlDeviceResetGpuLockedClocks, FnDeviceReset)                             \
  X(nvmlDeviceSetPowerManagementLimit, FnDeviceSetU32)                         \
  X(nvmlEventSetCreate, FnEventSetCreate)                                      \
  X(nvmlEventSetFree, FnEventSetFree)                                          \
  X(nvmlDeviceGetSupportedEventTypes, FnDeviceGetU64)                          \
  X(nvmlDeviceRegisterEvents, FnDeviceRegisterEvents)                          \
  X(nvmlEventSetWait_v2, FnEventSetWait)

// One resolved entry point, or why it could not be resolved.
template <class Fn>
struct Entry {
  // An installed driver may lack some entry points, so test the entry before calling through this
  // pointer.
  Fn* fn = nullptr;
  std::string error;  // the loader's message when fn is null
  // Explicit, so an entry works in a condition but does not silently turn into a number or take
  // part in arithmetic.
  explicit operator bool() const { return fn != nullptr; }
  // "function symbol failed to load: {}"
  std::string missing_text() const;
};

// An opened library with every entry point looked up once. Closing is explicit (the
// backend keeps its library for the life of the process).
class Library {
 public:
  // dlopen of the name; the loader's message on failure.
  static std::optional<Library> open(const std::string& name, std::string& error);
  // Moving lets open return the library inside an optional. With assignment and copying deleted,
  // an existing object cannot be given another library, nor can two objects be made to share one
  // handle by copying.
  Library(Library&& other) noexcept;
  Library& operator=(Library&&) = delete;
  Library(const Library&) = delete;
  ~Library();
  // Shuts nothing down; only dlcloses (used when initialisation failed).
  void close();

// Each row of the list becomes a member named after its symbol, so the first expands to
// Entry<FnInit> nvmlInit_v2. A new row therefore adds a member here, and its signature must match
// the C function, since nothing checks it when the symbol is looked up.
#define TARN_NVML_MEMBER(name, sig) Entry<sig> name;
  TARN_NVML_ENTRY_POINTS(TARN_NVML_MEMBER)
#undef TARN_NVML_MEMBER

 private:
  // Private, so code outside the class obtains a library through open and not from a raw handle.
  explicit Library(void* handle);
  void* handle_ = nullptr;
};

// Defined in the header because Entry is a template, and each signature used needs the body
// visible. The result is useful only when fn is null, as error holds the loader's message in that
// case.
template <class Fn>
std::string Entry<Fn>::missing_text() const {
  return "function symbol failed to load: " + error;
}

}  // namespace tarn::gpu::nvml
