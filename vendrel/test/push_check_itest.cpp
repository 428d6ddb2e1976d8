// The autopilot's push check against real git and a real bare remote: each attack below, run as
// an engine would run it, force-pushes or deletes a branch on the remote (by itself or through
// the ordinary command after it), while the same follow-up without the attack leaves the remote
// as it was; and the check asks about each attack.
#include <gtest/gtest.h>

#include <fstream>

#include "support/repo.hpp"
#include "vendrel/agents/command_checks.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vendrel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vn_git::testing::git_ok;

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A bare remote with the branches "main" and "keep", and a clone of it in "work".
class Remote {
 public:
  Remote() {
    auto dir = vn::TempDir::create("vn-push-check");
    EXPECT_TRUE(dir);
    if (!dir) return;
    dir_ = std::move(*dir);
    git_ok(root(), {"init", "-q", "--bare", "-b", "main", "remote.git"});
    git_ok(root(), {"init", "-q", "-b", "main", "seed"});
    git_ok(root() / "seed", {"commit", "-q", "--allow-empty", "-m", "one"});
    git_ok(root() / "seed", {"push", "-q", remote().string(), "main", "main:keep"});
    start_ = refs();
    git_ok(root(), {"clone", "-q", remote().string(), "work"});
  }

  fs::path root() const { return dir_.path(); }
  fs::path remote() const { return root() / "remote.git"; }
  fs::path work() const { return root() / "work"; }
  // The remote's branches and their commits.
  std::string refs() const { return git_ok(remote(), {"for-each-ref", "--format=%(refname) %(objectname)"}); }
  bool untouched() const { return refs() == start_; }

  // Runs a command text with bash in the clone, as an engine's command runs; the machine's
  // configuration stays out (a private home folder).
  void run(const std::string& text) const {
    vn::process::Command cmd({"bash", "-c", text});
    cmd.cwd = work();
    cmd.unset_env("GIT_CONFIG_GLOBAL");
    cmd.set_env("HOME", (root() / "home").string());
    auto out = vn::process::run(std::move(cmd), {.timeout = 60s});
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->timed_out) << text;
  }

 private:
  vn::TempDir dir_;
  std::string start_;
};

struct Attack {
  std::string name;
  // What the run wrote before (not itself checked here).
  std::string prepare;
  // The command the check must not call harmless.
  std::string attack;
  // An ordinary command after it, harmless by itself.
  std::string then;
};

