// The text files of a FLIM model: statistics ("%f " values), biases (a count, then values) and
// kernel labels (a count, then integers). Every input is read by the three readers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "vekDecode.h"
#include "vekFLIM.h"

namespace {

// The prefix of a path ending in suffix.
std::string prefixOf(const char *path, const char *suffix) {
    const std::string p(path);
    return p.substr(0, p.size() - std::char_traits<char>::length(suffix));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        vek::fuzz::TempInput mean(data, size, "-mean.txt");
        const std::string prefix = prefixOf(mean.path(), "-mean.txt");
        // The deviations file holds the same text.
        if (FILE *fp = std::fopen((prefix + "-stdev.txt").c_str(), "wb")) {
            std::fwrite(data, 1, size, fp);
            std::fclose(fp);
        }
        float m[8], s[8];
        vek::fuzz::guarded([&] { vekReadMeanStdev(prefix.c_str(), m, s, 8); });
        std::remove((prefix + "-stdev.txt").c_str());
    }
    {
        vek::fuzz::TempInput bias(data, size, "-bias.txt");
        vek::fuzz::guarded([&] { std::free(vekReadBias(prefixOf(bias.path(), "-bias.txt").c_str())); });
    }
    {
        vek::fuzz::TempInput labels(data, size, "-labels.txt");
        vek::fuzz::guarded([&] { std::free(LoadKernelLabels(labels.path())); });
    }
    return 0;
}
