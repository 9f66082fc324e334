// Helpers shared by the native tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/detail/fatal.hpp"

namespace vek::test {

// Restores an environment variable when it goes out of scope.
class EnvGuard {
  public:
    explicit EnvGuard(const char *name) : name_(name) {
        const char *v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    ~EnvGuard() {
        if (had_) {
            setenv(name_, value_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

  private:
    const char *name_;
    bool had_ = false;
    std::string value_;
};

// A fatal error observed through the library's test seam.
struct FatalError : std::runtime_error {
    std::string function;
    FatalError(const char *fn, const char *msg) : std::runtime_error(msg), function(fn) {}
};

// While alive, fatal errors throw FatalError instead of ending the process.
class CatchFatal {
  public:
    CatchFatal() { vek::detail::setFatalHook(&CatchFatal::hook); }
    ~CatchFatal() { vek::detail::setFatalHook(nullptr); }
    CatchFatal(const CatchFatal &) = delete;
    CatchFatal &operator=(const CatchFatal &) = delete;

  private:
    static void hook(const char *fn, const char *msg) { throw FatalError(fn, msg); }
};

// Runs f and returns "<function>: <message>" of the fatal error it raised, or "" when none.
template <typename F>
std::string fatalOf(F &&f) {
    CatchFatal guard;
    try {
        f();
    } catch (const FatalError &e) {
        return e.function + ": " + e.what();
    }
    return "";
}

// Captured standard output of f.
template <typename F>
std::string stdoutOf(F &&f) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Captured standard error of f.
template <typename F>
std::string stderrOf(F &&f) {
    std::fflush(stderr);
    ::testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return ::testing::internal::GetCapturedStderr();
}

} // namespace vek::test
