/*
 * Sizes the host's processors in two independent ways. The CPU count starts from the scheduler's
 * affinity mask, falls back to the number of online CPUs, and is then lowered, never raised, by a
 * cgroup quota. The cpuinfo reader loads the whole text, checks it, then goes through the lines
 * once, in order, because a physical id line sets the state that later core id lines are paired
 * with.
 */
#include "core/cpu_info.hpp"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "core/util.hpp"

namespace tarn::core {
namespace {

// The whole CPUs a cgroup quota allows; 0 when no quota applies.
std::uint32_t cgroup_quota_cpus() {
  // cgroup v2: "max 100000" or "<quota> <period>".
  std::ifstream f("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (f >> quota >> period && quota != "max") {
    try {
      const double q = std::stod(quota), p = std::stod(period);
      // Rounding up keeps a positive quota from becoming 0, which would mean no quota: 150000 over
      // a period of 100000 is 1.5 and gives 2.
      if (q > 0 && p > 0) return static_cast<std::uint32_t>(std::ceil(q / p));
    } catch (...) {
    }
  }
  // cgroup v1.
  std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
      fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long q = -1, p = -1;
  if (fq >> q && fp >> p && q > 0 && p > 0) return static_cast<std::uint32_t>((q + p - 1) / p);
  return 0;
}

std::string after_colon_trimmed(std::string_view line) {
  // Without a colon, npos + 1 wraps to 0 and the whole line would come back, so callers test for
  // the colon first.
  return std::string(trim(line.substr(line.find(':') + 1)));
}

}  // namespace

std::uint32_t logical_cpu_count() {
  std::uint32_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) n = static_cast<std::uint32_t>(count);
  }
  if (n == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) n = static_cast<std::uint32_t>(online);
  }
  if (const std::uint32_t q = cgroup_quota_cpus(); q > 0 && (n == 0 || q < n)) n = q;
  return n == 0 ? 1 : n;
}

CpuInfo read_cpu_info(std::uint32_t fallback, const std::filesystem::path& cpuinfo,
                      CpuModelLine model_line) {
  CpuInfo info{"", fallback};
  std::ifstream in(cpuinfo, std::ios::binary);
  if (!in) return info;
  std::ostringstream text;
  text << in.rdbuf();
  // Text or nothing: a file that is not UTF-8 counts as unreadable.
  if (in.bad() || !is_valid_utf8(text.view())) return info;
  bool model_taken = false;
  std::optional<std::string> physical_id;
  std::set<std::string> cores;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    const std::string_view l = line;
    const bool colon = l.find(':') != std::string_view::npos;
    if (!model_taken && l.starts_with("model name") && colon) {
      info.model = after_colon_trimmed(l);
      model_taken = model_line == CpuModelLine::First || !info.model.empty();
    }
    if (l.starts_with("physical id")) {
      physical_id = colon ? std::optional(after_colon_trimmed(l)) : std::nullopt;
    } else if (l.starts_with("core id") && colon && physical_id) {
      // Hardware threads of one core repeat the same pair, and the set counts it once: "0-3" seen
      // twice is one core.
      cores.insert(*physical_id + "-" + after_colon_trimmed(l));
    }
  }
  if (!cores.empty()) info.physical_cores = static_cast<std::uint32_t>(cores.size());
  return info;
}

}  // namespace tarn::core
