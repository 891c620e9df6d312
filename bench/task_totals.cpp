#include "task_totals.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace vantiro::bench {

TaskTotals task_totals(pid_t pid) {
  TaskTotals totals;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    if (schedstat >> run_ns) {
      totals.cpu_ms += run_ns / 1e6;
    }
    std::ifstream status(task.path() / "status");
    std::string key;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        long value = 0;
        status >> value;
        totals.switches += value;
      } else {
        status.ignore(1 << 16, '\n');
      }
    }
  }
  return totals;
}

}  // namespace vantiro::bench
