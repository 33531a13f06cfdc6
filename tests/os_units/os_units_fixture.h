#pragma once
// Shared fixture of the OS unit tests: every stand-in and every piece of
// process-wide OS-layer state back at its defaults before and after a test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "nn_os_units.h"
#include "os/nn_rsrc_perf.h"
#include "platform/aperture_driver.h"
#include "platform/compute_resource.h"
#include "platform/ksv.h"
#include "platform/tolk.h"

class OsUnits : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  static void reset_all() {
    rsrc_perf_test_reset();  // may still send a power-off: reset KSV after it
    nn_os_units_test_reset();
    compute_resource_test_reset();
    aperture_test_reset();
    ksv_test_reset();
    tolk_test_fail_next_cwu_lock(0);
  }

  // Polls cond every millisecond for at most limit.
  static bool wait_for(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static void begin_capture() { testing::internal::CaptureStdout(); }
  static std::string end_capture() { return testing::internal::GetCapturedStdout(); }
};
