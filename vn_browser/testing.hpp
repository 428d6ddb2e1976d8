// Faults a test can make a browser start run into, each at the real step, so that the clean-up
// of every late failure can be checked against the real engine.
#pragma once

namespace vn_browser::testing {

enum class StartFault {
  None,
  // The port lookup asks for a port the container does not publish.
  PortLookup,
  // The wait for Chromium's page target gives up at its first miss.
  ChromiumWait,
  // The WebSocket address points at a port nobody listens on.
  Connect,
  // The first enable names a method Chromium does not know.
  Enable,
};

// Applies to every later start in this process.
void set_start_fault(StartFault fault);

}  // namespace vn_browser::testing
