/*
 * Reads CPU time counters from a /proc/stat-style file, turns two such samples into a busy
 * percentage, and reads memory and swap sizes and the time since boot from the kernel. Callers
 * take two readCpuTimes samples some time apart and pass both to cpuLoadPercent.
 */
#include "ovrasystem/system_load.h"

#include <sys/sysinfo.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace ovrasystem {

bool readCpuTimes(CpuTimes& out, const std::string& stat_file) {
  FILE* file = std::fopen(stat_file.c_str(), "re");
  if (file == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // Only the aggregate "cpu " line counts: per-CPU lines such as "cpu0" fail this match, and the
    // loop stops after the first match.
    if (std::strncmp(line, "cpu ", 4) != 0) continue;
    unsigned long long v[7] = {0, 0, 0, 0, 0, 0, 0};   // user nice system idle iowait irq softirq
    const int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                              &v[3], &v[4], &v[5], &v[6]);
    if (n >= 4) {
      out.user = v[0] + v[1];
      out.idle = v[3] + v[4];
      // kernel includes idle, so kernel plus user covers all counted time.
      out.kernel = v[2] + v[5] + v[6] + out.idle;
      found = true;
    }
    break;
  }
  std::fclose(file);
  return found;
}

int cpuLoadPercent(const CpuTimes& before, const CpuTimes& after) {
  const uint64_t kernel = after.kernel - before.kernel;
  const uint64_t user = after.user - before.user;
  const uint64_t idle = after.idle - before.idle;
  const uint64_t total = kernel + user;
  // Counters that went backwards, or no elapsed ticks, give 0.
  if (total == 0 || after.kernel < before.kernel || after.user < before.user || after.idle < before.idle) {
    return 0;
  }
  // E.g. kernel +100 (idle +40) and user +60: total 160, busy 120, result 75.
  const uint64_t busy = total > idle ? total - idle : 0;
  return static_cast<int>(busy * 100 / total);
}

bool readMemoryStatus(MemoryStatus& out) {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return false;
  // Sizes come in units of mem_unit; a zero unit is treated as 1.
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  out.total_physical = static_cast<uint64_t>(info.totalram) * unit;
  out.available_physical = static_cast<uint64_t>(info.freeram) * unit;
  out.total_swap = static_cast<uint64_t>(info.totalswap) * unit;
  out.available_swap = static_cast<uint64_t>(info.freeswap) * unit;
  return true;
}

uint64_t uptimeSeconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

}  // namespace ovrasystem
