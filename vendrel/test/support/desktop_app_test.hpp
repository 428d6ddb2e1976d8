// A suite whose workbench talks to a session bus of its own, with a dunst notification daemon on
// the workbench's X screen: one bus, one daemon and one workbench for the whole test file. The
// suite's app_options() passes its options through with_desktop().
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "support/app_fixture.hpp"
#include "support/notify_daemon.hpp"

namespace vendrel::test {

template <typename Suite>
class DesktopAppTest : public AppTest<Suite> {
 protected:
  using Base = AppTest<Suite>;

  static AppOptions with_desktop(AppOptions options) {
    if (desk_) options.env.push_back({"DBUS_SESSION_BUS_ADDRESS", desk_->address()});
    return options;
  }
  static void SetUpTestSuite() {
    auto desk = NotifyDaemon::start_bus();
    if (!desk) {
      desk_error_ = desk.error().full();
      return;
    }
    desk_ = std::move(*desk);
    Base::SetUpTestSuite();
    if (Base::app_started()) {
      if (auto dunst = desk_->start_dunst(Base::app().display()); !dunst) desk_error_ = dunst.error().full();
    }
  }
  static void TearDownTestSuite() {
    Base::TearDownTestSuite();
    desk_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(desk_ && desk_error_.empty()) << "no notification daemon: " << desk_error_;
    Base::SetUp();
  }
  static NotifyDaemon& desk() { return *desk_; }

 private:
  static inline std::unique_ptr<NotifyDaemon> desk_;
  static inline std::string desk_error_;
};

}  // namespace vendrel::test
