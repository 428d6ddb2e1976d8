// Process groups that must not outlive this process. A process killed outright (SIGKILL, a crash)
// cannot stop the agents it started: they would run on, reparented to init, still editing files.
// So every group this process starts for its own work is written to a record file in its own data
// folder and told to a guardian, a small process (forked, or this program started again) that
// holds the read end of a pipe from this one. When that pipe ends (this process is gone, however it ended)
// the guardian kills exactly the groups it was told of that still run under the same leader (pid and start
// time). The next start kills what the record still lists, for when the guardian was killed too.
//
// Work that starts processes this one never sees start (an engine's commands) is also marked: its
// environment carries kMarkVar, this process's own random mark and a serial number, which every
// process it starts inherits from its first instant, whatever group, session or parent it has by
// then. The guardian, the next start (the record keeps the mark) and the end of the work itself
// end every process that carries the mark, except in the sessions set apart (set_apart): what a
// command detached into a session of its own (setsid), as a terminal leaves it, and what runs
// below it. A daemon that left its group in such a way lives on; a marked one never seen leaving
// (it left and lost its parent between two looks) is taken for the work's and ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"

namespace vn::process {

// How the guardian starts: forked from this process (before any thread starts), or as this same
// program started again with kGuardianArg (whose main calls run_guardian_if_asked first).
// Spawned, the guardian shares no memory with this process and costs it no copy of its pages,
// and it can start from any thread; it reads what it was told once it has loaded.
enum class GuardianStart { Fork, Spawn };

// Starts the guardian and gives its pid. Call once. Until then register_group only writes the
// record (when one is kept).
Result<pid_t> start_guardian(GuardianStart how = GuardianStart::Fork);

// Asks for a spawned guardian that starts at ensure_guardian: the first group's start (the
// process runners call it before starting a group that must not outlive this process), or
// earlier when this process calls it.
void start_guardian_later();
// Starts the guardian asked for by start_guardian_later, unless one runs. Gives the running
// guardian's pid; none when no guardian was asked for (or it could not start before).
Result<std::optional<pid_t>> ensure_guardian();

// The argument that makes this program the guardian.
inline constexpr std::string_view kGuardianArg = "--vn-guardian";
// When the command line asks for the guardian, becomes it and never returns. Call first in main.
void run_guardian_if_asked(int argc, char** argv);

// From now on the groups go to `path` too, a file made afresh with mode 0600. Call it after
// kill_recorded_groups(path) has read what an earlier run left there.
Status keep_record(const std::filesystem::path& path);

// A process group and the start time that tells it from a later group of the same id: its
// leader's, or, with the leader gone, the earliest of its processes'.
struct GroupOf {
  pid_t group = 0;
  uint64_t start = 0;
  bool operator==(const GroupOf&) const = default;
};

// What processes descending from `group` have made for themselves (setsid, setpgid), seen as a
// terminal sees its jobs. `groups`: each group that a process of `group` started apart from it (a
// command), and each other group in the session of a command's process (a job of the command's).
// `apart`: each session that a process of a command made for itself (a daemon that detached
// itself), with its leader's start time (the earliest of its processes' when the leader is gone);
// what runs below it is no command's. A process that left and whose parent has gone since
// (reparented to init) is not found: call this while the work runs.
struct Below {
  std::vector<GroupOf> groups;
  std::vector<GroupOf> apart;
};
Below groups_below(pid_t group);

// Sends `sig` to the group when it still runs under the same leader (as kill_recorded_groups
// judges it); false when it does not, or the signal failed.
bool signal_group_if_ours(const GroupOf& group, int sig);

// Puts the group that `pgid` leads (a child just started in a session of its own, not yet
// reaped) on the record and tells the guardian. Does nothing when neither runs.
void register_group(pid_t pgid);
// The same for a group found running (groups_below), with the start time it was found with.
void register_group(const GroupOf& group);
// Called once the group's leader has been reaped: the group leaves the record when nothing of
// it runs any more (what still runs stays until it is gone).
void release_group(pid_t pgid);

// Sends `sig` to every group on this process's record that still runs under the same leader,
// and once to every process that carries this process's mark outside the sessions set apart:
// for an orderly end, what the guardian would do once this process is gone, done first. Returns
// how many groups and marked processes it reached.
size_t signal_registered_groups(int sig);

// The variable that marks the processes of a piece of work (see the top of this file).
inline constexpr std::string_view kMarkVar = "VN_WORK_MARK";
// A fresh mark for one piece of work, for kMarkVar in the environment of the process that starts
// it: this process's own mark (made once, told to the guardian, kept on the record), '-' and a
// serial number.
std::string new_mark();
// A session, or group, that a marked process made for itself and that the work's end must leave
// (with what runs below it): `session.group` is its id, `session.start` its leader's start time.
// Told to the guardian and kept on the record.
void set_apart(const GroupOf& session);
// Sends `sig` once to every process whose environment carries `mark` (from new_mark), unless it,
// or a process it descends from, runs in a session set apart. Returns how many it reached.
size_t signal_marked(std::string_view mark, int sig);
// Kills (SIGKILL) every such process, looking again until none is left (what they started
// meanwhile included). Returns how many it killed.
size_t kill_marked(std::string_view mark);

// The start time of a process (clock ticks after boot, /proc/PID/stat), or nullopt when there
// is no such process. A zombie still has its start time.
std::optional<uint64_t> start_time(pid_t pid);

// Kills (SIGKILL) every group that the record at `path` lists and that still runs under the same
// leader: the leader runs with the listed start time, or it is gone and every process of the group
// started no earlier than it did; then every process that carries the mark the record lists,
// outside the sessions it lists as set apart. Returns how many groups and marked processes it
// killed; a missing record is none.
Result<size_t> kill_recorded_groups(const std::filesystem::path& path);

// Containers of a container engine (Docker) that must not outlive this process either. Each is
// told to the guardian by its name before it is made, so that it is covered from its first
// instant; when the pipe ends the guardian, once the groups are killed, runs `PROGRAM rm -f` with
// every name still on its list and waits for it (30 s at most). A name must stand for one
// container only (never given again), since the guardian may remove it after this process let go
// of it. `program` is the engine's command line as an absolute path; a name holds no line break.
// Does nothing to a name or program that cannot be told in one line.
void register_container(std::string_view program, std::string_view name);
// The container is gone (or was never made): it leaves the list.
void release_container(std::string_view name);
// The names on the list, in order.
std::vector<std::string> registered_containers();

}  // namespace vn::process
