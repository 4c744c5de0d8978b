/*
 * Counts the CPUs in the calling thread's affinity mask, or takes the hardware count if that query
 * fails.
 */
#include "common/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kovo {

unsigned usable_cpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kovo
