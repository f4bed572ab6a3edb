// How a long-lived task shows in the agent's status table, for the folders that run such
// tasks without knowing the table (the agent fills it in when it wires them).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qv {

// Held for the life of a task: made when the task starts ("Started"), destroyed when it
// ends ("Exited"; a fault being unwound is reported first where the report keeps a handle).
class TaskReport {
 public:
  virtual ~TaskReport() = default;
  // The task works: a report with a handle stores "OK"; a plain one ignores it.
  virtual void Ok() {}
};

struct TaskReporter {
  // "Started" now and "Exited" at the end of the report's life.
  std::function<std::unique_ptr<TaskReport>(const std::string& name)> Scope;
  // The same through a handle the task refreshes with Ok().
  std::function<std::unique_ptr<TaskReport>(const std::string& name)> Handle;
};

// The report a reporter makes, or none when the reporter is not set (tests, tools).
inline std::unique_ptr<TaskReport> StartTaskReport(
    const std::function<std::unique_ptr<TaskReport>(const std::string&)>& make,
    const std::string& name) {
  return make ? make(name) : nullptr;
}

}  // namespace qv
