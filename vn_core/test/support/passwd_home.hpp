// This user's home folder as the password database gives it, read here on its own so that a test
// does not take it from the code it checks.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>

inline std::string passwd_home() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir) return "(none)";
  return found->pw_dir;
}
