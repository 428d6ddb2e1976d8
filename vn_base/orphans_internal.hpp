// What the guardian's two halves share across files: the process's registry of what it told the
// guardian (orphans.cpp), the guardian's own loop and its reads of /proc and of the processes'
// marks (orphans_guardian.cpp), and the guardian's lines about containers (orphans_containers.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vn::process::detail {

struct Registry {
  std::mutex mu;
  int guardian = -1;  // the pipe's write end, non-blocking
  int file = -1;      // the record, appended to
  std::filesystem::path path;
  std::map<uint64_t, uint64_t> groups;  // group -> its leader's start time
  size_t lines = 0;                     // lines in the record
  bool later = false;                   // a guardian to spawn before the first group starts
  pid_t pid = -1;                       // the guardian's
  int how = 0;                          // how it was started (GuardianStart), for another
  bool watched = false;                 // a thread watches for the guardian's end
  std::string mark;                     // this process's own mark (own_mark)
  pid_t mark_of = -1;                   // the process it was made in: a forked one makes its own
  uint64_t marks = 0;                   // marks given out (new_mark)
  std::map<uint64_t, uint64_t> apart;   // sessions set apart -> their leader's start time
};

Registry& registry();

// One write of a short line to `fd` (none when it is -1).
void write_some(int fd, std::string_view text);

// The guardian's side (async-signal-safe, no allocation): a line about containers ("p PROGRAM",
// "c NAME", "r NAME"), false for any other line; and, once the pipe has closed, "PROGRAM rm -f"
// with every name still listed.
bool guardian_container_line(const char* p, const char* end);
void remove_guarded_containers();

// The workbench's side: the containers on the list, told again to a guardian that starts later.
void tell_containers(Registry& r);

// ---- orphans_guardian.cpp: async-signal-safe, no allocation.

// A decimal number at `p` (moved past it); false when there is no digit.
bool parse_number(const char*& p, const char* end, uint64_t& out);

// What /proc/PID/stat tells of a process: its state (field 3), parent (4), group (5), session (6),
// flags (9) and start time (22).
struct ProcStat {
  uint64_t parent = 0, group = 0, session = 0, start = 0;
  bool zombie = false;
  bool kernel = false;  // a kernel thread (flags, field 9)
};
bool read_proc_stat(uint64_t pid, ProcStat& out);
// The process group and the start time of a process.
bool read_stat(uint64_t pid, uint64_t& group, uint64_t& start);

// `sig` to the group when it still runs under the leader that had `start`.
bool signal_if_ours(uint64_t group, uint64_t start, int sig);
bool kill_group_if_ours(uint64_t group, uint64_t start);
bool group_is_gone(uint64_t group);

// A session or group set apart, by its id and its leader's start time.
struct ApartEntry {
  uint64_t id;
  uint64_t start;
};
// How many processes one sweep keeps track of.
inline constexpr size_t kSweepReached = 2048;
// "VN_WORK_MARK=" and a mark: hex digits and '-'.
inline constexpr size_t kMarkChars = 64;
inline constexpr size_t kMarkEntryChars = 96;

struct MarkSweep {
  const char* want = nullptr;  // the environment entry: kMarkVar, '=' and the mark
  size_t len = 0;
  bool prefix = false;  // the mark followed by '-' and more counts too
  // The last look found a process whose environment read empty: one in the middle of an exec
  // shows none until its new image is set up.
  bool unsettled = false;
  const ApartEntry* apart = nullptr;
  size_t apart_count = 0;
  // The processes signalled so far: neither signalled nor counted again.
  struct Reached {
    uint64_t pid, start;
  } reached[kSweepReached];
  size_t reached_count = 0;
};

bool valid_mark(const char* p, const char* end);
// Writes kMarkVar, '=' and the mark into `out`; gives its length.
size_t mark_entry(const char* mark, size_t mark_len, char (&out)[kMarkEntryChars]);
// One look at every process: `sig` to each that carries the mark, is not spared and was not
// reached before. Returns how many it reached.
size_t signal_marked_pass(MarkSweep& sweep, int sig);
// SIGKILL to every marked process, looking again while a look found one.
size_t kill_marked_all(MarkSweep& sweep);

// The guardian: reads the groups on `in` until the workbench's end of the pipe closes, then
// kills them.
[[noreturn]] void guardian_main(int in);

}  // namespace vn::process::detail
