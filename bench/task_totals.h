#pragma once

// What the scheduler counted for every thread of a process, read from
// /proc/PID/task: CPU time (ns from schedstat, finer than the 10 ms ticks of
// /proc/PID/stat) and context switches. Each switch is a wake-up (voluntary:
// it slept and was woken; involuntary: preempted while running, which only
// happens when it was awake).

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantiro::bench {

struct TaskTotals {
  double cpu_ms = 0;
  long switches = 0;
  // Of those, the voluntary ones: the thread went to sleep (a pause, a wait
  // for a lock or an answer) and was woken.
  long voluntary = 0;
};

// One thread's totals, with the name the thread gave itself (its comm).
struct ThreadTotals {
  pid_t tid = 0;
  std::string name;
  TaskTotals totals;
};

// Every thread alive now. A thread that ended is missing, and so is its time.
std::vector<ThreadTotals> thread_totals(pid_t pid);

// The sum over thread_totals.
TaskTotals task_totals(pid_t pid);

}  // namespace vantiro::bench
