/* A stand-in for the CUDA driver library (libcuda.so.1), written for the worker's tests.
 * It serves the devices described by the JSON file named in TARN_FAKE_CUDA_CONFIG (see
 * README.md): device memory is emulated in host memory, kernels are emulated by their entry
 * names, and time is a virtual clock advanced by configured copy and kernel durations. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "mini_json.h"

/* Answers CUDA driver calls from in-process tables, so a test sees devices, memory, kernels and
   failures exactly as its configuration sets them. Entry points that touch this shared state take
   one mutex, and the first of them loads the configuration. A typical call works out the thread's
   current device, validates its arguments, asks the injection rules for a status, and then changes
   the tables or the virtual clock. Callers must initialise before counting devices, and must
   retain a primary context and make it current before using memory, modules or kernels. Kernels
   run to completion inside the launch call, working on host buffers or, for large allocations, on
   a short record of the last fill. */
#define EXPORT __attribute__((visibility("default")))

typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;

/* These values are returned to the caller as driver status codes, so they must stay equal to
   CUDA's own numbers. */
enum {
  OK = 0,
  ERR_INVALID_VALUE = 1,
  ERR_OUT_OF_MEMORY = 2,
  ERR_NOT_INITIALIZED = 3,
  ERR_INVALID_DEVICE = 101,
  ERR_INVALID_CONTEXT = 201,
  ERR_INVALID_PTX = 218,
  ERR_INVALID_HANDLE = 400,
  ERR_NOT_FOUND = 500,
};

#define MAX_DEVICES 16
#define MAX_FAILS 32
#define MIB (1024ULL * 1024ULL)

/* Makes one named entry point fail. The call counter belongs to the rule, so a device rule and a
   global rule for the same name count separately. */
struct fail_rule {
  char name[64];
  int code;
  long long after; /* calls that still succeed before the rule applies */
  long long calls;
};

struct fail_set {
  struct fail_rule rules[MAX_FAILS];
  int count;
};

/* State and configured behaviour of one device. The structs live in a static array, so they start
   zeroed and their addresses stay fixed for the life of the process, which the context handles
   depend on. */
struct device {
  char uuid[64];
  char pci_bus_id[64];
  int sm_count;
  unsigned long long total;
  unsigned long long allocated;
  /* Values that successive free-memory queries report; with a length of 0 the query computes total
     minus allocated instead. */
  double free_script[64];
  int free_script_len;
  int free_script_at;
  /* Largest size a single allocation may have; 0 means no such limit. */
  unsigned long long alloc_max;
  /* The copy times are per 256 MiB, kernel_ns is per fill or check launch, and burn_ns_per_iter is
     multiplied by the iteration count of a burn. */
  unsigned long long h2d_ns, d2h_ns, kernel_ns, burn_ns_per_iter;
  /* Number of words at the start of the buffer that each fill leaves wrong, capped at the number
     of words filled. */
  unsigned long long corrupt_words;
  char* jit_error;
  struct fail_set fails;
  int ctx_refs;
  int ctx_tag; /* its address is the primary context handle */
};

/* One live block, either device memory or pinned host memory, kept in a single list. Device blocks
   above the backing limit have no host bytes, so the fill fields stand in for their contents. */
struct allocation {
  CUdeviceptr addr;
  unsigned long long size;
  int device; /* -1: pinned host memory */
  unsigned char* backing;
  /* Set by the fill kernel together with the fields below; the check kernel compares them with its
     own arguments when there are no bytes to read. */
  int filled;
  unsigned long long fill_base;
  unsigned fill_pattern, fill_mode;
  unsigned long long corrupted;
  struct allocation* next;
};

struct function {
  const char* name;
};
/* The address of an entry is the function handle given to callers. The order must match the entry
   strings searched at module load and the kind numbers used at launch. */
static struct function kFunctions[3] = {{"tarn_fill"}, {"tarn_check"}, {"tarn_burn"}};

struct module {
  int has[3];
  int device;
};

/* Guards the g_ variables below. It is not recursive, so a helper that runs with it held must not
   call an exported function that locks. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_loaded;
static int g_init_result;
static int g_initialized;
static int g_real_time;
/* Device allocations up to this size get real host bytes; larger ones are only tracked, so a test
   can allocate tens of gigabytes without using that much memory. */
static unsigned long long g_backed_max = 16 * MIB;
static char g_call_log[4096];
static char* g_jit_error;
static struct fail_set g_fails;
static struct device g_devices[MAX_DEVICES];
static int g_device_count;
static struct allocation* g_allocations;
static CUdeviceptr g_next_addr = 0x7f0000000000ULL;
static unsigned long long g_clock_ns = 1000000000ULL;
static int g_live_modules;
/* The current context is per thread, as in the real driver: a new thread starts with none and must
   set its own. */
