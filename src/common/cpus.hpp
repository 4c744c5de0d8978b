#pragma once
// How many CPUs this process may run on (taskset, cpusets), not how many the machine has: more
// threads than that only take turns.

namespace kovo {

unsigned usable_cpus();  // at least 1

}  // namespace kovo
