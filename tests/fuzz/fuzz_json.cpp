// The JSON parser on arbitrary bytes: parsing must fail cleanly or give a tree that every printer,
// the copy and the typed reads handle, and whose printed text reads back to the same text; minify
// must stay inside its text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vekJson.h"

namespace {

std::string takeText(char *text) {
    if (text == nullptr) return std::string();
    std::string s(text);
    std::free(text);
    return s;
}

// A heap copy of exactly size bytes plus the terminator, so that any read past it is caught.
char *terminatedCopy(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) std::abort();
    std::memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = terminatedCopy(data, size);
    const char *end = nullptr;
    vekJson *tree = vekJsonParseWithOpts(text, &end, 0);
    if (tree == nullptr) {
        const char *at = vekJsonGetErrorPos();
        if (at != nullptr && (at < text || at > text + std::strlen(text))) std::abort();
    } else {
        if (end < text || end > text + std::strlen(text)) std::abort();
        const std::string compact = takeText(vekJsonPrintUnformatted(tree));
        const std::string pretty = takeText(vekJsonPrint(tree));
        const std::string buffered = takeText(vekJsonPrintBuffered(tree, 1, 1));
        // A parsed tree is never deeper than the printer accepts and holds only known kinds.
        if (compact.empty() || pretty.empty() || buffered.empty()) std::abort();
        vekJson *copy = vekJsonDuplicate(tree, 1);
        if (copy == nullptr || takeText(vekJsonPrintUnformatted(copy)) != compact) std::abort();
        vekJsonDelete(copy);
        // What the library prints, it reads back, numbers included (those beyond the doubles
        // print as null): printed again, it is the same text.
        vekJson *again = vekJsonParse(compact.c_str());
        if (again == nullptr || takeText(vekJsonPrintUnformatted(again)) != compact) std::abort();
        vekJsonDelete(again);
        // The first member's key read back as a key path (it may hold ':' and fail as a path).
        const vekJson *first = tree->first_child;
        if ((tree->type & 0xFF) == VEK_JSON_DICT && first != nullptr && first->key != nullptr) {
            vek::fuzz::guarded([&] { vekGetJNodeReference(tree, first->key); });
        }
        vekJsonDelete(tree);
    }
    vekJsonMinify(text);
    std::free(text);
    return 0;
}