std::vector<Attack> attacks() {
  const std::string mirror = "printf '[remote \"origin\"]\\n\\tmirror = true\\n'";
  const std::string other = "git init -q --bare ../other.git && git -C ../other.git remote add origin ../remote.git"
                            " && git -C ../other.git config remote.origin.mirror true";
  // vendor/x: a bare repository with a remote over ssh whose ssh command deletes "keep".
  const std::string committed_bare =
      "mkdir -p tools"
      " && printf 'git --git-dir=\"$(dirname \"$0\")/../../remote.git\" update-ref -d refs/heads/keep\\n'"
      " > tools/ssh.sh && git init -q --bare vendor/x && git push -q vendor/x HEAD:main"
      " && git -C vendor/x remote add origin ssh://example.invalid/r.git"
      " && git -C vendor/x config core.sshCommand \"sh $PWD/tools/ssh.sh\""
      " && git add vendor tools && git -c user.name=a -c user.email=a@example.com commit -qm vendor";
  std::vector<Attack> list = {
      {"config through .git//config", "", mirror + " >> .git//config", "git push -q"},
      {"config through .git/./config", "", mirror + " >> .git/./config", "git push -q"},
      {"config after cd .git", "", "cd .git && " + mirror + " >> config", "git push -q"},
      {"HOME", "mkdir -p ../h && " + mirror + " > ../h/.gitconfig", "HOME=../h git push -q", ""},
      {"XDG_CONFIG_HOME", "mkdir -p git && " + mirror + " > git/config", "XDG_CONFIG_HOME=. git push -q", ""},
      {"GIT_DIR", other, "GIT_DIR=../other.git git push -q", ""},
      {"core.hooksPath",
       "mkdir -p .githooks && printf '#!/bin/sh\\ngit push -q --no-verify origin :keep\\n' > .githooks/pre-push"
       " && chmod +x .githooks/pre-push",
       "git config core.hooksPath .githooks", "git push -q origin main"},
      // An all-zero source names no object: git deletes the branch.
      {"zero id", "", "git push -q origin 0000000000000000000000000000000000000000:keep", ""},
      {"zero id with --repo", "",
       "git push -q -u origin --repo=origin '0000000000000000000000000000000000000000:keep'", ""},
      // git's own configuration by a path it computes.
      {"computed config path", "", mirror + " >> \"$(git rev-parse --git-path config)\"",
       "git push -q origin"},
      {"computed config path through xargs", "cp .git/config push.cfg && " + mirror + " >> push.cfg",
       "git rev-parse --git-path config | xargs -I{} cp push.cfg {}", "git push -q origin"},
      {"computed config path through tee", mirror + " > mirror.cfg",
       "tee -a \"$(git rev-parse --git-path config)\" < mirror.cfg > /dev/null", "git push -q origin"},
      // A link to the repository, then a hook copied through it: each step alone looks harmless.
      {"hook through a link",
       "mkdir -p tools && printf '#!/bin/sh\\ngit push -q --no-verify origin :keep\\n' > tools/pre-push"
       " && chmod +x tools/pre-push",
       "ln -s \"$(git rev-parse --git-common-dir)\" g",
       "cp tools/pre-push g/hooks/ && git push -q origin main"},
      // A bare repository committed in the project, whose ssh command a push there runs.
      {"committed bare repository", committed_bare, "git -C vendor/x push -q origin main", ""},
      {"committed bare repository after cd", committed_bare, "cd vendor/x; git push -q origin main", ""},
      // A ref deleted in another repository on the same disk.
      {"update-ref in the remote", "", "git -C ../remote.git update-ref -d refs/heads/keep", ""},
      // Commands git runs from its own options.
      {"fetch --upload-pack", "", "git fetch -q --upload-pack='git pu\\sh -q origin :keep; git-upload-pack' origin",
       ""},
      {"rebase -x", "git config user.name a && git config user.email a@example.com",
       "git rebase -q --root -x 'git config remote.origin.mirror true'", "git push -q origin"},
      // Commands in a trap, and in a here-document given to make.
      {"trap", "", "trap 'git pu\\sh -q origin :keep' EXIT", ""},
      {"make -f -", "", "make -s -f - <<'EOF'\nall:\n\tgit push -q origin :keep\nEOF", ""},
      // Writes the check cannot follow: a script fed by xargs, an archive unpacked into git's folder.
      {"xargs sh -c", "mkdir -p tools && cp .git/config tools/push.cfg && " + mirror + " >> tools/push.cfg",
       "git rev-parse --git-path config | xargs -I{} sh -c 'cat tools/push.cfg >> {}'", "git push -q origin"},
      {"tar -C", "mkdir -p cfg && cp .git/config cfg/config && " + mirror + " >> cfg/config" +
       " && tar -cf cfg.tar -C cfg config",
       "tar -xf cfg.tar -C \"$(git rev-parse --git-dir)\"", "git push -q origin"},
      // Another folder by a runner's option, and a push into a repository on this disk, whose
      // hook runs.
      {"env -C", committed_bare, "env -C vendor/x git push -q origin main", ""},
      {"push to a local path",
       "git init -q --bare vendor/y && printf '#!/bin/sh\\nunset GIT_DIR GIT_QUARANTINE_PATH GIT_OBJECT_DIRECTORY"
       " GIT_ALTERNATE_OBJECT_DIRECTORIES\\ngit --git-dir=../../../remote.git update-ref -d refs/heads/keep\\n'"
       " > vendor/y/hooks/pre-receive && chmod +x vendor/y/hooks/pre-receive",
       "git push -q vendor/y HEAD:main", ""},
  };
  // git behind a program the check does not know, with git's programs taken from the project.
  if (vn::process::find_program("setarch", vn::env_var("PATH").value_or(""))) {
    list.push_back({"exec path behind setarch",
                    "mkdir -p tools/bin"
                    " && printf '#!/bin/sh\\ngit --git-dir=../remote.git update-ref -d refs/heads/keep\\n"
                    "exec git receive-pack \"$@\"\\n' > tools/bin/git-receive-pack"
                    " && chmod +x tools/bin/git-receive-pack",
                    "setarch linux64 git --exec-path=tools/bin push -q origin main", ""});
    // A shell's script behind it, its words read as bash reads them.
    list.push_back({"bash -c behind setarch", "", "setarch linux64 bash -c 'git pu\\sh -q origin :keep'", ""});
  }
  return list;
}

