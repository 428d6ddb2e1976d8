// The scripted stand-in for the model API (tests/fake_model/fake_model.mjs) on loopback, so the
// real Claude Code adapter can run whole sessions offline.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vn_base/fs.hpp"
#include "vn_base/json.hpp"
#include "vn_base/process.hpp"

namespace vn_engine::testing {

class FakeModel {
 public:
  // Starts the server with `script` (its JSON array of answers); url() is empty when it failed.
  explicit FakeModel(const vn::Json& script);
  ~FakeModel();
  const std::string& url() const { return url_; }
  // Every request the server recorded.
  vn::Json requests() const;
  // Lets the answers held for the gate `name` go (and any that come later).
  void open_gate(std::string_view name) const;

 private:
  vn::TempDir dir_;
  std::optional<vn::process::Child> child_;
  std::string url_;
};

}  // namespace vn_engine::testing
