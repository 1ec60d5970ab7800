// System load figures: processor times, physical memory and swap, time since boot.
#pragma once

#include <cstdint>
#include <string>

namespace ovrasystem {

// Processor times of the whole machine since boot, in clock ticks, from the "cpu" line
// of /proc/stat: user = user + nice, idle = idle + iowait, kernel = system + irq +
// softirq + idle (kernel time counts the idle time, as load formulas expect).
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
};
// False (and `out` unchanged) when the file cannot be read or has no "cpu" line.
bool readCpuTimes(CpuTimes& out, const std::string& stat_file = "/proc/stat");
// Busy share of the time between two samples in whole percent:
// ((dkernel + duser) - didle) * 100 / (dkernel + duser); 0 when no time passed.
int cpuLoadPercent(const CpuTimes& before, const CpuTimes& after);

// Physical memory and swap in bytes (sysinfo): available = free.
struct MemoryStatus {
  uint64_t total_physical = 0;
  uint64_t available_physical = 0;
  uint64_t total_swap = 0;
  uint64_t available_swap = 0;
};
bool readMemoryStatus(MemoryStatus& out);

// Whole seconds since the machine started (including time spent suspended).
uint64_t uptimeSeconds();

}  // namespace ovrasystem
