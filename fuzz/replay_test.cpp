// Replays every saved input of one fuzz target (fuzz/regressions/<target>/) as an ordinary test:
// the input passes when the target returns without crashing, hanging past the test's time limit,
// or tripping a sanitizer in a sanitized build. A target that compares two implementations must
// have compared at least one of its saved inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target that compares two implementations says how many inputs it compared; the replay fails
// when it compared none of the saved ones.
extern "C" [[gnu::weak]] size_t vn_fuzz_compared_inputs();
// The target's name and the source folder, given by each replay executable.
extern const char vn_fuzz_target[];
extern const char vn_fuzz_source_dir[];

namespace {

std::filesystem::path regressions_dir() {
  const char* src = std::getenv("VN_SOURCE_DIR");
  std::filesystem::path root = src ? src : vn_fuzz_source_dir;
  return root / "fuzz" / "regressions" / vn_fuzz_target;
}

void replay_saved_inputs() {
  auto dir = regressions_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no saved inputs at " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty()) << "no saved inputs at " << dir;
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  if (vn_fuzz_compared_inputs) {
    EXPECT_GT(vn_fuzz_compared_inputs(), 0u) << "none of the " << files.size() << " saved inputs was compared";
    std::printf("%zu of %zu saved inputs compared\n", vn_fuzz_compared_inputs(), files.size());
  }
}

class Replay : public testing::Test {
  void TestBody() override { replay_saved_inputs(); }
};

// The suite is named after the target (Fuzz_control, ...), so each replay is its own CTest test.
[[maybe_unused]] const bool registered = [] {
  const std::string suite = std::string("Fuzz_") + vn_fuzz_target;
  testing::RegisterTest(suite.c_str(), "EverySavedInputRunsToTheEnd", nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new Replay; });
  return true;
}();

}  // namespace