static __thread int t_current = -1;

/* Missing, non-numeric and negative values all give the fallback. The value passes through a
   double, so integers are exact only up to 2^53. */
static unsigned long long num(const struct mj_node* n, unsigned long long fallback) {
  return n && n->type == MJ_NUMBER && n->number >= 0 ? (unsigned long long)n->number : fallback;
}

static void copy_text(char* dst, size_t cap, const struct mj_node* n, const char* fallback) {
  const char* s = n && n->type == MJ_STRING ? n->string : fallback;
  snprintf(dst, cap, "%s", s);
}

/* Each member name is an entry point. Its value is either a bare status code, which applies from
   the first call, or an object with "code" and "after". A code that is not a usable number becomes
   999, and members beyond MAX_FAILS are ignored. */
static void read_fails(struct fail_set* set, const struct mj_node* obj) {
  if (!obj || obj->type != MJ_OBJECT) return;
  for (const struct mj_node* m = obj->child; m && set->count < MAX_FAILS; m = m->next) {
    struct fail_rule* r = &set->rules[set->count++];
    snprintf(r->name, sizeof r->name, "%s", m->key);
    if (m->type == MJ_OBJECT) {
      r->code = (int)num(mj_get(m, "code"), 999);
      r->after = (long long)num(mj_get(m, "after"), 0);
    } else {
      r->code = (int)num(m, 999);
    }
  }
}

/* Returns a NUL-terminated heap buffer that the caller frees, or NULL if the file cannot be opened
   or memory runs out. */
static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  size_t got;
  while (buf && (got = fread(buf + len, 1, cap - len - 1, f)) > 0) {
    len += got;
    /* One byte is always kept back for the terminator. A first read of 4095 bytes leaves cap - len
       at 1, so the buffer doubles to 8192; without this the next read would ask for 0 bytes and
       the loop would end early. */
    if (cap - len < 2) buf = realloc(buf, cap *= 2);
  }
  fclose(f);
  if (buf) buf[len] = '\0';
  return buf;
}

/* Called with g_lock held. A missing or broken configuration is a machine without GPUs. */
static void load_config(void) {
  if (g_loaded) return;
  /* Set before anything is read, so a missing or broken file is tried and reported once rather
     than on each call. */
  g_loaded = 1;
  const char* path = getenv("TARN_FAKE_CUDA_CONFIG");
  char* text = path ? read_file(path) : NULL;
  struct mj_node* root = text ? mj_parse(text, strlen(text)) : NULL;
  free(text);
  if (!root) {
    if (path) fprintf(stderr, "fake libcuda: cannot read configuration %s\n", path);
    return;
  }
  g_init_result = (int)num(mj_get(root, "initResult"), 0);
  const struct mj_node* rt = mj_get(root, "realTime");
  g_real_time = rt && rt->type == MJ_BOOL && rt->boolean;
  g_backed_max = num(mj_get(root, "backedMaxBytes"), g_backed_max);
  copy_text(g_call_log, sizeof g_call_log, mj_get(root, "callLog"), "");
  const struct mj_node* jit = mj_get(root, "jitError");
  /* Copied because the parsed tree is freed at the end of this function while the message is
     needed at later module loads. */
  if (jit && jit->type == MJ_STRING) g_jit_error = strdup(jit->string);
  read_fails(&g_fails, mj_get(root, "fail"));
  const struct mj_node* devs = mj_get(root, "devices");
  for (size_t i = 0; i < mj_len(devs) && g_device_count < MAX_DEVICES; i++) {
    const struct mj_node* d = mj_at(devs, i);
    struct device* dev = &g_devices[g_device_count++];
    copy_text(dev->uuid, sizeof dev->uuid, mj_get(d, "uuid"),
              "GPU-00000000-0000-0000-0000-000000000000");
    copy_text(dev->pci_bus_id, sizeof dev->pci_bus_id, mj_get(d, "pciBusId"), "0000:00:00.0");
    dev->sm_count = (int)num(mj_get(d, "smCount"), 4);
    /* num() turns a negative count into the fallback of 4, so the raw number is read again to let
       a test configure, say, -1. */
    const struct mj_node* sm = mj_get(d, "smCount");
    if (sm && sm->type == MJ_NUMBER) dev->sm_count = (int)sm->number; /* may be 0 or negative */
    dev->total = num(mj_get(d, "totalMemory"), 80ULL * 1024 * MIB);
    const struct mj_node* fr = mj_get(d, "freeMemory");
    /* A single number becomes a script of one entry, which is then reported on every query; an
       array supplies up to 64 successive values. */
    if (fr && fr->type == MJ_NUMBER) {
      dev->free_script[0] = fr->number;
      dev->free_script_len = 1;
    }
    for (size_t k = 0; k < mj_len(fr) && k < 64; k++) {
      dev->free_script[k] = mj_at(fr, k)->number;
      dev->free_script_len = (int)k + 1;
    }
    dev->alloc_max = num(mj_get(d, "allocMaxBytes"), 0);
    dev->h2d_ns = num(mj_get(d, "h2dCopyNs"), 0);
    dev->d2h_ns = num(mj_get(d, "d2hCopyNs"), 0);
    dev->kernel_ns = num(mj_get(d, "kernelNs"), 0);
    dev->burn_ns_per_iter = num(mj_get(d, "burnNsPerIter"), 0);
    dev->corrupt_words = num(mj_get(d, "corruptWords"), 0);
    const struct mj_node* dj = mj_get(d, "jitError");
    if (dj && dj->type == MJ_STRING) dev->jit_error = strdup(dj->string);
    read_fails(&dev->fails, mj_get(d, "fail"));
  }
  mj_free(root);
}

