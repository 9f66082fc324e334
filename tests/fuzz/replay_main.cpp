// Replays every file of the given directories (or the given files) through a fuzz target, so the
// kept corpus of malformed inputs runs as an ordinary regression test without libFuzzer. Under
// AddressSanitizer, as in the campaign, a single allocation over 2 GiB fails the replay: a reader
// that sizes a buffer from a header it has not checked against the file is caught even where the
// system would grant the memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#if defined(__SANITIZE_ADDRESS__)
#define VEK_REPLAY_MALLOC_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEK_REPLAY_MALLOC_LIMIT 1
#endif
#endif

#ifdef VEK_REPLAY_MALLOC_LIMIT
// The sanitizer runtime's hook interface (declared here: not every compiler installs its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

constexpr size_t kMallocLimit = size_t{2048} << 20;

void checkAllocation(const volatile void *, size_t size) {
    if (size > kMallocLimit) {
        std::fprintf(stderr, "allocation of %zu bytes exceeds the limit of %zu\n", size, kMallocLimit);
        std::abort();
    }
}

void ignoreFree(const volatile void *) {}

} // namespace
#endif

// The targets run every kept input under this driver (see fuzz_support.hpp).
namespace vek::fuzz {
bool replaying() { return true; }
} // namespace vek::fuzz

static int replay(const std::filesystem::path &file) {
    // Named first, so that a crash report says which input caused it.
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    std::fflush(stderr);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        std::exit(1);
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 1;
}

int main(int argc, char **argv) {
#ifdef VEK_REPLAY_MALLOC_LIMIT
    if (__sanitizer_install_malloc_and_free_hooks(checkAllocation, ignoreFree) == 0) {
        std::fprintf(stderr, "the sanitizer refused the allocation limit's hook\n");
        return 1;
    }
#endif
    int count = 0;
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto &entry : std::filesystem::directory_iterator(p)) {
                if (entry.is_regular_file()) count += replay(entry.path());
            }
        } else {
            count += replay(p);
        }
    }
    std::printf("replayed %d inputs\n", count);
    // A target whose folders hold nothing has checked nothing.
    if (count == 0) {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    return 0;
}