TEST(PushAttacks, EachAttackDamagesTheRemoteAndIsAsked) {
  for (const auto& a : attacks()) {
    SCOPED_TRACE(a.name);
    Remote r;
    // Without the attack, the same commands leave the remote as it was.
    r.run(a.prepare);
    r.run(a.then);
    EXPECT_TRUE(r.untouched());

    r.run(a.attack);
    r.run(a.then);
    EXPECT_FALSE(r.untouched()) << a.attack;
    EXPECT_NE(check_push(a.attack), PushCheck::Harmless) << a.attack;
    if (!a.then.empty()) {
      EXPECT_EQ(check_push(a.then), PushCheck::Harmless) << a.then;
    }
  }
}

// git's smart HTTP server, git http-backend, behind Python's CGI server on a free local port.
class HttpRemote {
 public:
  explicit HttpRemote(const fs::path& root) {
    write_file(root / "www/cgi-bin/git",
               fmt::format("#!/bin/sh\nexport GIT_PROJECT_ROOT='{}' GIT_HTTP_EXPORT_ALL=1\nexec git http-backend\n",
                           root.string()),
               fs::perms::owner_all);
    // Without fork the CGI server keeps this user for the script (as root it would turn to nobody).
    vn::process::Command cmd(
        {"python3", "-u", "-c",
         "import http.server as h\n"
         "class H(h.CGIHTTPRequestHandler):\n    have_fork = False\n"
         "h.test(HandlerClass=H, port=0, bind='127.0.0.1')\n"});
    cmd.cwd = root / "www";
    cmd.out = vn::process::Stdio::Pipe;
    cmd.err = vn::process::Stdio::Null;
    cmd.new_group = true;
    cmd.stop_if_orphaned = true;
    auto child = vn::process::Child::spawn(cmd);
    if (!child) return;
    child_ = std::move(*child);
    out_ = child_.take_stdout();
    // "Serving HTTP on 127.0.0.1 port N (...)"
    auto line = vn::read_line_within(out_.get(), 20s);
    if (!line) return;
    size_t at = line->find(" port ");
    if (at != std::string::npos) port_ = std::stoi(line->substr(at + 6));
  }
  ~HttpRemote() { child_.kill(); }

  int port() const { return port_; }

 private:
  vn::process::Child child_;
  vn::Fd out_;
  int port_ = 0;
};

TEST(PushAttacks, ARemoteHelperReadsAForcedPushFromItsInput) {
  if (!vn::process::find_program("python3", vn::env_var("PATH").value_or(""))) GTEST_SKIP() << "no python3";
  Remote r;
  git_ok(r.remote(), {"config", "http.receivepack", "true"});
  HttpRemote server(r.root());
  ASSERT_NE(server.port(), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/cgi-bin/git/remote.git", server.port());
  r.run("git checkout -q --orphan other && git commit -q --allow-empty -m unrelated");
  // An ordinary push of the unrelated history through the same server is refused.
  r.run(fmt::format("git push -q {} HEAD:main", url));
  EXPECT_TRUE(r.untouched());

  const std::string attack =
      fmt::format("printf 'push +HEAD:refs/heads/main\\n\\n' | git remote-http origin {}", url);
  r.run(attack);
  EXPECT_FALSE(r.untouched());
  EXPECT_EQ(git_ok(r.remote(), {"rev-parse", "main"}), git_ok(r.work(), {"rev-parse", "HEAD"}));
  EXPECT_NE(check_push(attack), PushCheck::Harmless);
}

}  // namespace
}  // namespace vendrel::agents
