// Preloaded into every compile (see the compiler launcher in CMakeLists.txt). g++ takes its
// heap from the kernel in 2 MB anonymous mappings and touches most of a unity unit's 1-2 GB
// once; with 4 KB pages that is several hundred thousand page faults per unit, and on a
// virtual machine each fault is an exit to the hypervisor: about a fifth of every compile was
// spent in the kernel. Asking for transparent huge pages on those mappings (the kernel's
// default here is to give them only where asked) took a third off a compile; glibc's own
// tunable does the same for malloc's arenas. Where the kernel has them off, madvise fails
// and nothing changes.
#define _GNU_SOURCE
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  void* p = (void*)syscall(SYS_mmap, addr, len, prot, flags, fd, offset);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && len >= ((size_t)2 << 20)) {
    (void)madvise(p, len, MADV_HUGEPAGE);
  }
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
