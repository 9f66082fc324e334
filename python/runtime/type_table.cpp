// The type table shared by every module built the same way: a ring of the loaded modules'
// descriptor lists, published as the capsule runtime_data.type_pointer_capsule, so that a record
// made by one module is accepted by another and class registrations are seen by both.
#include "pyvek_runtime.hpp"

#include <cstdio>

namespace vek::py {

namespace {

constexpr const char *kCapsuleName = "runtime_data.type_pointer_capsule";

constinit ModuleTypes *gModule = nullptr;   // this module's list
constinit PyObject *gTypeCache = nullptr;   // type name -> capsule of TypeInfo *

bool inRing(ModuleTypes *head, ModuleTypes *module) {
    ModuleTypes *m = head;
    do {
        if (m == module) return true;
        m = m->next;
    } while (m && m != head);
    return false;
}

// Binary search over a module's descriptors, which are sorted by key.
TypeInfo *findKey(const ModuleTypes *module, const char *key) {
    size_t lo = 0, hi = module->size;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = std::strcmp(module->types[mid]->key, key);
        if (c == 0) return module->types[mid];
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}

void releaseTable(PyObject *capsule) {
    auto *head = static_cast<ModuleTypes *>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (!head) {
        PyErr_Clear();
        return;
    }
    ModuleTypes *m = head;
    do {
        for (size_t i = 0; i < m->size; ++i) {
            TypeInfo *ty = m->types[i];
            if (!ty->ownsClassData || !ty->classData) continue;
            ClassData *data = ty->classData;
            ty->classData = nullptr;
            ty->ownsClassData = 0;
            Py_XDECREF(data->klass);
            Py_XDECREF(data->newraw);
            Py_XDECREF(data->destroy);
            std::free(data);
        }
        m = m->next;
    } while (m && m != head);
    releaseThisName();
}

bool altMatches(const char *display, const char *name) {
    size_t n = std::strlen(name);
    for (const char *p = display;;) {
        const char *bar = std::strchr(p, '|');
        size_t len = bar ? static_cast<size_t>(bar - p) : std::strlen(p);
        if (len == n && std::strncmp(p, name, n) == 0) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

} // namespace

const char *shownType(const TypeInfo *ty, char *buffer, size_t size) {
    if (!ty) return "?";
    const char *bar = std::strrchr(ty->display, '|');
    std::snprintf(buffer, size, "%s", bar ? bar + 1 : ty->display);
    return buffer;
}

bool joinTypeTable(ModuleTypes *module) {
    if (!module->next) module->next = module;
    gModule = module;
    auto *head = static_cast<ModuleTypes *>(PyCapsule_Import(kCapsuleName, 0));
    if (!head) PyErr_Clear();
    if (head && head->version != kTableVersion) head = nullptr; // another layout: keep our own
    if (!head) {
        PyObject *runtimeData = PyImport_AddModule("runtime_data"); // borrowed
        if (!runtimeData) return false;
        PyObject *capsule = PyCapsule_New(module, kCapsuleName, releaseTable);
        if (!capsule) return false;
        if (PyModule_AddObject(runtimeData, "type_pointer_capsule", capsule) < 0) {
            Py_DECREF(capsule);
            return false;
        }
        return true;
    }
    if (!inRing(head, module)) {
        module->next = head->next;
        head->next = module;
    }
    // Use one descriptor per key: where another module already has the key, take its descriptor.
    for (size_t i = 0; i < module->size; ++i) {
        for (ModuleTypes *m = module->next; m && m != module; m = m->next) {
            TypeInfo *found = findKey(m, module->types[i]->key);
            if (found && found != module->types[i]) {
                module->types[i] = found;
                break;
            }
        }
    }
    return true;
}

TypeInfo *typeQuery(const char *name) {
    if (!gTypeCache) {
        gTypeCache = PyDict_New();
        if (!gTypeCache) return nullptr;
    }
    PyObject *cached = PyDict_GetItemString(gTypeCache, name); // borrowed
    if (cached) return static_cast<TypeInfo *>(PyCapsule_GetPointer(cached, nullptr));
    if (!gModule) return nullptr;
    ModuleTypes *m = gModule;
    do {
        for (size_t i = 0; i < m->size; ++i) {
            TypeInfo *ty = m->types[i];
            if (!altMatches(ty->display, name)) continue;
            PyObject *capsule = PyCapsule_New(ty, nullptr, nullptr);
            if (capsule) {
                PyDict_SetItemString(gTypeCache, name, capsule);
                Py_DECREF(capsule);
            }
            PyErr_Clear();
            return ty;
        }
        m = m->next;
    } while (m && m != gModule);
    return nullptr;
}

} // namespace vek::py
