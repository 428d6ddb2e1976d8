// The image build and the docker runner against a fake `docker` on PATH that records what it was
// asked (the real engine's tests are in browser_itest.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_browser/browser.hpp"
#include "vn_browser/docker.hpp"

namespace {

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Puts a fake `docker` first on PATH for the life of the fixture. The script answers "image
// inspect" with failure, and "build" by recording the mode of the build folder and its files.
class FakeDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = vn::TempDir::create("vn-fake-docker");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::move(*dir);
    log_ = dir_.path() / "log";
    std::string script = fmt::format(R"sh(#!/bin/sh
log='{}'
echo "args: $*" >>"$log"
case "$1" in
  image) echo "Error: No such image: $3" >&2; exit 1 ;;
  build)
    for last; do :; done
    echo "mode: $(stat -c %a "$last")" >>"$log"
    echo "files: $(cd "$last" && ls | tr '\n' ' ')" >>"$log"
    echo "dockerfile: $(head -n 4 "$last/Dockerfile" | tail -n 1)" >>"$log"
    echo "folder: $last" >>"$log"
    if [ -n "$FAIL_BUILD" ]; then printf '  failed to solve: exit code 100  \n' >&2; exit 1; fi
    echo "sha256:0123" ;;
  rm)
    sleep 1
    echo "removed: $3" >>"$log"
    # Whether the process that asked is still running (not ended, not a zombie) once it is done.
    echo "caller: $(awk '/^State:/ {{print $2}}' /proc/$PPID/status 2>/dev/null || echo gone)" >>"$log" ;;
  run) echo "c0ffee$$" ;;
  port) echo "Error: No public port '$3' published for $2" >&2; exit 1 ;;
  *) exit 0 ;;
esac
)sh",
                                     log_.string());
    ASSERT_TRUE(vn::write_file_atomic(dir_.path() / "docker", script, 0755));
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", fmt::format("{}:{}", dir_.path().string(), old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAIL_BUILD");
  }

  std::string log() { return vn::read_file(log_).value_or(""); }
  std::string line(const std::string& key) {
    std::string text = log();
    auto at = text.find(key + ": ");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }

  vn::TempDir dir_;
  std::filesystem::path log_;
  std::string old_path_;
};

TEST_F(FakeDocker, TheImageIsBuiltFromAPrivateFolderThatIsRemovedAfterwards) {
  auto built = vn_browser::ensure_image();
  ASSERT_TRUE(built) << built.error();
  EXPECT_NE(log().find("args: image inspect vn-browser:3 --format {{.Id}}\n"), std::string::npos) << log();
  std::string folder = line("folder");
  EXPECT_NE(log().find(fmt::format("args: build -q -t vn-browser:3 {}\n", folder)), std::string::npos)
      << log();
  EXPECT_EQ(line("mode"), "700");
  EXPECT_EQ(line("files"), "Dockerfile entrypoint.sh live-start.sh live-stop.sh ");
  EXPECT_EQ(line("dockerfile"), "FROM debian:bookworm-slim");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Not a predictable, reused name.
  EXPECT_EQ(
      std::filesystem::path(folder).filename().string().find(fmt::format("vn-browser-build-{}", ::getpid())),
      std::string::npos);
}

TEST_F(FakeDocker, AFailedBuildReportsDockersMessageAndLeavesNoFolder) {
  ::setenv("FAIL_BUILD", "1", 1);
  auto built = vn_browser::ensure_image();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().full(), "docker build: failed to solve: exit code 100");
  EXPECT_FALSE(std::filesystem::exists(line("folder")));
  // Start stops at the build.
  auto started = vn_browser::Browser::start("never");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full(), "docker build: failed to solve: exit code 100");
  EXPECT_EQ(log().find("args: run"), std::string::npos);
}

TEST_F(FakeDocker, WithoutDockerTheStartSaysSo) {
  ::setenv("PATH", "/nonexistent", 1);
  auto started = vn_browser::Browser::start("x");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "run docker (is Docker installed and running?)");
  EXPECT_EQ(started.error().cause(), "No such file or directory");
  auto ps = vn_browser::run_docker({"ps"});
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message(), "run docker (is Docker installed and running?)");
}

// Each start makes a container of its own: a name no other start (of this or another workbench)
// uses, the owner's label, no port for CDP, on the record before `docker run`; a start that fails
// later removes that container by the id Docker gave, never by a name a newer container may hold.
TEST_F(FakeDocker, EachStartMakesALabelledContainerOfItsOwnAndRemovesItById) {
  vn_browser::set_owner("0123456789ab");
  std::vector<std::string> runs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::setenv("PATH", fmt::format("{}:{}", dir_.path().string(), old_path_).c_str(), 1);
    ::unlink(log_.c_str());
    auto started = vn_browser::Browser::start("s5");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().full().starts_with("docker port: ")) << started.error();
    const std::string text = log();
    const auto at = text.find("args: run ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string run = text.substr(at + 6, text.find('\n', at) - at - 6);
    runs.push_back(run);
    const std::vector<std::string> words = words_of(run);
    ASSERT_GE(words.size(), 5u) << run;
    EXPECT_EQ(words[3], "--name");
    const std::string name = words[4];
    EXPECT_TRUE(name.starts_with("vn-browser-0123456789ab-s5-")) << name;
    EXPECT_EQ(name.size(), std::string("vn-browser-0123456789ab-s5-").size() + 8) << name;
    EXPECT_NE(run.find(" --label vendrel.owner=0123456789ab "), std::string::npos) << run;
    EXPECT_NE(run.find(" -p 127.0.0.1::6080 "), std::string::npos) << run;
    EXPECT_EQ(run.find("9223"), std::string::npos) << run;
    EXPECT_EQ(run.find("9222"), std::string::npos) << run;
    // Removed by the id `docker run` printed; gone from the record.
    EXPECT_TRUE(line("removed").starts_with("c0ffee")) << log();
    EXPECT_EQ(log().find("args: rm -f " + name), std::string::npos) << log();
    EXPECT_TRUE(vn::process::registered_containers().empty());
  }
  EXPECT_NE(words_of(runs[0])[4], words_of(runs[1])[4]);
  vn_browser::set_owner("");
}

// A removal started just before the process ends is waited for, so that quitting right after a
// browser's stop leaves no container behind (without the wait the child would be gone while the
// slow `docker rm` still sleeps).
TEST_F(FakeDocker, AnExitWaitsForTheRemovalsStillRunning) {
  EXPECT_EXIT(
      {
        vn_browser::remove_container_in_background("vn-browser-s7", "vn-browser-s7");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(line("removed"), "vn-browser-s7") << log();
  EXPECT_NE(std::string("SRD").find(line("caller").substr(0, 1)), std::string::npos) << log();
  EXPECT_EQ(line("caller").size(), 1u) << log();
}

}  // namespace