/* Loading here, under the mutex, means whichever entry point is called first finds the
   configuration in place, and two threads cannot load it at once. */
static void lock(void) {
  pthread_mutex_lock(&g_lock);
  load_config();
}

static void unlock(void) {
  pthread_mutex_unlock(&g_lock);
}

/* Opens, appends and closes for each line, so a test can read the log while the process is still
   running. Callers hold g_lock, which keeps the lines whole and in call order. A log that cannot
   be opened is skipped without affecting the call. */
static void log_call(const char* fmt, ...) {
  if (!g_call_log[0]) return;
  FILE* f = fopen(g_call_log, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

/* The injected status for this call of the entry point, or 0. Device rules first. */
static int injected(const char* name, int device) {
  struct fail_set* sets[2] = {
      device >= 0 && device < g_device_count ? &g_devices[device].fails : NULL, &g_fails};
  for (int s = 0; s < 2; s++) {
    if (!sets[s]) continue;
    for (int i = 0; i < sets[s]->count; i++) {
      struct fail_rule* r = &sets[s]->rules[i];
      if (strcmp(r->name, name) != 0) continue;
      return r->calls++ >= r->after ? r->code : 0;
    }
  }
  return 0;
}

/* Moves the virtual clock and, in real-time mode, also sleeps for as long. The sleep happens with
   g_lock held, so calls from other threads wait for it. */
static void advance(unsigned long long ns) {
  g_clock_ns += ns;
  if (g_real_time && ns) {
    struct timespec ts = {(time_t)(ns / 1000000000ULL), (long)(ns % 1000000000ULL)};
    nanosleep(&ts, NULL);
  }
}

/* Finds the device block that holds the whole range. In a block of 1000 bytes, offset 400 with 600
   bytes fits and 601 bytes does not. Pinned host blocks are skipped because their addr is never
   set. */
static struct allocation* find_alloc(CUdeviceptr addr, unsigned long long bytes) {
  for (struct allocation* a = g_allocations; a; a = a->next)
    if (a->device >= 0 && addr >= a->addr && addr - a->addr + bytes <= a->size) return a;
  return NULL;
}

/* A context counts as current only while its device has references. Releasing the last one
   therefore disables it in all threads without touching their t_current, and a later retain makes
   it usable again. */
static int current_device(void) {
  return t_current >= 0 && t_current < g_device_count && g_devices[t_current].ctx_refs > 0
             ? t_current
             : -1;
}

/* ---- initialisation and devices ---- */

EXPORT CUresult cuInit(unsigned flags) {
  lock();
  /* The configured initResult decides the outcome here; the fail rules are not consulted. */
  int rc = flags != 0 ? ERR_INVALID_VALUE : g_init_result;
  if (rc == OK) g_initialized = 1;
  log_call("cuInit %u -> %d", flags, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuDeviceGetCount(int* count) {
  lock();
  int rc = !g_initialized ? ERR_NOT_INITIALIZED : injected("cuDeviceGetCount", -1);
  if (rc == OK) *count = g_device_count;
  unlock();
  return rc;
}

EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  lock();
  int rc = ordinal < 0 || ordinal >= g_device_count ? ERR_INVALID_DEVICE
                                                    : injected("cuDeviceGet", ordinal);
  if (rc == OK) *device = ordinal;
  unlock();
  return rc;
}

/* Packs 32 hex digits into 16 bytes, high digit first, and returns 0 on a bad character or too few
   digits. The count n covers digits only, so dashes do not shift the pairs: "1a" stores 0x10 and
   then ORs in 0x0a to give 0x1a. */
static int parse_uuid(const char* text, unsigned char out[16]) {
  const char* p = strncmp(text, "GPU-", 4) == 0 ? text + 4 : text;
  int n = 0;
  for (; *p && n < 32; p++) {
    int v;
    if (*p == '-') continue;
    if (*p >= '0' && *p <= '9')
      v = *p - '0';
    else if (*p >= 'a' && *p <= 'f')
      v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F')
      v = *p - 'A' + 10;
    else
      return 0;
    if (n % 2 == 0)
      out[n / 2] = (unsigned char)(v << 4);
    else
      out[n / 2] |= (unsigned char)v;
    n++;
  }
  return n == 32;
}

/* The caller's name selects the fail rule and appears in the log, so the two exported versions can
   be made to fail independently. */
static CUresult get_uuid(const char* name, unsigned char* out, CUdevice device) {
  lock();
  int rc = device < 0 || device >= g_device_count ? ERR_INVALID_DEVICE : injected(name, device);
  if (rc == OK && !parse_uuid(g_devices[device].uuid, out)) rc = ERR_INVALID_VALUE;
  log_call("%s %d -> %d", name, device, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuDeviceGetUuid(unsigned char* out, CUdevice device) {
  return get_uuid("cuDeviceGetUuid", out, device);
}

#ifndef TARN_FAKE_CUDA_OLD
/* Building with TARN_FAKE_CUDA_OLD leaves out this function, the PCI bus id and the error string,
   so looking up those symbols fails as it would with a library that lacks them. */
EXPORT CUresult cuDeviceGetUuid_v2(unsigned char* out, CUdevice device) {
  return get_uuid("cuDeviceGetUuid_v2", out, device);
}

EXPORT CUresult cuDeviceGetPCIBusId(char* buf, int len, CUdevice device) {
  lock();
  int rc = device < 0 || device >= g_device_count || len <= 0
               ? ERR_INVALID_VALUE
               : injected("cuDeviceGetPCIBusId", device);
  if (rc == OK) snprintf(buf, (size_t)len, "%s", g_devices[device].pci_bus_id);
  unlock();
  return rc;
}

/* Also covers codes that the emulation never produces by itself, such as 700 and 719, because a
   fail rule can inject them. Any other code gives NULL, which the exported wrapper reports as an
   invalid value. */
static const char* error_text(CUresult status) {
  switch (status) {
    case 0:
      return "no error";
    case 1:
      return "invalid argument";
    case 2:
      return "out of memory";
    case 3:
      return "initialization error";
    case 100:
      return "no CUDA-capable device is detected";
    case 101:
      return "invalid device ordinal";
    case 201:
      return "invalid device context";
    case 218:
      return "a PTX JIT compilation failed";
    case 400:
      return "invalid resource handle";
    case 500:
      return "named symbol not found";
    case 700:
      return "an illegal memory access was encountered";
    case 719:
      return "unspecified launch failure";
    case 999:
      return "unknown error";
    default:
      return NULL;
  }
}

EXPORT CUresult cuGetErrorString(CUresult status, const char** text) {
  const char* t = error_text(status);
  *text = t;
  return t ? OK : ERR_INVALID_VALUE;
}
#endif

EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  lock();
  int rc = device < 0 || device >= g_device_count ? ERR_INVALID_DEVICE
                                                  : injected("cuDeviceGetAttribute", device);
  /* Attribute 16 returns the configured sm_count; any other attribute succeeds with 0. */
  if (rc == OK) *value = attribute == 16 ? g_devices[device].sm_count : 0;
  unlock();
  return rc;
}

/* ---- contexts ---- */

EXPORT CUresult cuDevicePrimaryCtxRetain(void** ctx, CUdevice device) {
  lock();
  int rc = device < 0 || device >= g_device_count ? ERR_INVALID_DEVICE
                                                  : injected("cuDevicePrimaryCtxRetain", device);
  if (rc == OK) {
    /* Each successful retain needs its own release. The handle is the address of this device's
       tag, so repeated retains return the same handle. */
    g_devices[device].ctx_refs++;
    *ctx = &g_devices[device].ctx_tag;
  }
  log_call("cuDevicePrimaryCtxRetain %d -> %d", device, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  lock();
  int rc = device < 0 || device >= g_device_count ? ERR_INVALID_DEVICE
           : g_devices[device].ctx_refs <= 0      ? ERR_INVALID_CONTEXT
                                                  : OK;
  if (rc == OK) g_devices[device].ctx_refs--;
  log_call("cuDevicePrimaryCtxRelease_v2 %d -> %d", device, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuCtxSetCurrent(void* ctx) {
  lock();
  int dev = -1;
  for (int i = 0; i < g_device_count; i++)
    if (ctx == &g_devices[i].ctx_tag) dev = i;
  /* A NULL context is valid and detaches the thread: dev stays -1, which is then stored. A
     non-NULL pointer that matches no device tag is rejected. */
  int rc = ctx && dev < 0 ? ERR_INVALID_CONTEXT : injected("cuCtxSetCurrent", dev);
  if (rc == OK) t_current = dev;
  log_call("cuCtxSetCurrent %d -> %d", dev, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuCtxSynchronize(void) {
  lock();
  int dev = current_device();
  /* Launches and copies have already finished when they return, so there is nothing to wait for
     beyond the status check. */
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuCtxSynchronize", dev);
  unlock();
  return rc;
}

EXPORT CUresult cuCtxSetLimit(int limit, size_t value) {
  lock();
  int dev = current_device();
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuCtxSetLimit", dev);
  /* The limit is not stored; the log line is the only trace a test can check. */
  log_call("cuCtxSetLimit %d %zu -> %d", limit, value, rc);
  unlock();
  return rc;
}

/* ---- memory ---- */

EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total) {
  lock();
  int dev = current_device();
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuMemGetInfo_v2", dev);
  if (rc == OK) {
    struct device* d = &g_devices[dev];
    if (d->free_script_len > 0) {
      /* Each successful query uses the next entry and the last one repeats: a script of 10, 5
         reports 10, 5, 5 and so on. Failed queries use none, and real allocations do not alter
         scripted values. */
      int at =
          d->free_script_at < d->free_script_len ? d->free_script_at++ : d->free_script_len - 1;
      *free_bytes = (size_t)d->free_script[at];
    } else {
      *free_bytes = (size_t)(d->total - d->allocated);
    }
    *total = (size_t)d->total;
  }
  unlock();
  return rc;
}

EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* ptr, size_t bytes) {
  lock();
  int dev = current_device();
  int rc = dev < 0      ? ERR_INVALID_CONTEXT
           : bytes == 0 ? ERR_INVALID_VALUE
                        : injected("cuMemAlloc_v2", dev);
  if (rc == OK) {
    struct device* d = &g_devices[dev];
    /* Comparing with the remainder, rather than adding bytes to allocated, avoids overflow for
       huge requests. Scripted free-memory values play no part here. */
    if ((d->alloc_max && bytes > d->alloc_max) || bytes > d->total - d->allocated)
      rc = ERR_OUT_OF_MEMORY;
  }
  struct allocation* a = NULL;
  if (rc == OK) {
    a = calloc(1, sizeof *a);
    a->size = bytes;
    a->device = dev;
    if (bytes <= g_backed_max) a->backing = calloc(1, bytes);
    a->addr = g_next_addr;
    /* Addresses advance in 64 KiB steps, so a 70000-byte block moves the next address by 131072.
       They are never reused, so an address inside a freed block matches nothing later. The
       accounting below uses the exact size, not the rounded one. */
    g_next_addr += (bytes + 0xFFFFULL) & ~0xFFFFULL;
    a->next = g_allocations;
    g_allocations = a;
    g_devices[dev].allocated += bytes;
    *ptr = a->addr;
  }
  log_call("cuMemAlloc_v2 %d %zu -> %d", dev, bytes, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
  lock();
  int rc = ERR_INVALID_VALUE;
  /* Walking a pointer to the link lets the head and later blocks be unlinked the same way. Only
     the exact start address of a device block matches, and no current context is needed. */
  for (struct allocation** p = &g_allocations; *p; p = &(*p)->next) {
    struct allocation* a = *p;
    if (a->device >= 0 && a->addr == ptr) {
      g_devices[a->device].allocated -= a->size;
      *p = a->next;
      free(a->backing);
      free(a);
      rc = OK;
      break;
    }
  }
  /* Logs the offset from the first device address, so the first block ever allocated appears as 0. */
  log_call("cuMemFree_v2 %llu -> %d", (unsigned long long)(ptr ? ptr - 0x7f0000000000ULL : 0), rc);
  unlock();
  return rc;
}

EXPORT CUresult cuMemAllocHost_v2(void** ptr, size_t bytes) {
  lock();
  int dev = current_device();
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuMemAllocHost_v2", dev);
  if (rc == OK) {
    /* Untouched, so the pages of a large buffer are never made resident. */
    void* mem = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      rc = ERR_OUT_OF_MEMORY;
    } else {
      struct allocation* a = calloc(1, sizeof *a);
      /* The -1 keeps this block away from the device lookups and from cuMemFree_v2, and its size
         is not charged to any device. */
      a->device = -1;
      a->size = bytes;
      a->backing = mem;
      a->next = g_allocations;
      g_allocations = a;
      *ptr = mem;
    }
  }
  log_call("cuMemAllocHost_v2 %d %zu -> %d", dev, bytes, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuMemFreeHost(void* ptr) {
  lock();
  int rc = ERR_INVALID_VALUE;
  for (struct allocation** p = &g_allocations; *p; p = &(*p)->next) {
    struct allocation* a = *p;
    if (a->device < 0 && a->backing == ptr) {
      *p = a->next;
      /* Pinned blocks come from mmap, so they need munmap with the recorded size, unlike the
         calloc'd backing of device blocks. */
      munmap(a->backing, a->size);
      free(a);
      rc = OK;
      break;
    }
  }
  log_call("cuMemFreeHost -> %d", rc);
  unlock();
  return rc;
}

EXPORT CUresult cuMemsetD32_v2(CUdeviceptr ptr, unsigned value, size_t count) {
  lock();
  int dev = current_device();
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuMemsetD32_v2", dev);
  struct allocation* a = rc == OK ? find_alloc(ptr, count * 4) : NULL;
  if (rc == OK && !a) rc = ERR_INVALID_VALUE;
  /* A block without backing still succeeds after the range check; there are just no bytes to
     write. */
  if (rc == OK && a->backing) {
    uint32_t* w = (uint32_t*)(a->backing + (ptr - a->addr));
    for (size_t i = 0; i < count; i++) w[i] = value;
  }
  unlock();
  return rc;
}

/* Scales the configured time for 256 MiB to this size, rounding down: 1000000 ns and 64 MiB give
   250000 ns. The 128-bit product keeps large sizes from overflowing before the division. */
static unsigned long long copy_time(unsigned long long per_256mib, size_t bytes) {
  return (unsigned long long)((unsigned __int128)per_256mib * bytes / (256 * MIB));
}

EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
  lock();
  int dev = current_device();
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuMemcpyHtoD_v2", dev);
  struct allocation* a = rc == OK ? find_alloc(dst, bytes) : NULL;
  if (rc == OK && !a) rc = ERR_INVALID_VALUE;
  if (rc == OK) {
    if (a->backing) memcpy(a->backing + (dst - a->addr), src, bytes);
    /* Time is charged by size whether or not bytes were really copied, so bandwidth measured on
       unbacked blocks still follows the configuration. */
    advance(copy_time(g_devices[dev].h2d_ns, bytes));
  }
  unlock();
  return rc;
}

EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
  lock();
  int dev = current_device();
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuMemcpyDtoH_v2", dev);
  struct allocation* a = rc == OK ? find_alloc(src, bytes) : NULL;
  if (rc == OK && !a) rc = ERR_INVALID_VALUE;
  if (rc == OK) {
    /* Emulated memory without backing leaves the destination untouched. */
    if (a->backing) memcpy(dst, a->backing + (src - a->addr), bytes);
    advance(copy_time(g_devices[dev].d2h_ns, bytes));
  }
  unlock();
  return rc;
}

/* ---- modules and kernels ---- */

EXPORT CUresult cuModuleLoadDataEx(void** module, const void* image, unsigned num_options,
                                   int* options, void** values) {
  lock();
  int dev = current_device();
  char* log_buf = NULL;
  size_t log_size = 0;
  /* Options 5 and 6 carry the log buffer and its size, in either order. The size is passed by
     value inside the pointer-sized slot, hence the cast instead of a dereference. */
  for (unsigned i = 0; i < num_options; i++) {
    if (options[i] == 5) log_buf = values[i];
    if (options[i] == 6) log_size = (size_t)(uintptr_t)values[i];
  }
  const char* text = image;
  const char* problem = NULL;
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : injected("cuModuleLoadDataEx", dev);
  if (rc == OK) {
    /* The first problem found wins: the device's configured error, then the global one, then the
       header checks. The image is searched with strstr, so it must be NUL-terminated text. */
    if (dev >= 0 && g_devices[dev].jit_error)
      problem = g_devices[dev].jit_error;
    else if (g_jit_error)
      problem = g_jit_error;
    else if (!strstr(text, ".version 7.0"))
      problem = "ptxas fatal: expected .version 7.0";
    else if (!strstr(text, ".target sm_52"))
      problem = "ptxas fatal: expected .target sm_52";
    else if (!strstr(text, ".address_size 64"))
      problem = "ptxas fatal: expected .address_size 64";
    if (problem) rc = ERR_INVALID_PTX;
  }
  /* Only a compile problem writes to the log buffer; an injected status leaves it as the caller
     set it. Long messages are cut to fit and still terminated. */
  if (problem && log_buf && log_size) snprintf(log_buf, log_size, "%s", problem);
  if (rc == OK) {
    struct module* m = calloc(1, sizeof *m);
    static const char* entries[3] = {".entry tarn_fill(", ".entry tarn_check(",
                                     ".entry tarn_burn("};
    /* The opening parenthesis is part of the search, so a longer name that merely starts with
       tarn_fill does not count as that entry. */
    for (int i = 0; i < 3; i++) m->has[i] = strstr(text, entries[i]) != NULL;
    m->device = dev;
    *module = m;
    g_live_modules++;
  }
  log_call("cuModuleLoadDataEx %d -> %d", dev, rc);
  unlock();
  return rc;
}

EXPORT CUresult cuModuleUnload(void* module) {
  lock();
  int rc = module ? OK : ERR_INVALID_HANDLE;
  if (module) {
    free(module);
    g_live_modules--;
  }
  log_call("cuModuleUnload -> %d", rc);
  unlock();
  return rc;
}

/* A kernel is found only if the module's text declared it. The fail rules are consulted after a
   match, using the device the module was loaded on rather than the thread's current one. */
EXPORT CUresult cuModuleGetFunction(void** fn, void* module, const char* name) {
  lock();
  struct module* m = module;
  int rc = m ? ERR_NOT_FOUND : ERR_INVALID_HANDLE;
  for (int i = 0; m && i < 3; i++) {
    if (m->has[i] && strcmp(kFunctions[i].name, name) == 0) {
      *fn = &kFunctions[i];
      rc = injected("cuModuleGetFunction", m->device);
    }
  }
  unlock();
  return rc;
}

/* The word that index i should hold. Mode 0 is the plain pattern; other modes mix in the global
   index i + base, so chunks filled with different bases differ. With i = 5, base = 2^32 and
   pattern 0, the low half is 5 and the high half is 1, giving 5 ^ 0x9E3779B9 = 0x9E3779BC. Fill
   and check both rely on this function agreeing with itself. */
static uint32_t expected_word(unsigned long long i, unsigned long long base, uint32_t pattern,
                              uint32_t mode) {
  if (mode == 0) return pattern;
  unsigned long long g = i + base;
  return (uint32_t)g ^ (uint32_t)((uint32_t)(g >> 32) * 0x9E3779B9u) ^ pattern;
}

/* Each params entry points to an argument value: buffer, word count, base, pattern, mode. The
   count is in 32-bit words, hence the factor of 4 in the range check. */
static int run_fill(struct device* d, void** params) {
  CUdeviceptr buf = *(CUdeviceptr*)params[0];
  unsigned long long n = *(unsigned long long*)params[1], base = *(unsigned long long*)params[2];
  uint32_t pattern = *(uint32_t*)params[3], mode = *(uint32_t*)params[4];
  struct allocation* a = find_alloc(buf, n * 4);
  if (!a) return ERR_INVALID_VALUE;
  unsigned long long corrupt = d->corrupt_words < n ? d->corrupt_words : n;
  if (a->backing) {
    uint32_t* w = (uint32_t*)(a->backing + (buf - a->addr));
    for (unsigned long long i = 0; i < n; i++) w[i] = expected_word(i, base, pattern, mode);
    /* Flipping the lowest bit guarantees that each chosen word differs from its expected value, so
       a matching check counts exactly this many errors. */
    for (unsigned long long i = 0; i < corrupt; i++) w[i] ^= 0x1u;
  }
  a->filled = 1;
  a->fill_base = base;
  a->fill_pattern = pattern;
  a->fill_mode = mode;
  a->corrupted = corrupt;
  return OK;
}

/* Takes the fill's arguments plus the address of a 64-bit counter. The counter block must have
   backing, since the result is written there for the caller to copy out. */
static int run_check(void** params) {
  CUdeviceptr buf = *(CUdeviceptr*)params[0];
  unsigned long long n = *(unsigned long long*)params[1], base = *(unsigned long long*)params[2];
  uint32_t pattern = *(uint32_t*)params[3], mode = *(uint32_t*)params[4];
  CUdeviceptr counter = *(CUdeviceptr*)params[5];
  struct allocation* a = find_alloc(buf, n * 4);
  struct allocation* c = find_alloc(counter, 8);
  if (!a || !c || !c->backing) return ERR_INVALID_VALUE;
  unsigned long long bad = 0;
  if (a->backing) {
    const uint32_t* w = (const uint32_t*)(a->backing + (buf - a->addr));
    for (unsigned long long i = 0; i < n; i++) bad += w[i] != expected_word(i, base, pattern, mode);
  } else if (!a->filled || a->fill_base != base || a->fill_pattern != pattern ||
             a->fill_mode != mode) {
    /* With no bytes to compare, a block that was never filled or was filled with other arguments
       counts as wrong in every word; otherwise the count recorded by the fill is used. */
    bad = n;
  } else {
    bad = a->corrupted;
  }
  /* Adds to the counter instead of setting it, so several checks can accumulate, and the caller
     must clear it before the first one. */
  unsigned long long* total = (unsigned long long*)(c->backing + (counter - c->addr));
  *total += bad;
  return OK;
}

/* Writes 256 floats per block, so 32 blocks need an output buffer of 32768 bytes. */
static int run_burn(unsigned blocks, void** params) {
  CUdeviceptr out = *(CUdeviceptr*)params[0];
  unsigned long long bytes = (unsigned long long)blocks * 256 * 4;
  struct allocation* a = find_alloc(out, bytes);
  if (!a) return ERR_INVALID_VALUE;
  if (a->backing) {
    float* f = (float*)(a->backing + (out - a->addr));
    for (unsigned long long i = 0; i < bytes / 4; i++) f[i] = 8.0f;
  }
  return OK;
}

EXPORT CUresult cuLaunchKernel(void* fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                               unsigned by, unsigned bz, unsigned shared, void* stream,
                               void** params, void** extra) {
  lock();
  int dev = current_device();
  struct function* f = fn;
  int kind = f == &kFunctions[0] ? 0 : f == &kFunctions[1] ? 1 : f == &kFunctions[2] ? 2 : -1;
  int rc = dev < 0 ? ERR_INVALID_CONTEXT : kind < 0 ? ERR_INVALID_HANDLE : OK;
  unsigned long long iters = 0;
  if (rc == OK) {
    struct device* d = &g_devices[dev];
    int sms = d->sm_count < 1 ? 1 : d->sm_count;
    /* The caller must size the grid from sm_count: with 4, fill and check need 64 blocks and burn
       needs 32. A count of 0 or less is treated as 1, giving 16 and 8. */
    unsigned want = (unsigned)sms * (kind == 2 ? 8u : 16u);
    if (gx != want || gy != 1 || gz != 1 || bx != 256 || by != 1 || bz != 1 || shared != 0 ||
        stream || extra || !params)
      rc = ERR_INVALID_VALUE;
    /* Asked after the shape checks and before the kernel runs, so an injected failure leaves
       memory and the clock unchanged. */
    if (rc == OK) rc = injected("cuLaunchKernel", dev);
    if (rc == OK) {
      if (kind == 0)
        rc = run_fill(d, params);
      else if (kind == 1)
        rc = run_check(params);
      else
        rc = run_burn(gx, params);
    }
    if (rc == OK) {
      if (kind == 2) {
        /* The iteration count affects only the clock and the log; the values burn writes do not
           depend on it. */
        iters = *(uint32_t*)params[1];
        advance(d->burn_ns_per_iter * iters);
      } else {
        advance(d->kernel_ns);
      }
    }
  }
  if (kind == 2)
    log_call("cuLaunchKernel tarn_burn %d grid=%u iters=%llu -> %d", dev, gx, iters, rc);
  else if (kind >= 0 && params)
    log_call("cuLaunchKernel %s %d grid=%u words=%llu base=%llu pattern=%u mode=%u -> %d", f->name,
             dev, gx, *(unsigned long long*)params[1], *(unsigned long long*)params[2],
             *(uint32_t*)params[3], *(uint32_t*)params[4], rc);
  unlock();
  return rc;
}

/* ---- helpers for the tests (not part of the driver's interface) ---- */

EXPORT unsigned long long tarn_fake_cuda_clock_ns(void) {
  lock();
  unsigned long long now = g_clock_ns;
  unlock();
  return now;
}

/* Counts device and pinned host blocks together, so 0 means both kinds have been released. */
EXPORT int tarn_fake_cuda_live_allocations(void) {
  lock();
  int n = 0;
  for (struct allocation* a = g_allocations; a; a = a->next) n++;
  unlock();
  return n;
}

/* Returns -1 for a device that is not configured, which keeps it distinct from a device with no
   references. */
EXPORT int tarn_fake_cuda_context_refs(int device) {
  lock();
  int n = device >= 0 && device < g_device_count ? g_devices[device].ctx_refs : -1;
  unlock();
  return n;
}

EXPORT int tarn_fake_cuda_live_modules(void) {
  lock();
  int n = g_live_modules;
  unlock();
  return n;
}
