/*
 * Creates a new file beside a target under a name not yet taken. The target's path is split into
 * folder and name, the name is cut to leave room for the additions, and random characters are
 * drawn until an exclusive open succeeds. The caller owns the returned descriptor.
 */
#include "core/detail/temporary.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/detail/opens.hpp"

namespace vek::detail {

namespace {

// Longest file name the temporary may take (NAME_MAX of the usual file systems).
constexpr std::size_t kNameMax = 255;
constexpr int kRandomChars = 6;

// Six characters of [A-Za-z0-9] for a temporary's name, different on each call.
void randomChars(char *out, unsigned attempt) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomChars];
    // With GRND_NONBLOCK the call fails rather than waits for entropy; the fallback mixes in the
    // attempt number, so a retry at the same clock reading gets another seed.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long x = static_cast<unsigned long long>(now.tv_nsec) ^
                               (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ULL);
        for (unsigned char &b : bytes) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    for (int i = 0; i < kRandomChars; i++) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
}

} // namespace

int createTemporary(const std::string &target, bool keepExtension, mode_t mode, std::string *tmp) {
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A target ending in a slash leaves an empty name, which denotes a folder just as the dot
    // names do.
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return -1;
    }
    std::string ext;
    if (keepExtension) {
        const std::size_t dot = name.rfind('.');
        // A leading dot starts no extension: ".rc" gives none, "a.tar.gz" gives ".gz".
        if (dot != std::string::npos && dot > 0 && name.size() - dot <= 32) ext = name.substr(dot);
    }
    // ".<name>.XXXXXX<ext>" within a file name's length: a long name is shortened.
    const std::size_t room = kNameMax - 2 - kRandomChars - ext.size();
    // With ".png" the name keeps at most 255 - 2 - 6 - 4 = 243 bytes.
    if (name.size() > room) name.resize(room);
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        char chars[kRandomChars];
        randomChars(chars, attempt);
        *tmp = dir + "." + name + "." + std::string(chars, kRandomChars) + ext;
        const int fd = openFile(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a name collision is retried; another error returns at once with its errno.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace vek::detail
