// The image build and the docker runner against a fake `docker` on PATH that records what it was
// asked (the real engine's tests are in browser_itest.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "vn_base/fs.hpp"
#include "vn_browser/browser.hpp"
#include "vn_browser/docker.hpp"

namespace {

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
  EXPECT_NE(log().find("args: image inspect vn-browser:2 --format {{.Id}}\n"), std::string::npos) << log();
  std::string folder = line("folder");
  EXPECT_NE(log().find(fmt::format("args: build -q -t vn-browser:2 {}\n", folder)), std::string::npos)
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

// A removal started just before the process ends is waited for, so that quitting right after a
// browser's stop leaves no container behind (without the wait the child would be gone while the
// slow `docker rm` still sleeps).
TEST_F(FakeDocker, AnExitWaitsForTheRemovalsStillRunning) {
  EXPECT_EXIT(
      {
        vn_browser::remove_container_in_background("vn-browser-s7");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(line("removed"), "vn-browser-s7") << log();
  EXPECT_NE(std::string("SRD").find(line("caller").substr(0, 1)), std::string::npos) << log();
  EXPECT_EQ(line("caller").size(), 1u) << log();
}

}  // namespace
