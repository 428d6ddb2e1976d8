// The archive digest against coreutils' sha256sum.
#include <gtest/gtest.h>

#include <string>

#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_core/acp_registry.hpp"

namespace {

TEST(AcpRegistryDigest, MatchesSha256sumOnALargeFile) {
  auto dir = vn::TempDir::create();
  ASSERT_TRUE(dir);
  // 5 MB that are not a multiple of the read size, with every byte value.
  std::string data = vn::random_bytes(5 * 1024 * 1024 + 4099);
  const auto file = dir->path() / "agent.tar.gz";
  ASSERT_TRUE(vn::write_file_atomic(file, data));

  auto out = vn::process::run(vn::process::Command({"sha256sum", file.string()}),
                              {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.success()) << out->err;
  const std::string expected = out->out.substr(0, out->out.find(' '));
  ASSERT_EQ(expected.size(), 64u);

  auto digest = vn_core::acp_registry::sha256_file(file);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, expected);
}

}  // namespace
