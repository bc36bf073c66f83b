/* A stand-in for the NVIDIA management library: it serves a machine described by a JSON
 * file named by TARN_FAKE_NVML_CONFIG (see README.md). Written from scratch for the tests;
 * only the entry points and record layouts the worker uses are provided.
 *
 * The configuration is re-read whenever the file's modification time or size changes, so
 * a test can change the machine under a running worker by rewriting the file. Writes
 * (power limit, locked clocks, persistence mode) live beside the configuration and
 * survive reloads. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "mini_json.h"

/* Keeps an entry point in the dynamic symbol table even when the library is built with hidden
   visibility. */
#define EXPORT __attribute__((visibility("default")))
/* Size of the per-GPU tables. gpu_count cuts a longer configured list to this number, which keeps
   index lookups in bounds. */
#define MAX_GPUS 64
/* Event sets come from a fixed table, so a seventeenth set in use at the same time is refused with
   R_UNKNOWN. */
#define MAX_EVENT_SETS 16

/* The numbers are those of NVML's own return codes and reach the caller as plain ints, so they
   must not be renumbered. */
enum {
  R_SUCCESS = 0,
  R_UNINITIALIZED = 1,
  R_INVALID_ARGUMENT = 2,
  R_NOT_SUPPORTED = 3,
  R_NOT_FOUND = 6,
  R_INSUFFICIENT_SIZE = 7,
  R_TIMEOUT = 10,
  R_ARGUMENT_VERSION_MISMATCH = 25,
  R_UNKNOWN = 999,
};

/* A device handle is a pointer into g_devices. It carries only a position, so a handle describes
   whatever the current configuration lists at that index. */
struct fake_device {
  int index;
};

/* The records from here to event_data lie in memory the caller owns, so their field order, widths
   and padding are a binary interface. */
struct memory_v1 {
  unsigned long long total, free, used;
};

struct memory_v2 {
  unsigned version;
  unsigned long long total, reserved, free, used;
};

struct pci_info {
  char bus_id_legacy[16];
  unsigned domain, bus, device, pci_device_id, pci_subsystem_id;
  char bus_id[32];
};

struct utilization {
  unsigned gpu, memory;
};

struct process_info {
  unsigned pid;
  unsigned long long used_gpu_memory;
  unsigned gpu_instance_id, compute_instance_id;
};

/* value_type in the enclosing record tells which member is valid. */
union field_value_union {
  double d;
  unsigned ui;
  unsigned long ul;
  unsigned long long ull;
  long long sll;
};

struct field_value {
  unsigned field_id, scope_id;
  long long timestamp, latency_usec;
  int value_type;
  int nvml_return;
  union field_value_union value;
};

struct event_data {
  struct fake_device* device;
  unsigned long long event_type, event_data;
  unsigned gpu_instance_id, compute_instance_id;
};

/* One consumer's progress through the events. registered holds a mask of event types per GPU
   index, next_scripted is a position in the configured list, and file_offset is the byte after the
   last line taken from the events file. Both positions belong to the set, so one set taking an
   event does not hide it from another. */
struct event_set {
  int used;
  unsigned long long registered[MAX_GPUS];
  long long created_ms;
  size_t next_scripted;
  long file_offset;
};

/* Values set through the API, by GPU index. power_set and clocks_locked tell a value that was set
   from the zeros of static storage. */
struct write_state {
  int power_set;
  unsigned power_mw;
  int clocks_locked;
  unsigned lock_min, lock_max;
  int persistence;
};

/* Guards the statics below. Nodes and strings taken from g_config are valid only until the lock is
   released, because the next lock() may free that tree. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct mj_node* g_config;
/* Time and size of the file last parsed with success. They are not updated after a failed parse,
   which is what makes the next call try again. */
static struct timespec g_config_mtime;
/* Starts at a size that no file has, so the empty machine used before the first good load does not
   pass for an up-to-date one. */
static off_t g_config_size = -1;
/* Counts successful initialisations, so each needs its own shutdown before calls are refused
   again. */
static int g_init_count;
static struct fake_device g_devices[MAX_GPUS];
static struct write_state g_writes[MAX_GPUS];
static struct event_set g_sets[MAX_EVENT_SETS];

/* Uses the monotonic clock, so a change of the wall clock does not disturb event delays or wait
   deadlines. */
static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Re-reads the configuration when its file changed. Called with g_lock held. */
static void refresh_config(void) {
  const char* path = getenv("TARN_FAKE_NVML_CONFIG");
  struct stat st;
  /* When the file is missing, a machine that was already loaded stays in place; only the first
     call falls back to an empty object. */
  if (!path || stat(path, &st) != 0) {
    if (!g_config) g_config = mj_parse("{}", 2);
    return;
  }
  /* Nanoseconds are compared too, so a rewrite of equal length within the same second is still
     noticed where the file system records them. */
  if (g_config && st.st_size == g_config_size && st.st_mtim.tv_sec == g_config_mtime.tv_sec &&
      st.st_mtim.tv_nsec == g_config_mtime.tv_nsec)
    return;
  FILE* f = fopen(path, "rb");
  if (!f) return;
  /* The extra byte keeps the request above zero for an empty file, since malloc(0) may return
     NULL. */
  char* text = malloc((size_t)st.st_size + 1);
  /* The parser gets the count really read, which is below st_size if the file shrank after stat. */
  size_t n = text ? fread(text, 1, (size_t)st.st_size, f) : 0;
  fclose(f);
  if (!text) return;
  struct mj_node* parsed = mj_parse(text, n);
  free(text);
  if (!parsed) {
    /* A half-written file: keep the previous machine and try again on the next call. */
    if (!g_config) {
      fprintf(stderr, "fake NVML: cannot parse %s\n", path);
      g_config = mj_parse("{}", 2);
    }
    return;
  }
  /* The old tree goes only after the new one has parsed. Pointers that were taken from it before
     this point are dead. */
  mj_free(g_config);
  g_config = parsed;
  g_config_mtime = st.st_mtim;
  g_config_size = st.st_size;
}

