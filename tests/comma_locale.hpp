// Host locales for the tests that run the library in a host's locale: de_DE.UTF-8, whose decimal
// separator is a comma, and tr_TR.UTF-8, whose tolower leaves 'I' alone (its lower case is the
// dotless i). Both are built with localedef into a temporary folder and reached through LOCPATH,
// so that such a test never depends on the locales a machine happens to have installed
// (scripts/setup installs the locale sources, the Debian package `locales`). A locale that cannot
// be built fails the test; it never skips.
#pragma once

#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace vek::test {

inline constexpr const char *kCommaLocale = "de_DE.UTF-8";
inline constexpr const char *kDotlessILocale = "tr_TR.UTF-8";

// The folder that holds the built locales: the one a test run shares (VEK_TEST_LOCPATH, which ctest
// sets and builds once for all the tests that take it), or one made for this process and removed at
// its end. Empty, after a failure of the calling test, when localedef cannot build them.
inline const std::string &commaLocaleFolder() {
    struct Folder {
        std::string path, why;
        bool owned = false;
        static bool holds(const std::string &dir) {
            for (const char *name : {kCommaLocale, kDotlessILocale}) {
                if (!exists(dir + "/" + name + "/LC_CTYPE")) return false;
            }
            return true;
        }
        Folder() {
            if (const char *shared = std::getenv("VEK_TEST_LOCPATH")) {
                if (holds(shared)) {
                    path = shared;
                } else {
                    why = std::string("VEK_TEST_LOCPATH=") + shared + " holds not both of " + kCommaLocale + " and " +
                          kDotlessILocale;
                }
                return;
            }
            char tmpl[] = "/tmp/vek-locale-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) {
                why = "cannot make a temporary folder";
                return;
            }
            const std::string dir = tmpl;
            for (const char *name : {kCommaLocale, kDotlessILocale}) {
                const std::string source(name, std::strchr(name, '.'));
                const std::string command =
                    "localedef -i " + source + " -f UTF-8 '" + dir + "/" + name + "' >'" + dir + "/log' 2>&1";
                const int status = std::system(command.c_str());
                if (status != 0 || !exists(dir + "/" + name + "/LC_CTYPE")) {
                    why = command + " failed (status " + std::to_string(status) + "):\n" + readFile(dir + "/log");
                    removeTree(dir);
                    return;
                }
            }
            path = dir;
            owned = true;
        }
        ~Folder() {
            if (owned) removeTree(path);
        }
    };
    static const Folder folder;
    if (folder.path.empty()) ADD_FAILURE() << "no host locales: " << folder.why;
    return folder.path;
}

// While alive, the process's locale is `name` (one of the two above) in every category, as a host's
// setlocale(LC_ALL, ...) makes it, and LOCPATH names the built locales (glibc reads it whenever
// setlocale looks a locale up, so that code which switches the process's locale and back finds it
// again); the locale and LOCPATH before come back at the end.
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
