// The screenshots a message names, shown under it: a click hands the file to the desktop's opener.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/test_env.hpp"
#include "vendrel/conversation/text_helpers.hpp"
#include "vn_base/fs.hpp"
#include "vn_ui/harness.hpp"

namespace vendrel::conversation {
namespace {

namespace fs = std::filesystem;

// The strip alone in a window, drawn from the given paths under the number 7, which the test's
// click id repeats.
class StripHost : public vn_ui::View {
 public:
  explicit StripHost(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  vn_ui::Element render(vn_ui::Context&) override {
    return vn_ui::div().id("host").size_full().child(render_image_strip(paths_, 7));
  }
  std::vector<std::string> paths_;
};

TEST(ImageStrip, AClickedShotOpensInTheDesktopsViewer) {
  auto tmp = vn::TempDir::create("vn-strip");
  ASSERT_TRUE(tmp);
  const fs::path bin = tmp->path() / "bin";
  const fs::path opened = tmp->path() / "opened.txt";
  test::write_script(bin / "xdg-open", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  test::ScopedEnv env;
  // The script's folder goes in front, so its xdg-open is found before an installed one, while the
  // rest of PATH stays usable.
  env.set("PATH", bin.string() + ":" + vn::env_var("PATH").value_or("/usr/bin:/bin"));

  const std::string first = (tmp->path() / "one.png").string();
  const std::string second = (tmp->path() / "two.png").string();
  vn_ui::TestApp app;
  vn_ui::TestWindow win(app, std::make_shared<StripHost>(std::vector<std::string>{first, second}), {800, 400});
  // The last number counts from 0, so shot-7-1 is two.png and a strip that opened the first shot
  // would fail.
  win.click("shot-7-1");
  // The script runs as a process of its own, hence the polling. It writes one line per argument,
  // so an extra argument fails the comparison too.
  ASSERT_TRUE(test::wait_for(
      [&] { return vn::read_file(opened).value_or("") == second + "\n"; }, std::chrono::seconds(10)))
      << vn::read_file(opened).value_or("(nothing opened)");
}

}  // namespace
}  // namespace vendrel::conversation
