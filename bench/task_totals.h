#pragma once

// What the scheduler counted for every thread of a process, read from
// /proc/PID/task: CPU time (ns from schedstat, finer than the 10 ms ticks of
// /proc/PID/stat) and context switches. Each switch is a wake-up (voluntary:
// it slept and was woken; involuntary: preempted while running, which only
// happens when it was awake).

#include <sys/types.h>

namespace vantiro::bench {

struct TaskTotals {
  double cpu_ms = 0;
  long switches = 0;
};

TaskTotals task_totals(pid_t pid);

}  // namespace vantiro::bench
