// The processes a running workbench has started, read from /proc: for end-to-end tests that check
// what runs while the app works and that nothing is left once it is done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vendrel::test {

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string command;      // its arguments joined by spaces
  std::string environment;  // its variables, each ended by a NUL
};

// Every live process that /proc shows (zombies left out).
std::vector<Process> all_processes();
// The processes whose parent chain leads to `root`.
std::vector<Process> descendants(pid_t root);
// Whether the process has VN_DATA_DIR set to `data` in its environment, as everything the
// workbench starts inherits.
bool carries_data_dir(const Process& p, const std::filesystem::path& data);
// What the workbench `root` started: the processes below it, and those anywhere else (an orphan
// adopted by another process) that carry its data folder `data`. `root` itself is left out.
std::vector<Process> processes_of_app(pid_t root, const std::filesystem::path& data);
// The children of `parent` that have ended and were never waited for, by pid.
std::vector<pid_t> zombies_of(pid_t parent);
// One line "  PID COMMAND" a process, each after a line feed, to print.
std::string listing(const std::vector<Process>& list);
// `text` with every `secret` in it replaced by "<secret>", fit to print.
std::string hide(std::string text, std::string_view secret);

}  // namespace vendrel::test
