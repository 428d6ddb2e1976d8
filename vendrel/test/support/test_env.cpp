#include "support/test_env.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "vn_base/fs.hpp"

namespace vendrel::test {

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // The process can be reaped between the two looks: its stat then reads as an error, not as
  // text (an istream would throw "No such process").
  auto stat = vn::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string& text = *stat;
  // The state follows the command name in parentheses: "123 (sleep) Z ...".
  auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vendrel::test
