// What the guardian's two halves share across files: the process's registry of what it told the
// guardian (orphans.cpp) and the guardian's lines about containers (orphans_containers.cpp).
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

}  // namespace vn::process::detail
