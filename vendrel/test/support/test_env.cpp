/*
 * Supplies the parts of the test helpers that need the shell, the process table or a clock. The
 * fake tool keeps its state in files under `FAKE_DIR`, so separate runs of it share what `link`
 * recorded.
 */
#include "support/test_env.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "support/processes.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

namespace vendrel::test {

namespace {

// `where` takes the last matching line of `links`, so a later `link` wins over an earlier one.
// Stripping `/.git` from the common git folder turns a worktree into its main repository.
constexpr const char* kFakeScaffex = R"sh(
echo "$PWD|$*" >> "$FAKE_DIR/runs"
top=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null | sed 's|/\.git$||')
case "$1" in
  where)
    key=$(awk -F'|' -v d="$PWD" -v t="$top" '$1 == d || $1 == t { k = $2 } END { print k }' "$FAKE_DIR/links" 2>/dev/null)
    if [ -n "$key" ]; then echo "$key"; else echo "not registered"; fi ;;
  new-project) echo "created $2" ;;
  link) echo "$PWD|$2" >> "$FAKE_DIR/links"; echo "linked $2" ;;
  *) exit 9 ;;
esac
)sh";

}  // namespace

void write_fake_scaffex(const std::filesystem::path& dir, const std::filesystem::path& bin,
                        const std::vector<std::string>& layers) {
  write_script(dir / "tool" / "scaffex", kFakeScaffex);
  for (const auto& layer : layers) write_file(dir / "tool" / "layers" / layer / "layer.toml", "");
  std::filesystem::create_directories(bin);
  // With the error code, a link that already exists does not throw.
  std::error_code ec;
  std::filesystem::create_symlink(dir / "tool" / "scaffex", bin / "scaffex", ec);
}

std::string zsh_path() {
  auto zsh = vn::process::find_program("zsh", vn::env_var("PATH").value_or("/usr/bin:/bin"));
  return zsh ? zsh->string() : std::string("/usr/bin/zsh");
}

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing. Failing with EPERM still means the process exists, so only ESRCH
  // counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // The process can be reaped between the two looks.
  auto st = vn_engine::testing::process_stat(pid);
  return !st || st->state == 'Z';
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
              std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Asked before the deadline is looked at, so even a zero limit gets one check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace vendrel::test
