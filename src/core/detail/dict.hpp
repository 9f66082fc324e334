// Ownership of the dictionaries that the JSON reader makes or that a writer builds to print: they
// own nothing by themselves, so everything they hold is handed to them before they go.
#pragma once

#include <memory>

#include "vekDict.h"

namespace vek::detail {

// Sets owns_elements in dict and in every dictionary nested in it.
inline void markOwning(vekDict *dict) {
    dict->owns_elements = true;
    for (vekKeyVal kv = vekDictFirst(dict); vekDictValidKey(kv); kv = vekDictNext(dict, kv)) {
        if (kv.val.type == VEK_TYPE_DICT && kv.val.dict_val != nullptr) markOwning(kv.val.dict_val);
    }
}

// Releases the dictionary with everything it holds; null is ignored.
inline void destroyDeep(vekDict *dict) {
    if (dict == nullptr) return;
    markOwning(dict);
    vekDestroyDict(&dict);
}

struct DeepDictDeleter {
    void operator()(vekDict *dict) const noexcept { destroyDeep(dict); }
};
using DeepDictPtr = std::unique_ptr<vekDict, DeepDictDeleter>;

} // namespace vek::detail
