// A comma-decimal locale for the tests that run the library in a host's locale: de_DE.UTF-8, built
// with localedef into a temporary folder and reached through LOCPATH, so that such a test never
// depends on the locales a machine happens to have installed (scripts/setup installs the locale
// sources, the Debian package `locales`). A locale that cannot be built fails the test; it never
// skips.
#pragma once

#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace vek::test {

inline constexpr const char *kCommaLocale = "de_DE.UTF-8";

// The folder that holds the built locale: the one a test run shares (VEK_TEST_LOCPATH, which ctest
// sets and builds once for all the tests that take it), or one made for this process and removed at
// its end. Empty, after a failure of the calling test, when localedef cannot build it.
inline const std::string &commaLocaleFolder() {
    struct Folder {
        std::string path, why;
        bool owned = false;
        Folder() {
            if (const char *shared = std::getenv("VEK_TEST_LOCPATH")) {
                if (exists(std::string(shared) + "/" + kCommaLocale + "/LC_NUMERIC")) {
                    path = shared;
                } else {
                    why = std::string("VEK_TEST_LOCPATH=") + shared + " holds no " + kCommaLocale;
                }
                return;
            }
            char tmpl[] = "/tmp/vek-locale-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) {
                why = "cannot make a temporary folder";
                return;
            }
            const std::string dir = tmpl;
            const std::string command =
                "localedef -i de_DE -f UTF-8 '" + dir + "/" + kCommaLocale + "' >'" + dir + "/log' 2>&1";
            const int status = std::system(command.c_str());
            if (status != 0 || !exists(dir + "/" + kCommaLocale + "/LC_NUMERIC")) {
                why = command + " failed (status " + std::to_string(status) + "):\n" + readFile(dir + "/log");
                removeTree(dir);
                return;
            }
            path = dir;
            owned = true;
        }
        ~Folder() {
            if (owned) removeTree(path);
        }
    };
    static const Folder folder;
    if (folder.path.empty()) ADD_FAILURE() << "no comma-decimal locale: " << folder.why;
    return folder.path;
}

// While alive, the process's locale is `name` in every category, as a host's setlocale(LC_ALL, ...)
// makes it, and LOCPATH names the built locale (glibc reads it whenever setlocale looks a locale
// up, so that code which switches the process's locale and back finds it again); the locale and
// LOCPATH before come back at the end.
class HostLocale {
  public:
    explicit HostLocale(const char *name = kCommaLocale) : locpath_("LOCPATH") {
        const char *before = setlocale(LC_ALL, nullptr);
        previous_ = before != nullptr ? before : "C";
        const std::string &folder = commaLocaleFolder();
        if (folder.empty()) return;
        setenv("LOCPATH", folder.c_str(), 1);
        active_ = setlocale(LC_ALL, name) != nullptr;
        if (!active_) ADD_FAILURE() << "setlocale(LC_ALL, \"" << name << "\") failed with LOCPATH=" << folder;
    }
    ~HostLocale() { setlocale(LC_ALL, previous_.c_str()); }
    HostLocale(const HostLocale &) = delete;
    HostLocale &operator=(const HostLocale &) = delete;
    explicit operator bool() const { return active_; }

  private:
    EnvGuard locpath_;
    std::string previous_;
    bool active_ = false;
};

} // namespace vek::test