/* The configuration is reloaded only here, so a call works on one and the same machine until it
   unlocks. */
static void lock(void) {
  pthread_mutex_lock(&g_lock);
  refresh_config();
}

static void unlock(void) {
  pthread_mutex_unlock(&g_lock);
}

/* Appends one line to the file that the configuration names under key. If the member is absent or
   the file cannot be opened, the line is dropped and the API call goes on. The file is closed
   after each line, so a test can read the line while the call is still running. Needs g_lock,
   because path points into g_config. */
static void append_line(const char* key, const char* fmt, ...) {
  const char* path = mj_str(g_config, key, NULL);
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

static const struct mj_node* gpu_list(void) {
  return mj_get(g_config, "gpus");
}
/* A list of 70 GPUs counts as 64. */
static unsigned gpu_count(void) {
  size_t n = mj_len(gpu_list());
  return n > MAX_GPUS ? MAX_GPUS : (unsigned)n;
}

/* Turns a handle into its current configuration node, or NULL. The pointer range is checked before
   index is read. The index check catches a handle whose GPU left the list in a reload: after three
   GPUs are cut to two, the handle for index 2 is invalid. */
static const struct mj_node* gpu_config(const struct fake_device* d) {
  if (!d || d < g_devices || d >= g_devices + MAX_GPUS) return NULL;
  if ((unsigned)d->index >= gpu_count()) return NULL;
  return mj_at(gpu_list(), (size_t)d->index);
}

/* A configured failure: "fail": {"<entry point>": code} on the GPU or at the top level. */
static int configured_failure(const struct mj_node* gpu, const char* entry) {
  const struct mj_node* f = mj_get(mj_get(gpu, "fail"), entry);
  /* The GPU's own entry is preferred, so in calls that go through enter_device a code of 0 on one
     GPU exempts it from a failure configured at the top level. */
  if (!f) f = mj_get(mj_get(g_config, "fail"), entry);
  return f && f->type == MJ_NUMBER ? (int)f->i64 : R_SUCCESS;
}

/* A configured hang: "hang": {"<entry point>": "<file>"} holds every call of that entry point
 * while the file exists, as a driver that stopped answering does. The wait lets the lock go,
 * so other entry points still answer. Called with g_lock held; returns with it held. */
static void hang_while_configured(const char* entry) {
  for (;;) {
    /* Looked up again on each pass, because lock() may have reloaded the configuration and freed
       the string. Removing the "hang" entry therefore ends the wait just as deleting the file
       does. */
    const char* held = mj_str(mj_get(g_config, "hang"), entry, NULL);
    if (!held || access(held, F_OK) != 0) return;
    unlock();
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
    lock();
  }
}

/* Opens a device call: lock, call log, configured hang, handle check, configured failure. On
 * a non-zero return the lock is already released. */
static int enter_device(const char* entry, struct fake_device* d, const struct mj_node** gpu) {
  lock();
  /* Logged before the hang and the checks, so the call log also shows calls that are stuck or
     refused. A null handle is logged as -1. */
  append_line("callLog", "%s %d", entry, d ? d->index : -1);
  hang_while_configured(entry);
  /* This check and the GPU lookup come after the hang, since a shutdown or a reload may have
     happened while the lock was free. */
  if (g_init_count <= 0) {
    unlock();
    return R_UNINITIALIZED;
  }
  *gpu = gpu_config(d);
  if (!*gpu) {
    unlock();
    return R_INVALID_ARGUMENT;
  }
  /* On R_SUCCESS the lock stays held so that the caller can use *gpu, and the caller must finish
     through leave(). */
  int rc = configured_failure(*gpu, entry);
  if (rc != R_SUCCESS) unlock();
  return rc;
}

/* The counterpart of enter_device for calls without a handle, so only top-level failures apply.
   The lock rule is the same: held after R_SUCCESS, already released after any other result, which
   callers therefore return directly and not through leave(). */
static int enter_system(const char* entry) {
  lock();
  append_line("callLog", "%s", entry);
  hang_while_configured(entry);
  if (g_init_count <= 0) {
    unlock();
    return R_UNINITIALIZED;
  }
  int rc = configured_failure(NULL, entry);
  if (rc != R_SUCCESS) unlock();
  return rc;
}

/* Declares gpu in the function that uses it and returns from that function when the call is
   refused, with the lock already released. Each return after it has to go through leave(), or the
   next call blocks for good. The cast to void keeps functions that do not read gpu free of an
   unused-variable warning. */
#define ENTER(entry, dev)                            \
  const struct mj_node* gpu = NULL;                  \
  {                                                  \
    int enter_rc = enter_device(entry, (dev), &gpu); \
    if (enter_rc != R_SUCCESS) return enter_rc;      \
  }                                                  \
  (void)gpu;

/* The argument is evaluated before the unlock, so return leave(read_u32(...)) still reads the tree
   under the lock. */
static int leave(int rc) {
  unlock();
  return rc;
}

/* need includes the terminator, so a text of 5 characters wants a length of 6. A buffer that is
   too short is left untouched, not filled with a truncated text. */
static int copy_text(char* out, unsigned length, const char* text) {
  if (!out) return R_INVALID_ARGUMENT;
  size_t need = strlen(text) + 1;
  if (need > length) return R_INSUFFICIENT_SIZE;
  memcpy(out, text, need);
  return R_SUCCESS;
}

/* A member that must be present for the query to succeed; absent means "not supported". */
static int read_u32(const struct mj_node* obj, const char* key, unsigned* out) {
  const struct mj_node* n = mj_get(obj, key);
  /* Checked before the member, so a null output pointer gives R_INVALID_ARGUMENT even where the
     member is absent. */
  if (!out) return R_INVALID_ARGUMENT;
  if (!n || n->type != MJ_NUMBER) return R_NOT_SUPPORTED;
  *out = (unsigned)n->u64;
  return R_SUCCESS;
}

/* Follows the rules of read_u32 but keeps all 64 bits, as masks and error counters need. */
static int read_u64(const struct mj_node* obj, const char* key, unsigned long long* out) {
  const struct mj_node* n = mj_get(obj, key);
  if (!out) return R_INVALID_ARGUMENT;
  if (!n || n->type != MJ_NUMBER) return R_NOT_SUPPORTED;
  *out = n->u64;
  return R_SUCCESS;
}

/* Indexed by the caller's clock type, so the order matters: type 2 is "memory". */
static const char* kClockNames[] = {"graphics", "sm", "memory", "video"};

/* group names an object on the GPU and type a member in it: "maxClocks" with type 1 reads
   maxClocks.sm. The range check has to precede the array access. */
static int read_clock(const struct mj_node* gpu, const char* group, int type, unsigned* out) {
  if (type < 0 || type > 3) return R_INVALID_ARGUMENT;
  return read_u32(mj_get(gpu, group), kClockNames[type], out);
}

/* ---- initialisation and system ---- */

EXPORT int nvmlInit_v2(void) {
  /* Takes the lock directly, because enter_system would refuse a library that is not initialised
     yet. The "fail" and "hang" settings are therefore not consulted here; "initResult" is what
     makes this call fail. */
  lock();
  append_line("callLog", "nvmlInit_v2");
  int rc = (int)mj_i64(g_config, "initResult", 0);
  if (rc == R_SUCCESS) {
    /* The indices are the same on every initialisation, so handles from an earlier one keep their
       meaning. */
    for (int i = 0; i < MAX_GPUS; i++) g_devices[i].index = i;
    g_init_count++;
  }
  return leave(rc);
}

/* Appears in the call log as nvmlInit_v2. */
EXPORT int nvmlInit(void) {
  return nvmlInit_v2();
}

/* Undoes one initialisation. The configuration, the written values and the event sets stay as they
   are for the next one. */
EXPORT int nvmlShutdown(void) {
  lock();
  append_line("callLog", "nvmlShutdown");
  if (g_init_count <= 0) return leave(R_UNINITIALIZED);
  g_init_count--;
  return leave(R_SUCCESS);
}

/* Returns literals and touches no shared state, so it works without the lock and also after a
   failed initialisation. Codes without a case, which a test may configure, read as "Unknown
   Error". */
EXPORT const char* nvmlErrorString(int result) {
  switch (result) {
    case R_SUCCESS:
      return "Success";
    case R_UNINITIALIZED:
      return "Uninitialized";
    case R_INVALID_ARGUMENT:
      return "Invalid Argument";
    case R_NOT_SUPPORTED:
      return "Not Supported";
    case R_INSUFFICIENT_SIZE:
      return "Insufficient Size";
    case R_TIMEOUT:
      return "Timeout";
    default:
      return "Unknown Error";
  }
}

EXPORT int nvmlSystemGetDriverVersion(char* version, unsigned length) {
  int rc = enter_system("nvmlSystemGetDriverVersion");
  if (rc) return rc;
  const char* v = mj_str(g_config, "driverVersion", NULL);
  if (!v) return leave(R_NOT_SUPPORTED);
  /* v points into the configuration tree, so the copy has to be made before leave() unlocks. */
  return leave(copy_text(version, length, v));
}

EXPORT int nvmlDeviceGetCount_v2(unsigned* count) {
  int rc = enter_system("nvmlDeviceGetCount_v2");
  if (rc) return rc;
  if (!count) return leave(R_INVALID_ARGUMENT);
  *count = gpu_count();
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned index, struct fake_device** device) {
  int rc = enter_system("nvmlDeviceGetHandleByIndex_v2");
  if (rc) return rc;
  if (!device || index >= gpu_count()) return leave(R_INVALID_ARGUMENT);
  /* enter_system could look only at top-level failures. This second check adds the one configured
     on the GPU itself, so a single card can refuse its handle while the others open. */
  rc = configured_failure(mj_at(gpu_list(), index), "nvmlDeviceGetHandleByIndex_v2");
  if (rc) return leave(rc);
  *device = &g_devices[index];
  return leave(R_SUCCESS);
}

/* Compares the text exactly, case included, and takes the first match in list order. A GPU without
   a "uuid" is passed over. */
EXPORT int nvmlDeviceGetHandleByUUID(const char* uuid, struct fake_device** device) {
  int rc = enter_system("nvmlDeviceGetHandleByUUID");
  if (rc) return rc;
  if (!uuid || !device) return leave(R_INVALID_ARGUMENT);
  for (unsigned i = 0; i < gpu_count(); i++) {
    const char* u = mj_str(mj_at(gpu_list(), i), "uuid", NULL);
    if (u && strcmp(u, uuid) == 0) {
      *device = &g_devices[i];
      return leave(R_SUCCESS);
    }
  }
  return leave(R_NOT_FOUND);
}

EXPORT int nvmlDeviceGetIndex(struct fake_device* device, unsigned* index) {
  ENTER("nvmlDeviceGetIndex", device);
  if (!index) return leave(R_INVALID_ARGUMENT);
  *index = (unsigned)device->index;
  /* Reached only for a handle that ENTER has accepted, so device can be read here without another
     null check. */
  return leave(R_SUCCESS);
}

/* ---- identity ---- */

EXPORT int nvmlDeviceGetName(struct fake_device* device, char* name, unsigned length) {
  ENTER("nvmlDeviceGetName", device);
  const char* n = mj_str(gpu, "name", NULL);
  if (!n) return leave(R_NOT_SUPPORTED);
  return leave(copy_text(name, length, n));
}

EXPORT int nvmlDeviceGetUUID(struct fake_device* device, char* uuid, unsigned length) {
  ENTER("nvmlDeviceGetUUID", device);
  const char* u = mj_str(gpu, "uuid", NULL);
  if (!u) return leave(R_NOT_SUPPORTED);
  return leave(copy_text(uuid, length, u));
}

EXPORT int nvmlDeviceGetSerial(struct fake_device* device, char* serial, unsigned length) {
  ENTER("nvmlDeviceGetSerial", device);
  const char* s = mj_str(gpu, "serial", NULL);
  if (!s) return leave(R_NOT_SUPPORTED);
  return leave(copy_text(serial, length, s));
}

/* Fills a record from a bus id text. The legacy form drops the first four characters, turning an
   eight-digit domain into four digits: 00000000:3B:00.0 becomes 0000:3B:00.0, which fits its 16
   bytes. The record is zeroed first, so fields that are not set here read as 0. */
static void fill_pci(struct pci_info* pci, const char* bus_id) {
  memset(pci, 0, sizeof *pci);
  snprintf(pci->bus_id, sizeof pci->bus_id, "%s", bus_id);
  snprintf(pci->bus_id_legacy, sizeof pci->bus_id_legacy, "%s",
           strlen(bus_id) > 4 ? bus_id + 4 : bus_id);
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  /* The numbers are stored only if all four hexadecimal parts parse: 00000000:3B:00.0 gives bus 59
     and device 0. The last part is read to check the form and then dropped. */
  if (sscanf(bus_id, "%x:%x:%x.%x", &domain, &bus, &dev, &fn) == 4) {
    pci->domain = domain;
    pci->bus = bus;
    pci->device = dev;
  }
}

EXPORT int nvmlDeviceGetPciInfo_v3(struct fake_device* device, struct pci_info* pci) {
  ENTER("nvmlDeviceGetPciInfo_v3", device);
  const char* b = mj_str(gpu, "pciBusId", NULL);
  if (!pci) return leave(R_INVALID_ARGUMENT);
  if (!b) return leave(R_NOT_SUPPORTED);
  fill_pci(pci, b);
  /* The ids are set after fill_pci, whose memset would wipe them. */
  pci->pci_device_id = (unsigned)mj_u64(gpu, "pciDeviceId", 0x20B210DE);
  pci->pci_subsystem_id = (unsigned)mj_u64(gpu, "pciSubSystemId", 0);
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetCudaComputeCapability(struct fake_device* device, int* major, int* minor) {
  ENTER("nvmlDeviceGetCudaComputeCapability", device);
  const struct mj_node* cc = mj_get(gpu, "computeCapability");
  if (!major || !minor) return leave(R_INVALID_ARGUMENT);
  /* Exactly two elements are required, so both can be read below: [8, 6] gives major 8 and minor
     6. */
  if (mj_len(cc) != 2) return leave(R_NOT_SUPPORTED);
  *major = (int)mj_at(cc, 0)->i64;
  *minor = (int)mj_at(cc, 1)->i64;
  return leave(R_SUCCESS);
}

/* MIG: a configured GPU with "migParent": <index> is a MIG device of that GPU. */
EXPORT int nvmlDeviceIsMigDeviceHandle(struct fake_device* device, unsigned* is_mig) {
  ENTER("nvmlDeviceIsMigDeviceHandle", device);
  if (!is_mig) return leave(R_INVALID_ARGUMENT);
  *is_mig = mj_has(gpu, "migParent") ? 1 : 0;
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetDeviceHandleFromMigDeviceHandle(struct fake_device* mig,
                                                        struct fake_device** parent) {
  ENTER("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", mig);
  if (!parent) return leave(R_INVALID_ARGUMENT);
  if (!mj_has(gpu, "migParent")) return leave(R_INVALID_ARGUMENT);
  unsigned p = (unsigned)mj_u64(gpu, "migParent", 0);
  /* The parent is an index into the same "gpus" list, so it must be listed there too: with two
     GPUs, a "migParent" of 5 ends here. */
  if (p >= gpu_count()) return leave(R_NOT_FOUND);
  *parent = &g_devices[p];
  return leave(R_SUCCESS);
}

/* ---- memory ---- */

static int memory_values(const struct mj_node* gpu, unsigned long long* total,
                         unsigned long long* used, unsigned long long* reserved) {
  /* "memoryTotal" alone decides whether the GPU reports memory; the other two default to 0. */
  if (!mj_has(gpu, "memoryTotal")) return R_NOT_SUPPORTED;
  *total = mj_u64(gpu, "memoryTotal", 0);
  *used = mj_u64(gpu, "memoryUsed", 0);
  *reserved = mj_u64(gpu, "memoryReserved", 0);
  /* Keeps the callers' unsigned total - used from wrapping round: a total of 100 with 120 used is
     served as 100 used and 0 free. */
  if (*used > *total) *used = *total;
  return R_SUCCESS;
}

EXPORT int nvmlDeviceGetMemoryInfo(struct fake_device* device, struct memory_v1* memory) {
  ENTER("nvmlDeviceGetMemoryInfo", device);
  unsigned long long total, used, reserved;
  if (!memory) return leave(R_INVALID_ARGUMENT);
  int rc = memory_values(gpu, &total, &used, &reserved);
  if (rc) return leave(rc);
  memory->total = total;
  memory->used = used;
  memory->free = total - used;
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetMemoryInfo_v2(struct fake_device* device, struct memory_v2* memory) {
  ENTER("nvmlDeviceGetMemoryInfo_v2", device);
  unsigned long long total, used, reserved;
  if (!memory) return leave(R_INVALID_ARGUMENT);
  /* The caller fills in version before the call: the record size in the low bits and 2 in the top
     byte. Where unsigned long long is 8 bytes and aligned to 8, the size is 40 and the expected
     value 0x02000028. Any other value is refused before the record is written. */
  if (memory->version != (unsigned)(sizeof(struct memory_v2) | (2u << 24)))
    return leave(R_ARGUMENT_VERSION_MISMATCH);
  int rc = memory_values(gpu, &total, &used, &reserved);
  if (rc) return leave(rc);
  memory->total = total;
  memory->used = used;
  memory->reserved = reserved;
  memory->free = total - used;
  return leave(R_SUCCESS);
}

/* ---- sensors and clocks ---- */

EXPORT int nvmlDeviceGetUtilizationRates(struct fake_device* device, struct utilization* u) {
  ENTER("nvmlDeviceGetUtilizationRates", device);
  if (!u) return leave(R_INVALID_ARGUMENT);
  int rc = read_u32(gpu, "utilGpu", &u->gpu);
  /* If only "utilMemory" is missing, the GPU figure has already been written although the call
     fails, so the result code decides whether the record counts. */
  if (!rc) rc = read_u32(gpu, "utilMemory", &u->memory);
  return leave(rc);
}

EXPORT int nvmlDeviceGetTemperature(struct fake_device* device, int sensor, unsigned* temp) {
  ENTER("nvmlDeviceGetTemperature", device);
  if (sensor != 0) return leave(R_INVALID_ARGUMENT);
  return leave(read_u32(gpu, "temperature", temp));
}

EXPORT int nvmlDeviceGetFieldValues(struct fake_device* device, int count,
                                    struct field_value* values) {
  ENTER("nvmlDeviceGetFieldValues", device);
  if (!values || count < 0) return leave(R_INVALID_ARGUMENT);
  /* Each record carries its own result, which starts as not supported and changes only for a field
     that can be served. The call as a whole returns success even if no field was known, so callers
     must look at nvml_return in each record. */
  for (int i = 0; i < count; i++) {
    struct field_value* v = &values[i];
    v->timestamp = now_ms() * 1000;
    v->latency_usec = 0;
    v->nvml_return = R_NOT_SUPPORTED;
    memset(&v->value, 0, sizeof v->value);
    /* Field 82 is the memory temperature; "memoryTemperatureType" picks how it is typed
     * (0 double, 1 unsigned int, 2 unsigned long, 3 unsigned long long, 4 signed long long). */
    if (v->field_id == 82 && mj_has(gpu, "memoryTemperature")) {
      double t = mj_f64(gpu, "memoryTemperature", 0);
      v->value_type = (int)mj_i64(gpu, "memoryTemperatureType", 1);
      switch (v->value_type) {
        case 0:
          v->value.d = t;
          break;
        case 1:
          v->value.ui = (unsigned)t;
          break;
        case 2:
          v->value.ul = (unsigned long)t;
          break;
        case 3:
          v->value.ull = (unsigned long long)t;
          break;
        /* Takes type 4 and also any number outside the list. value_type still passes the
           configured number on, so a reader can be shown a type it does not know. */
        default:
          v->value.sll = (long long)t;
          break;
      }
      v->nvml_return = R_SUCCESS;
    }
  }
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetPowerUsage(struct fake_device* device, unsigned* mw) {
  ENTER("nvmlDeviceGetPowerUsage", device);
  return leave(read_u32(gpu, "powerUsage", mw));
}

EXPORT int nvmlDeviceGetPowerManagementLimit(struct fake_device* device, unsigned* mw) {
  ENTER("nvmlDeviceGetPowerManagementLimit", device);
  /* Once a limit has been set through the API it hides the configured "powerLimit". A null mw
     falls through to read_u32, which rejects it. */
  if (mw && g_writes[device->index].power_set) {
    *mw = g_writes[device->index].power_mw;
    return leave(R_SUCCESS);
  }
  return leave(read_u32(gpu, "powerLimit", mw));
}

/* The enforced limit follows the management limit unless "enforcedPowerLimit" pins it
 * (a card that does not take the value it was given). */
EXPORT int nvmlDeviceGetEnforcedPowerLimit(struct fake_device* device, unsigned* mw) {
  ENTER("nvmlDeviceGetEnforcedPowerLimit", device);
  /* Comes before the written value, so a pinned limit stays put while
     nvmlDeviceGetPowerManagementLimit reports the new setting. */
  if (mj_has(gpu, "enforcedPowerLimit")) return leave(read_u32(gpu, "enforcedPowerLimit", mw));
  if (mw && g_writes[device->index].power_set) {
    *mw = g_writes[device->index].power_mw;
    return leave(R_SUCCESS);
  }
  return leave(read_u32(gpu, "powerLimit", mw));
}

EXPORT int nvmlDeviceGetPowerManagementLimitConstraints(struct fake_device* device,
                                                        unsigned* min_mw, unsigned* max_mw) {
  ENTER("nvmlDeviceGetPowerManagementLimitConstraints", device);
  int rc = read_u32(gpu, "powerMinLimit", min_mw);
  if (!rc) rc = read_u32(gpu, "powerMaxLimit", max_mw);
  return leave(rc);
}

EXPORT int nvmlDeviceGetClockInfo(struct fake_device* device, int type, unsigned* mhz) {
  ENTER("nvmlDeviceGetClockInfo", device);
  return leave(read_clock(gpu, "clocks", type, mhz));
}

EXPORT int nvmlDeviceGetMaxClockInfo(struct fake_device* device, int type, unsigned* mhz) {
  ENTER("nvmlDeviceGetMaxClockInfo", device);
  return leave(read_clock(gpu, "maxClocks", type, mhz));
}

EXPORT int nvmlDeviceGetApplicationsClock(struct fake_device* device, int type, unsigned* mhz) {
  ENTER("nvmlDeviceGetApplicationsClock", device);
  return leave(read_clock(gpu, "appClocks", type, mhz));
}

EXPORT int nvmlDeviceGetCurrentClocksThrottleReasons(struct fake_device* device,
                                                     unsigned long long* mask) {
  ENTER("nvmlDeviceGetCurrentClocksThrottleReasons", device);
  return leave(read_u64(gpu, "throttleReasons", mask));
}

EXPORT int nvmlDeviceGetFanSpeed_v2(struct fake_device* device, unsigned fan, unsigned* speed) {
  ENTER("nvmlDeviceGetFanSpeed_v2", device);
  /* Fan 0 is the only one served. */
  if (fan != 0) return leave(R_INVALID_ARGUMENT);
  return leave(read_u32(gpu, "fanSpeed", speed));
}

/* ---- PCIe and NVLink ---- */

EXPORT int nvmlDeviceGetCurrPcieLinkGeneration(struct fake_device* device, unsigned* v) {
  ENTER("nvmlDeviceGetCurrPcieLinkGeneration", device);
  return leave(read_u32(gpu, "pcieGen", v));
}

EXPORT int nvmlDeviceGetMaxPcieLinkGeneration(struct fake_device* device, unsigned* v) {
  ENTER("nvmlDeviceGetMaxPcieLinkGeneration", device);
  return leave(read_u32(gpu, "pcieGenMax", v));
}

EXPORT int nvmlDeviceGetCurrPcieLinkWidth(struct fake_device* device, unsigned* v) {
  ENTER("nvmlDeviceGetCurrPcieLinkWidth", device);
  return leave(read_u32(gpu, "pcieWidth", v));
}

EXPORT int nvmlDeviceGetMaxPcieLinkWidth(struct fake_device* device, unsigned* v) {
  ENTER("nvmlDeviceGetMaxPcieLinkWidth", device);
  return leave(read_u32(gpu, "pcieWidthMax", v));
}

EXPORT int nvmlDeviceGetPcieReplayCounter(struct fake_device* device, unsigned* v) {
  ENTER("nvmlDeviceGetPcieReplayCounter", device);
  return leave(read_u32(gpu, "pcieReplayCounter", v));
}

/* "nvlinks": [{"state": 0|1, "remotePciBusId": "..."}] by link number; links past the end
 * of the list are not supported. */
EXPORT int nvmlDeviceGetNvLinkState(struct fake_device* device, unsigned link, int* state) {
  ENTER("nvmlDeviceGetNvLinkState", device);
  const struct mj_node* l = mj_at(mj_get(gpu, "nvlinks"), link);
  if (!state) return leave(R_INVALID_ARGUMENT);
  if (!l) return leave(R_NOT_SUPPORTED);
  *state = (int)mj_i64(l, "state", 0);
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetNvLinkRemotePciInfo_v2(struct fake_device* device, unsigned link,
                                               struct pci_info* pci) {
  ENTER("nvmlDeviceGetNvLinkRemotePciInfo_v2", device);
  const struct mj_node* l = mj_at(mj_get(gpu, "nvlinks"), link);
  const char* remote = mj_str(l, "remotePciBusId", NULL);
  if (!pci) return leave(R_INVALID_ARGUMENT);
  if (!remote) return leave(R_NOT_SUPPORTED);
  /* Only the address fields are filled; both PCI ids keep the zero from fill_pci. */
  fill_pci(pci, remote);
  return leave(R_SUCCESS);
}

/* ---- health ---- */

EXPORT int nvmlDeviceGetTotalEccErrors(struct fake_device* device, int error_type, int counter_type,
                                       unsigned long long* count) {
  ENTER("nvmlDeviceGetTotalEccErrors", device);
  const char* key = error_type == 0 ? "eccCorrected" : "eccUncorrected";
  if (error_type < 0 || error_type > 1 || counter_type < 0 || counter_type > 1)
    return leave(R_INVALID_ARGUMENT);
  /* Volatile counters (type 0) are served from "eccVolatile..." when given. */
  if (counter_type == 0) key = error_type == 0 ? "eccVolatileCorrected" : "eccVolatileUncorrected";
  /* Counter type 1 reads the plain keys: error type 1 gives "eccUncorrected", or
     "eccVolatileUncorrected" with counter type 0. A GPU without the volatile member answers not
     supported; there is no fall back to the plain key. */
  return leave(read_u64(gpu, key, count));
}

/* Shared body of both exported versions. entry is the name that was called, so the call log and
   the configured failures and hangs tell the versions apart. */
static int retired_pages(struct fake_device* device, const char* entry, int cause, unsigned* count,
                         unsigned long long* addresses, unsigned long long* timestamps) {
  ENTER(entry, device);
  const char* key = cause == 0 ? "retiredSingleBit" : "retiredDoubleBit";
  unsigned n;
  if (!count || cause < 0 || cause > 1) return leave(R_INVALID_ARGUMENT);
  int rc = read_u32(gpu, key, &n);
  if (rc) return leave(rc);
  /* Serves the usual pair of calls: the first with *count 0 learns the number needed, the second
     brings arrays of that size. If the number is 0, the first call already succeeds. */
  if (*count < n) {
    *count = n;
    return leave(R_INSUFFICIENT_SIZE);
  }
  for (unsigned i = 0; i < n; i++) {
    /* The configuration gives only a count, so addresses and times are made up, distinct for each
       page and cause: the third double-bit page gets 0x3001. */
    if (addresses) addresses[i] = 0x1000ULL * (i + 1) + (unsigned long long)cause;
    if (timestamps) timestamps[i] = 1700000000ULL + i;
  }
  *count = n;
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetRetiredPages(struct fake_device* device, int cause, unsigned* count,
                                     unsigned long long* addresses) {
  return retired_pages(device, "nvmlDeviceGetRetiredPages", cause, count, addresses, NULL);
}

EXPORT int nvmlDeviceGetRetiredPages_v2(struct fake_device* device, int cause, unsigned* count,
                                        unsigned long long* addresses,
                                        unsigned long long* timestamps) {
  return retired_pages(device, "nvmlDeviceGetRetiredPages_v2", cause, count, addresses, timestamps);
}

EXPORT int nvmlDeviceGetRetiredPagesPendingStatus(struct fake_device* device, int* pending) {
  ENTER("nvmlDeviceGetRetiredPagesPendingStatus", device);
  if (!pending) return leave(R_INVALID_ARGUMENT);
  if (!mj_has(gpu, "retiredPending")) return leave(R_NOT_SUPPORTED);
  *pending = (int)mj_i64(gpu, "retiredPending", 0);
  return leave(R_SUCCESS);
}

/* "processes": [{"pid": n, "usedMemory": bytes}] */
EXPORT int nvmlDeviceGetComputeRunningProcesses_v3(struct fake_device* device, unsigned* count,
                                                   struct process_info* infos) {
  ENTER("nvmlDeviceGetComputeRunningProcesses_v3", device);
  const struct mj_node* list = mj_get(gpu, "processes");
  unsigned n = (unsigned)mj_len(list);
  if (!count) return leave(R_INVALID_ARGUMENT);
  /* The size is answered before infos is checked, so a caller that only asks for the number may
     pass *count 0 and a null array. */
  if (*count < n) {
    *count = n;
    return leave(R_INSUFFICIENT_SIZE);
  }
  if (n > 0 && !infos) return leave(R_INVALID_ARGUMENT);
  for (unsigned i = 0; i < n; i++) {
    const struct mj_node* p = mj_at(list, i);
    infos[i].pid = (unsigned)mj_u64(p, "pid", 0);
    infos[i].used_gpu_memory = mj_u64(p, "usedMemory", 0);
    infos[i].gpu_instance_id = 0xFFFFFFFFu;
    infos[i].compute_instance_id = 0xFFFFFFFFu;
  }
  *count = n;
  return leave(R_SUCCESS);
}

/* ---- writes: recorded in the write log ("writeLog") and visible to later reads ---- */

EXPORT int nvmlDeviceSetPersistenceMode(struct fake_device* device, int mode) {
  ENTER("nvmlDeviceSetPersistenceMode", device);
  g_writes[device->index].persistence = mode;
  /* Written only when the call was accepted. A refused call shows in the call log but not in the
     write log. */
  append_line("writeLog", "setPersistenceMode %d %d", device->index, mode);
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetPersistenceMode(struct fake_device* device, int* mode) {
  ENTER("nvmlDeviceGetPersistenceMode", device);
  if (!mode) return leave(R_INVALID_ARGUMENT);
  *mode = g_writes[device->index].persistence;
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceSetGpuLockedClocks(struct fake_device* device, unsigned min_mhz,
                                        unsigned max_mhz) {
  ENTER("nvmlDeviceSetGpuLockedClocks", device);
  g_writes[device->index].clocks_locked = 1;
  g_writes[device->index].lock_min = min_mhz;
  g_writes[device->index].lock_max = max_mhz;
  /* Locking GPU 0 to 1200 and 1500 MHz logs setGpuLockedClocks 0 1200 1500. */
  append_line("writeLog", "setGpuLockedClocks %d %u %u", device->index, min_mhz, max_mhz);
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceResetGpuLockedClocks(struct fake_device* device) {
  ENTER("nvmlDeviceResetGpuLockedClocks", device);
  /* Clears the flag only. lock_min and lock_max keep their old values, so they mean something only
     while clocks_locked is set. */
  g_writes[device->index].clocks_locked = 0;
  append_line("writeLog", "resetGpuLockedClocks %d", device->index);
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceSetPowerManagementLimit(struct fake_device* device, unsigned mw) {
  ENTER("nvmlDeviceSetPowerManagementLimit", device);
  /* A bound that is not configured leaves its side open. Both bounds are inclusive: with 100000 to
     300000 configured, 300000 is accepted and 300001 is refused, leaving the earlier setting in
     force and the write log unchanged. */
  unsigned min_mw = (unsigned)mj_u64(gpu, "powerMinLimit", 0);
  unsigned max_mw = (unsigned)mj_u64(gpu, "powerMaxLimit", 0xFFFFFFFFu);
  if (mw < min_mw || mw > max_mw) return leave(R_INVALID_ARGUMENT);
  g_writes[device->index].power_set = 1;
  g_writes[device->index].power_mw = mw;
  append_line("writeLog", "setPowerManagementLimit %d %u", device->index, mw);
  return leave(R_SUCCESS);
}

/* ---- events ----
 * Scripted: "events": [{"afterMs": n, "gpu": i, "type": 8, "data": 79}] are delivered in
 * list order once afterMs has passed since the event set was created. Appended: each line
 * of the file "eventsFile" ({"gpu": i, "type": 8, "data": 79}) is delivered once, in order,
 * to every event set created before or after it was written. An event reaches a set only
 * when its GPU is registered there for its type; others are dropped. */

EXPORT int nvmlEventSetCreate(struct event_set** set) {
  int rc = enter_system("nvmlEventSetCreate");
  if (rc) return rc;
  if (!set) return leave(R_INVALID_ARGUMENT);
  for (int i = 0; i < MAX_EVENT_SETS; i++) {
    if (!g_sets[i].used) {
      /* Clears what the slot's earlier user left, so a reused set starts with no registrations, at
         the first scripted event and at the top of the events file. */
      memset(&g_sets[i], 0, sizeof g_sets[i]);
      g_sets[i].used = 1;
      /* The "afterMs" delays count from this moment, not from the registration of a GPU. */
      g_sets[i].created_ms = now_ms();
      *set = &g_sets[i];
      return leave(R_SUCCESS);
    }
  }
  return leave(R_UNKNOWN);
}

EXPORT int nvmlEventSetFree(struct event_set* set) {
  int rc = enter_system("nvmlEventSetFree");
  if (rc) return rc;
  if (!set || !set->used) return leave(R_INVALID_ARGUMENT);
  /* The slot stays valid memory, so a thread still waiting on the set can see the flag drop, and a
     second free is refused as long as the slot has not been handed out again. */
  set->used = 0;
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceGetSupportedEventTypes(struct fake_device* device, unsigned long long* types) {
  ENTER("nvmlDeviceGetSupportedEventTypes", device);
  if (!types) return leave(R_INVALID_ARGUMENT);
  *types = mj_u64(gpu, "supportedEvents", 0x8 | 0x4 | 0x2 | 0x1);
  return leave(R_SUCCESS);
}

EXPORT int nvmlDeviceRegisterEvents(struct fake_device* device, unsigned long long types,
                                    struct event_set* set) {
  ENTER("nvmlDeviceRegisterEvents", device);
  if (!set || !set->used) return leave(R_INVALID_ARGUMENT);
  /* The default must stay equal to the one in nvmlDeviceGetSupportedEventTypes, or a caller
     registering exactly what was reported would be refused. */
  unsigned long long supported = mj_u64(gpu, "supportedEvents", 0x8 | 0x4 | 0x2 | 0x1);
  /* One unsupported bit refuses the whole request: with 0xF supported, asking for 0x18 leaves 0x10
     over and nothing is registered. */
  if ((types & ~supported) != 0) return leave(R_NOT_SUPPORTED);
  /* Adds to earlier registrations and does not replace them. */
  set->registered[device->index] |= types;
  return leave(R_SUCCESS);
}

/* Fills data when the event is for a registered GPU and type; returns 1 then. */
static int deliver(struct event_set* set, const struct mj_node* ev, struct event_data* data) {
  /* An event that leaves out "gpu" or "type" counts as GPU 0 and type 0x8. */
  long long gpu = mj_i64(ev, "gpu", 0);
  unsigned long long type = mj_u64(ev, "type", 0x8);
  /* Has to come before registered is indexed. gpu_count is at most MAX_GPUS, so an index that
     passes lies inside the array. */
  if (gpu < 0 || gpu >= (long long)gpu_count()) return 0;
  if ((set->registered[gpu] & type) == 0) return 0;
  memset(data, 0, sizeof *data);
  data->device = &g_devices[gpu];
  data->event_type = type;
  data->event_data = mj_u64(ev, "data", 0);
  data->gpu_instance_id = 0xFFFFFFFFu;
  data->compute_instance_id = 0xFFFFFFFFu;
  return 1;
}

/* Next line of the events file past the set's offset (lock held); 1 when delivered. */
static int next_file_event(struct event_set* set, struct event_data* data) {
  const char* path = mj_str(g_config, "eventsFile", NULL);
  if (!path) return 0;
  /* Opened afresh on each attempt, so lines appended since the last one are seen. */
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  int delivered = 0;
  char line[1024];
  if (fseek(f, set->file_offset, SEEK_SET) == 0) {
    while (!delivered && fgets(line, sizeof line, f)) {
      size_t len = strlen(line);
      if (len == 0 || line[len - 1] != '\n') break; /* an unfinished line waits */
      /* Moved on before the line is parsed, so a line that does not parse or is not meant for this
         set is consumed and does not block the ones behind it. */
      set->file_offset = ftell(f);
      struct mj_node* ev = mj_parse(line, len);
      if (ev) delivered = deliver(set, ev, data);
      mj_free(ev);
    }
  }
  fclose(f);
  return delivered;
}

EXPORT int nvmlEventSetWait_v2(struct event_set* set, struct event_data* data,
                               unsigned timeout_ms) {
  int rc = enter_system("nvmlEventSetWait_v2");
  if (rc) return rc;
  if (!set || !set->used || !data) return leave(R_INVALID_ARGUMENT);
  long long deadline = now_ms() + timeout_ms;
  /* Each pass tries the script, then the events file, and only then the deadline, so a timeout of
     0 still makes one full attempt. */
  for (;;) {
    /* Fetched again on each pass, since lock() may have replaced the tree. For the same reason the
       set remembers a position and not a node. */
    const struct mj_node* script = mj_get(g_config, "events");
    while (set->next_scripted < mj_len(script)) {
      const struct mj_node* ev = mj_at(script, set->next_scripted);
      /* Stops at the first event that is not due, so list order wins over time: after an event
         with "afterMs" 500, one with 100 waits as well. */
      if (now_ms() - set->created_ms < mj_i64(ev, "afterMs", 0)) break;
      /* Advanced before delivery, so an event dropped for want of a registration stays dropped,
         even if its GPU is registered later. */
      set->next_scripted++;
      if (deliver(set, ev, data)) return leave(R_SUCCESS);
    }
    if (next_file_event(set, data)) return leave(R_SUCCESS);
    if (now_ms() >= deadline) return leave(R_TIMEOUT);
    /* Other threads need the lock to register, free or write while this one waits. The pause is 10
       ms, so a wait may run past its deadline by about that much. */
    unlock();
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
    lock();
    /* Another thread may have freed the set during the pause. */
    if (!set->used) return leave(R_INVALID_ARGUMENT);
  }
}

/* Frees the parsed machine when the library is unloaded (a backend closes it after a failed
 * initialisation), so leak checkers see no orphaned configuration. */
__attribute__((destructor)) static void release_config(void) {
  /* Takes the mutex directly, because lock() would first reload the configuration that is to be
     freed. */
  pthread_mutex_lock(&g_lock);
  mj_free(g_config);
  g_config = NULL;
  pthread_mutex_unlock(&g_lock);
}
