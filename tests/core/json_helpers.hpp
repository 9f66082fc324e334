// Owned trees, printed texts and the link check shared by the JSON tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vekJson.h"

namespace vek::test::json {

struct TreeDeleter {
    void operator()(vekJson *j) const { vekJsonDelete(j); }
};
using Tree = std::unique_ptr<vekJson, TreeDeleter>;

inline Tree parse(const std::string &text) { return Tree(vekJsonParse(text.c_str())); }

// Takes a printed text (or null) and releases it.
inline std::string take(char *text) {
    if (text == nullptr) return "<null>";
    std::string s(text);
    std::free(text);
    return s;
}

inline std::string compact(const vekJson *j) { return take(vekJsonPrintUnformatted(j)); }

inline int kind(const vekJson *j) { return j->type & 0xFF; }

// Sibling and tail links of every container in the tree agree.
inline void expectLinksConsistent(const vekJson *node) {
    const vekJson *prev = nullptr;
    for (const vekJson *c = node->first_child; c != nullptr; c = c->next) {
        EXPECT_EQ(c->prev, prev);
        expectLinksConsistent(c);
        prev = c;
    }
    EXPECT_EQ(node->last_child, prev);
}

} // namespace vek::test::json
