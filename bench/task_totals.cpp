/*
 * Walks /proc/PID/task, which has one directory per thread, and builds a ThreadTotals from each
 * thread's comm, schedstat and status. The process total is the sum of a fresh walk, so two calls
 * may see different threads.
 */
#include "task_totals.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace vantiro::bench {

std::vector<ThreadTotals> thread_totals(pid_t pid) {
  std::vector<ThreadTotals> threads;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    ThreadTotals thread;
    thread.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, thread.name);
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    // Only the first field is read: 2500000 ns becomes 2.5 ms. If the read fails, cpu_ms stays 0.
    if (schedstat >> run_ns) {
      thread.totals.cpu_ms = run_ns / 1e6;
    }
    std::ifstream status(task.path() / "status");
    std::string key;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        long value = 0;
        status >> value;
        thread.totals.switches += value;
        if (key == "voluntary_ctxt_switches:") {
          thread.totals.voluntary += value;
        }
      } else {
        // Skips the rest of a line with another key, so that the next read starts at a key.
        status.ignore(1 << 16, '\n');
      }
    }
    threads.push_back(std::move(thread));
  }
  return threads;
}

TaskTotals task_totals(pid_t pid) {
  TaskTotals totals;
  for (const auto& thread : thread_totals(pid)) {
    totals.cpu_ms += thread.totals.cpu_ms;
    totals.switches += thread.totals.switches;
    totals.voluntary += thread.totals.voluntary;
  }
  return totals;
}

}  // namespace vantiro::bench
