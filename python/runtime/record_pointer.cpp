// The RecordPointer object type, proxy instances, class registration and attachment.
#include "pyvek_runtime.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The sanitizer's view of the heap, when the process runs under it (the test build): whether an address
// is poisoned (freed, or a red zone), and whether it starts a live block (a block of no bytes is
// poisoned, and live).
extern "C" {
int __asan_address_is_poisoned(void const volatile *address) __attribute__((weak));
int __sanitizer_get_ownership(const volatile void *address) __attribute__((weak));
}

namespace vek::py {

struct Ties {
    // An object the record keeps alive, and the record it refers to through it (a link, counted among
    // that record's referrers while this record is there), or null.
    struct Kept {
        PyObject *object;
        RecordPointer *link;
        bool inherited = false; // a former value of a shared member that the record reaches through it
    };
    using Value = MemberValue; // no object: none yet
    std::vector<Kept> kept;                          // every reference held
    std::unordered_map<const void *, Value> members; // by the member's address; every reference held
};

namespace {

constinit PyTypeObject *gRecordPointerType = nullptr;

RecordPointer *asRP(PyObject *o) { return reinterpret_cast<RecordPointer *>(o); }
PyObject *asObject(RecordPointer *rp) { return reinterpret_cast<PyObject *>(rp); }

// The registry: every object of the module with a non-null address, listed by address, so that the
// module finds the objects of a record it lets go of or that the library released. A C++ map from
// the address to the first object of that address (the others are linked through prevAt and nextAt),
// made at the first use and kept to the end of the process. No state of the interpreter (a pending
// exception, the recursion limit, an interrupt) can make a lookup or a removal fail, and only the
// first object of an address allocates.
using Registry = std::unordered_map<const void *, RecordPointer *>;
constinit Registry *gAt = nullptr;

// The registry entries visited (registryVisits): only the runtime's own bookkeeping writes it.
constinit Py_ssize_t gVisits = 0;

RecordPointer *visited(RecordPointer *rp) {
    ++gVisits;
    return rp;
}

// Runs f, whose C++ containers may allocate: false with MemoryError when they cannot.
template <typename F>
bool allocating(F f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
}

RecordPointer *firstAt(const void *ptr) {
    if (!gAt || !ptr) return nullptr;
    const auto found = gAt->find(ptr);
    return found == gAt->end() ? nullptr : found->second;
}

// Lists rp under its address: false with MemoryError, rp unlisted, when the registry cannot grow.
bool enlist(RecordPointer *rp) {
    return !rp->ptr || allocating([rp] {
        if (!gAt) gAt = new Registry;
        const auto [at, added] = gAt->try_emplace(rp->ptr, rp);
        if (!added) {
            rp->nextAt = at->second;
            at->second->prevAt = rp;
            at->second = rp;
        }
        return true;
    });
}

// Takes rp off the registry (once: a deferred deallocation comes here again).
void delist(RecordPointer *rp) {
    if (!rp->ptr || !gAt) return;
    if (rp->prevAt) {
        rp->prevAt->nextAt = rp->nextAt;
    } else {
        const auto at = gAt->find(rp->ptr);
        if (at == gAt->end() || at->second != rp) return; // not listed
        if (rp->nextAt) {
            at->second = rp->nextAt;
        } else {
            gAt->erase(at);
        }
    }
    if (rp->nextAt) rp->nextAt->prevAt = rp->prevAt;
    rp->prevAt = rp->nextAt = nullptr;
}

PyObject *staleUse(RecordPointer *rp, const char *what) {
    char shown[256];
    PyErr_Format(PyExc_ValueError, "stale reference: its '%s' was released or replaced by an earlier call; %s",
                 shownType(rp->ty, shown, sizeof shown), what);
    return nullptr;
}

RecordPointer *ownerOf(const RecordPointer *rp) { return rp->owner ? asRP(rp->owner) : nullptr; }

// Calls f on every object of the tree below top (top included), without recursion: the objects that
// live through one directly are linked from it, and each leads back up through its owner. f must not
// change the tree.
template <typename F>
void forTree(RecordPointer *top, F f) {
    RecordPointer *r = top;
    while (true) {
        f(visited(r));
        if (r->firstView) {
            r = r->firstView;
            continue;
        }
        while (r != top && !r->nextView) r = ownerOf(r);
        if (r == top) return;
        r = r->nextView;
    }
}

// The holds (or referrers: `count`) of every object of the tree below rp: known at the top of a tree
// (`total`), counted elsewhere.
Py_ssize_t treeCount(RecordPointer *rp, Py_ssize_t RecordPointer::*count, Py_ssize_t RecordPointer::*total) {
    if (!rp->owner) return rp->*total;
    Py_ssize_t n = 0;
    forTree(rp, [&n, count](RecordPointer *r) { n += r->*count; });
    return n;
}

// Whether rp's record is still there: no object on the way to its owner was invalidated (a stale
// object that still owns its record was only let go of by hand, and its record lives on).
bool recordAlive(const RecordPointer *rp) {
    const auto gone = [](const RecordPointer *r) { return r->stale && !r->own; };
    return !gone(rp) && !gone(rp->root);
}

bool livesThrough(const RecordPointer *rp, const RecordPointer *through) {
    if (!through->owner) return rp->root == through; // the top of a tree: what lives through it shares it
    for (; rp; rp = ownerOf(rp)) {
        if (visited(const_cast<RecordPointer *>(rp)) == through) return true;
    }
    return false;
}

// rp lives through owner from now on (null: through no object). Its tree moves along: what holds or
// refers to an object of it now counts at the top of the owner's tree, and every object of it stays
// stale if it was, and goes stale if the owner is.
void setOwner(RecordPointer *rp, RecordPointer *owner) {
    RecordPointer *was = ownerOf(rp);
    if (was == owner) return;
    const bool stale = !live(rp) || (owner && !live(owner));
    Py_ssize_t holds = 0, referrers = 0;
    forTree(rp, [&](RecordPointer *r) {
        holds += r->holds;
        referrers += r->referrers;
    });
    if (was) {
        rp->root->treeHolds -= holds;
        rp->root->treeReferrers -= referrers;
        if (rp->prevView) {
            rp->prevView->nextView = rp->nextView;
        } else {
            was->firstView = rp->nextView;
        }
        if (rp->nextView) rp->nextView->prevView = rp->prevView;
        rp->prevView = rp->nextView = nullptr;
    }
    Py_XINCREF(asObject(owner));
    rp->owner = owner ? asObject(owner) : nullptr;
    RecordPointer *root = rp;
    if (owner) {
        rp->nextView = owner->firstView;
        if (owner->firstView) owner->firstView->prevView = rp;
        owner->firstView = rp;
        root = owner->root;
    }
    forTree(rp, [root, stale](RecordPointer *r) {
        r->root = root;
        if (stale) r->stale = 1;
    });
    rp->treeHolds = rp->treeReferrers = 0;
    root->treeHolds += holds;
    root->treeReferrers += referrers;
    Py_XDECREF(asObject(was));
}

// One more (or one fewer) live record refers to the record of link.
void countReferrer(RecordPointer *link, Py_ssize_t by) {
    visited(link)->referrers += by;
    link->root->treeReferrers += by;
}

// One more (or one fewer) live record refers to the value of a shared member, and relies on its size
// when the member says so.
void countValue(const Ties::Value &value, Py_ssize_t by) {
    RecordPointer *link = value.link;
    if (!value.object || !link) return;
    countReferrer(link, by);
    if (value.pin) {
        link->pinners += by;
        if (by > 0) link->pinnedBy = value.pin;
    }
}

// The record of rp went (released, or replaced under it): what it refers to, through its links and
// its shared members' values, stops counting it. Runs no Python code: the references themselves stay
// until the object goes.
void unlink(RecordPointer *rp) {
    if (rp->flags & kUnlinked) return;
    rp->flags |= kUnlinked;
    if (!rp->ties) return;
    for (const Ties::Kept &k : rp->ties->kept) {
        if (k.link) countReferrer(k.link, -1);
    }
    for (const auto &[slot, value] : rp->ties->members) countValue(value, -1);
}

// Lets go of everything rp keeps (once its record went, or it goes itself): its ties leave it first,
// as releasing the references may run Python code that comes back to it.
void dropTies(RecordPointer *rp) {
    Ties *ties = rp->ties;
    if (!ties) return;
    rp->ties = nullptr;
    for (const Ties::Kept &k : ties->kept) {
        Py_DECREF(k.object);
        Py_XDECREF(asObject(k.link));
    }
    for (const auto &[slot, value] : ties->members) {
        Py_XDECREF(value.object);
        Py_XDECREF(asObject(value.link));
    }
    delete ties;
}

// rp's ties, made when it has none: null with MemoryError when they cannot be.
Ties *tiesOf(RecordPointer *rp) {
    if (!rp->ties) {
        rp->ties = new (std::nothrow) Ties;
        if (!rp->ties) PyErr_NoMemory();
    }
    return rp->ties;
}

// Ownership changes hands only where it cannot make a second owner: an object gives its ownership up
// (and may take it back), but one that does not own its record (a view, a borrowed result, a record
// another one took over) never becomes its owner.
void giveUp(RecordPointer *rp) {
    if (!rp->own) return;
    rp->own = 0;
    rp->flags |= kGaveUp;
}

bool takeBack(RecordPointer *rp, const char *method) {
    if (!live(rp)) {
        staleUse(rp, "it cannot be owned");
        return false;
    }
    if (rp->own) return true;
    if (!(rp->flags & kGaveUp)) {
        PyErr_Format(PyExc_ValueError,
                     "%s: the object does not own its record (a view of another record's member, a borrowed result, "
                     "or a record another one took over): it cannot become a second owner",
                     method);
        return false;
    }
    rp->own = 1;
    rp->flags &= ~kGaveUp;
    return true;
}

PyObject *rpDisown(PyObject *self, PyObject *) {
    giveUp(asRP(self));
    Py_RETURN_NONE;
}

PyObject *rpAcquire(PyObject *self, PyObject *) {
    if (!takeBack(asRP(self), "acquire")) return nullptr;
    Py_RETURN_NONE;
}

PyObject *rpOwn(PyObject *self, PyObject *args) {
    PyObject *value = nullptr;
    if (!PyArg_UnpackTuple(args, "own", 0, 1, &value)) return nullptr;
    const int previous = asRP(self)->own;
    if (value) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return nullptr;
        if (!truth) {
            giveUp(asRP(self));
        } else if (!takeBack(asRP(self), "own")) {
            return nullptr;
        }
    }
    return PyBool_FromLong(previous);
}

PyObject *rpAppend(PyObject *self, PyObject *next) {
    if (!isRecordPointer(next)) {
        PyErr_SetString(PyExc_TypeError, "RecordPointer.append expects a RecordPointer");
        return nullptr;
    }
    // The new object goes right after self, in front of self's former next objects; it must not
    // already be in self's chain, or the chain would loop back on itself.
    for (PyObject *o = self; o; o = asRP(o)->next) {
        if (o == next) {
            PyErr_SetString(PyExc_TypeError, "RecordPointer.append would create a cycle");
            return nullptr;
        }
    }
    PyObject *rest = asRP(self)->next;
    PyObject *dropped = asRP(next)->next;
    asRP(next)->next = rest; // takes over self's reference to rest
    Py_INCREF(next);
    asRP(self)->next = next;
    Py_XDECREF(dropped);
    Py_RETURN_NONE;
}

PyObject *rpNext(PyObject *self, PyObject *) {
    PyObject *n = asRP(self)->next;
    if (!n) Py_RETURN_NONE;
    Py_INCREF(n);
    return n;
}

PyObject *rpVisits(PyObject *, PyObject *) { return PyLong_FromSsize_t(registryVisits()); }

PyObject *rpProblems(PyObject *, PyObject *);

// The listed objects, and the references they keep in all (kept objects and members' values): a loop
// that keeps as much as it lets go of leaves both where they were.
PyObject *rpCounts(PyObject *, PyObject *) {
    Py_ssize_t objects = 0, kept = 0;
    if (gAt) {
        for (const auto &[at, first] : *gAt) {
            for (RecordPointer *r = first; r; r = r->nextAt) {
                ++objects;
                if (r->ties) kept += Py_ssize_t(r->ties->kept.size() + r->ties->members.size());
            }
        }
    }
    return Py_BuildValue("(nn)", objects, kept);
}

PyMethodDef rpMethods[] = {
    {"disown", rpDisown, METH_NOARGS, "Stops owning the record: releasing this object no longer releases it."},
    {"acquire", rpAcquire, METH_NOARGS,
     "Owns the record again after disown(): releasing this object releases it. ValueError for an object "
     "that never owned it."},
    {"own", rpOwn, METH_VARARGS,
     "own([value]) -> bool: the ownership flag; with value, also gives it up or takes it back as disown() "
     "and acquire() do."},
    {"append", rpAppend, METH_O, "append(obj): links obj as the next object of the chain."},
    {"next", rpNext, METH_NOARGS, "The next object of the chain, or None."},
    {"_registry_visits", rpVisits, METH_NOARGS | METH_STATIC,
     "The registry entries the module's runtime visited so far (for tests of its cost)."},
    {"_runtime_counts", rpCounts, METH_NOARGS | METH_STATIC,
     "_runtime_counts() -> (objects, kept): the live objects the module's runtime lists, and the references "
     "they keep alive (for the tests of its memory)."},
    {"_runtime_problems", rpProblems, METH_NOARGS | METH_STATIC,
     "_runtime_problems() -> list of str: what breaks the runtime's own rules among the live objects (a "
     "listed object without references, a live object whose record was freed, counts that disagree with a "
     "recount); empty when they hold (for the tests)."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *rpRepr(PyObject *self) {
    char shown[256];
    const char *type = shownType(asRP(self)->ty, shown, sizeof shown);
    PyObject *repr = PyUnicode_FromFormat("<RecordPointer of type '%s' at %p%s>", type, asRP(self)->ptr,
                                          live(asRP(self)) ? "" : " (stale)");
    if (repr && asRP(self)->next) {
        PyObject *nextRepr = PyObject_Repr(asRP(self)->next);
        if (!nextRepr) {
            Py_DECREF(repr);
            return nullptr;
        }
        PyObject *joined = PyUnicode_FromFormat("%U, %U", repr, nextRepr);
        Py_DECREF(repr);
        Py_DECREF(nextRepr);
        repr = joined;
    }
    return repr;
}

// A stale object has no address to give: what was there is gone.
PyObject *rpInt(PyObject *self) {
    if (!live(asRP(self))) return staleUse(asRP(self), "it has no address");
    return PyLong_FromVoidPtr(asRP(self)->ptr);
}

PyObject *rpRichCompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !isRecordPointer(a) || !isRecordPointer(b)) Py_RETURN_NOTIMPLEMENTED;
    bool same = asRP(a)->ptr == asRP(b)->ptr;
    return PyBool_FromLong(op == Py_EQ ? same : !same);
}

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Calls a destructor entry. The module's own (a C function of one argument) is called directly: the
// interpreter's call would refuse it near the recursion limit, and the record would be left behind.
PyObject *callDestroy(PyObject *destroy, PyObject *arg) {
    if (PyCFunction_Check(destroy) && (PyCFunction_GET_FLAGS(destroy) & METH_O)) {
        return PyCFunction_GET_FUNCTION(destroy)(PyCFunction_GET_SELF(destroy), arg);
    }
    return PyObject_CallOneArg(destroy, arg);
}

// Releases the record the object owns through the destructor entry of its class, or, for a type
// without a class (the holder of a retired record among them), through dispose with the release it was
// handed out with. `alive`: the object itself may be handed to the destructor entry (it is being
// cleared, or finalized on its way out); in its deallocation the entry is given an object of its own.
void releaseOwned(RecordPointer *rp, bool alive) {
    if (!rp->own || !rp->ptr) return;
    PyObject *self = asObject(rp);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ClassData *data = rp->ty ? rp->ty->classData : nullptr;
    if (data && data->destroy) {
        // The destructor entry takes the record from the object that releases it, whatever refers
        // to it: nothing can reach the object any more.
        rp->flags |= kReleasing;
        PyObject *result;
        if (alive && data->destroyTakesObject) {
            result = callDestroy(data->destroy, self);
        } else {
            PyObject *borrowed = newPointerObject(rp->ptr, rp->ty, false);
            if (borrowed) asRP(borrowed)->flags |= kReleasing;
            result = borrowed ? callDestroy(data->destroy, borrowed) : nullptr;
            Py_XDECREF(borrowed);
        }
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_WriteUnraisable(data->destroy);
        }
        rp->own = 0;
    } else if (rp->release) {
        rp->own = 0;
        dispose(rp->ptr, rp->release, rp->count);
    } else if (rp->ty && !interpreterFinalizing()) {
        // At shutdown the module's class table goes before the last proxies do: the records are
        // left to the ending process, and there is nothing to report.
        rp->own = 0;
        char shown[256];
        std::printf("RecordPointer: no destructor found for '%s'; the record is not released\n",
                    shownType(rp->ty, shown, sizeof shown));
        std::fflush(stdout);
    }
    PyErr_Restore(type, value, traceback);
}

// An owning object releases its record when it goes: on its own deallocation (through this finalizer,
// which its deallocation calls while the object may still be handed to the destructor entry), or when
// the collector clears it. The collector finalizes every object of a garbage set before it clears any,
// and their finalizers (`__del__`) may read these records or keep them alive: a finalizer the collector
// calls releases nothing.
void rpFinalize(PyObject *self) {
    if (asRP(self)->flags & kReleasing) releaseOwned(asRP(self), true);
}

// The record goes first, then what it pointed to: the kept arguments are released only once nothing
// can reach them through the record any more. The owner goes last; a chain of views (a walk along a
// linked list) is released through the interpreter's trashcan, which bounds the depth of nested
// deallocations whatever the length of the chain. The trashcan may defer the rest of the deallocation
// while other Python code runs (a finalizer of an object dropped further up): before it can, the dead
// object leaves the registry, its links stop counting and its weak references are cleared, so that
// nothing hands it out again. (A deferred deallocation runs this function again from the start: each
// of these steps happens once.)
void rpDealloc(PyObject *self) {
    RecordPointer *rp = asRP(self);
    if (rp->own && rp->ptr) rp->flags |= kReleasing;
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected
    PyObject_GC_UnTrack(self);
    // Finalized before (by a collection whose finalizers kept it alive, or its own deallocation that
    // a finalizer resurrected): no finalizer runs again, and the record goes here.
    releaseOwned(rp, false);
    delist(rp);
    unlink(rp);
    if (rp->weakrefs) PyObject_ClearWeakRefs(self);
    Py_TRASHCAN_BEGIN(self, rpDealloc)
    Py_CLEAR(rp->next);
    dropTies(rp);
    // Nothing lives through it any more (each such object holds it): leaving its tree moves nothing.
    setOwner(rp, nullptr);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
    Py_TRASHCAN_END
}

// A result that keeps an argument whose proxy in turn holds the result (a view kept alive by its
// owner, say) forms a cycle; the collector finds it through these two.
int rpTraverse(PyObject *self, visitproc visit, void *arg) {
    RecordPointer *rp = asRP(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(rp->next);
    Py_VISIT(rp->owner);
    if (rp->ties) {
        for (const Ties::Kept &k : rp->ties->kept) {
            Py_VISIT(k.object);
            Py_VISIT(asObject(k.link));
        }
        for (const auto &[slot, value] : rp->ties->members) {
            Py_VISIT(value.object);
            Py_VISIT(asObject(value.link));
        }
    }
    return 0;
}

// Every finalizer of the garbage set ran: the record goes, then what the object keeps.
int rpClear(PyObject *self) {
    RecordPointer *rp = asRP(self);
    releaseOwned(rp, true);
    unlink(rp);
    Py_CLEAR(rp->next);
    dropTies(rp);
    setOwner(rp, nullptr);
    return 0;
}

} // namespace

PyTypeObject *recordPointerType() { return gRecordPointerType; }

bool isRecordPointer(PyObject *obj) {
    // Records made by another module of the shared table come in that module's own type object of
    // the same layout.
    if (Py_TYPE(obj) == gRecordPointerType) return true;
    const char *name = std::strrchr(Py_TYPE(obj)->tp_name, '.');
    return name && std::strcmp(name, ".RecordPointer") == 0;
}

namespace {
constinit PyObject *gThisName = nullptr;
}

PyObject *thisName() {
    if (!gThisName) gThisName = PyUnicode_InternFromString("this");
    return gThisName;
}

void releaseThisName() { Py_CLEAR(gThisName); }

bool initModuleObjects(const char *typeName) {
    if (!thisName()) return false;
    if (gRecordPointerType) return true;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("Address of one library record, its type descriptor and whether it "
                                        "owns the record.")},
        {Py_tp_dealloc, reinterpret_cast<void *>(rpDealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(rpTraverse)},
        {Py_tp_clear, reinterpret_cast<void *>(rpClear)},
        {Py_tp_finalize, reinterpret_cast<void *>(rpFinalize)},
        {Py_tp_repr, reinterpret_cast<void *>(rpRepr)},
        {Py_tp_richcompare, reinterpret_cast<void *>(rpRichCompare)},
        {Py_nb_int, reinterpret_cast<void *>(rpInt)},
        {Py_tp_methods, rpMethods},
        {0, nullptr},
    };
    static PyMemberDef members[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(RecordPointer, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot allSlots[sizeof slots / sizeof slots[0] + 1];
    size_t i = 0;
    for (; slots[i].slot; ++i) allSlots[i] = slots[i];
    allSlots[i++] = {Py_tp_members, members};
    allSlots[i] = {0, nullptr};
    // Only the module makes record pointers: one made from Python would have no record, no type and no
    // place in the registry.
    static PyType_Spec typeSpec = {typeName, sizeof(RecordPointer), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   allSlots};
    gRecordPointerType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&typeSpec));
    return gRecordPointerType != nullptr;
}

PyObject *newPointerObject(void *ptr, TypeInfo *ty, bool own) {
    RecordPointer *rp = PyObject_GC_New(RecordPointer, gRecordPointerType);
    if (!rp) return nullptr;
    rp->ptr = ptr;
    rp->ty = ty;
    rp->own = own ? 1 : 0;
    rp->stale = 0;
    rp->next = nullptr;
    rp->weakrefs = nullptr;
    rp->ties = nullptr;
    rp->release = nullptr;
    rp->count = 0;
    rp->owner = nullptr;
    rp->length = -1;
    rp->prevAt = rp->nextAt = nullptr;
    rp->flags = 0;
    rp->inner = -1;
    rp->pin = nullptr;
    rp->holds = 0;
    rp->referrers = 0;
    rp->root = rp;
    rp->firstView = rp->prevView = rp->nextView = nullptr;
    rp->treeHolds = 0;
    rp->treeReferrers = 0;
    rp->pinners = 0;
    rp->pinnedBy = nullptr;
    if (!enlist(rp)) {
        // Not made: the record stays with the caller.
        rp->own = 0;
        rp->ptr = nullptr;
        Py_DECREF(rp);
        return nullptr;
    }
    PyObject_GC_Track(rp);
    return reinterpret_cast<PyObject *>(rp);
}

namespace {

// The Python result for a new RecordPointer (stolen): an instance of the descriptor's registered
// class holding it, or the bare object. On failure the object stops owning its record first, which
// then stays with the caller.
PyObject *asInstance(PyObject *rp, TypeInfo *ty) {
    ClassData *data = ty->classData;
    if (!data) return rp;
    PyObject *instance;
    if (data->newraw) {
        instance = PyObject_CallOneArg(data->newraw, data->klass);
    } else {
        PyObject *empty = PyTuple_New(0);
        PyTypeObject *klass = reinterpret_cast<PyTypeObject *>(data->klass);
        instance = empty ? klass->tp_new(klass, empty, nullptr) : nullptr;
        Py_XDECREF(empty);
    }
    if (!instance || PyObject_GenericSetAttr(instance, thisName(), rp) < 0) {
        asRP(rp)->own = 0;
        Py_DECREF(rp);
        Py_XDECREF(instance);
        return nullptr;
    }
    Py_DECREF(rp);
    return instance;
}

} // namespace

PyObject *fromRecord(void *ptr, TypeInfo *ty, bool own) {
    if (!ptr) Py_RETURN_NONE;
    PyObject *rp = newPointerObject(ptr, ty, own);
    return rp ? asInstance(rp, ty) : nullptr;
}

PyObject *fromOwned(void *ptr, TypeInfo *ty, Release release, Py_ssize_t count, Py_ssize_t length) {
    if (!ptr) Py_RETURN_NONE;
    PyObject *rp = newPointerObject(ptr, ty, true);
    if (!rp) {
        dispose(ptr, release, count);
        return nullptr;
    }
    // A module that describes the type as a class hands its instances out instead; its destructor
    // entry then goes first.
    asRP(rp)->release = release;
    asRP(rp)->count = count;
    asRP(rp)->length = length;
    PyObject *result = asInstance(rp, ty);
    if (!result) dispose(ptr, release, count);
    return result;
}

namespace {

// Adds the objects (null and None skipped) to what rp keeps alive. With `records`, the record each
// one stands for (the RecordPointer a call took from it, or the one its "this" leads to) becomes a
// link of rp: rp's record refers to it, and it counts rp among its referrers (referredTo) until rp's
// record goes. A record that rp is, or lives through, is no referrer of its own. What the objects stand
// for is found first (a "this" may run Python code), then room is made: false with the exception set,
// nothing changed, when either fails.
bool keepObjects(RecordPointer *rp, std::initializer_list<Kept> kept, bool records) {
    std::vector<Ties::Kept> adding; // the links: new references
    const auto fail = [&adding] {
        for (const Ties::Kept &k : adding) Py_XDECREF(asObject(k.link));
        return false;
    };
    if (!allocating([&] { return adding.reserve(kept.size()), true; })) return false;
    for (const Kept &k : kept) {
        if (!k.object || k.object == Py_None) continue;
        PyObject *link = nullptr;
        if (records) {
            link = k.record ? Py_NewRef(asObject(k.record)) : recordPointerOf(k.object);
            if (!link && PyErr_Occurred()) return fail();
            if (link && livesThrough(rp, asRP(link))) Py_CLEAR(link);
        }
        adding.push_back({k.object, asRP(link)});
    }
    if (adding.empty()) return true;
    Ties *ties = tiesOf(rp);
    if (!ties || !allocating([&] { return ties->kept.reserve(ties->kept.size() + adding.size()), true; })) {
        return fail();
    }
    for (const Ties::Kept &k : adding) {
        Py_INCREF(k.object);
        ties->kept.push_back(k); // takes over the link's reference
        if (k.link && !(rp->flags & kUnlinked)) {
            k.link->referrers += 1;
            k.link->root->treeReferrers += 1;
        }
    }
    return true;
}

} // namespace

bool keepIn(RecordPointer *holder, std::initializer_list<Kept> kept) {
    return !holder || keepObjects(holder, kept, true);
}

namespace {

// The RecordPointer of an entry's result (the result itself, or its attribute "this"), as a new
// reference; null with an exception set when it has none.
PyObject *resultPointer(PyObject *result) {
    PyObject *pointer = isRecordPointer(result) ? Py_NewRef(result) : PyObject_GetAttr(result, thisName());
    if (pointer && !isRecordPointer(pointer)) {
        PyErr_SetString(PyExc_TypeError, "a kept argument needs a record pointer to hold it");
        Py_CLEAR(pointer);
    }
    return pointer;
}

} // namespace

PyObject *keepArguments(PyObject *result, std::initializer_list<Kept> kept) {
    if (!result || result == Py_None) return result;
    PyObject *pointer = resultPointer(result);
    if (!pointer || !keepObjects(asRP(pointer), kept, true)) Py_CLEAR(result);
    Py_XDECREF(pointer);
    return result;
}

PyObject *keepAsMember(PyObject *result, const void *slot, Kept value, const Pin *pin) {
    if (!result || result == Py_None) return result;
    PyObject *pointer = resultPointer(result);
    Dropped dropped; // the member of a new record held nothing the record kept
    if (!pointer || !keepMember(asRP(pointer), slot, value, dropped, pin)) Py_CLEAR(result);
    Py_XDECREF(pointer);
    return result;
}

// ---- Lifetime ----------------------------------------------------------------------------------

// What lives through the object goes stale with it: at once unless the object is the top of its
// tree, which they ask (live).
void markStale(RecordPointer *rp) {
    rp->stale = 1;
    if (rp->owner) forTree(rp, [](RecordPointer *r) { r->stale = 1; });
}

// An object inside a tree goes stale with everything below it at once (makeStale, setOwner): only
// the top is asked besides the object itself.
bool live(const RecordPointer *rp) { return !rp->stale && !rp->root->stale; }

PyObject *fromView(void *ptr, TypeInfo *ty, RecordPointer *owner, PyObject *through, Py_ssize_t length,
                   Py_ssize_t inner, const Pin *pin) {
    if (!ptr) Py_RETURN_NONE;
    PyObject *rp = newPointerObject(ptr, ty, false);
    if (!rp) return nullptr;
    asRP(rp)->length = length;
    asRP(rp)->inner = inner;
    asRP(rp)->pin = pin;
    if (owner) setOwner(asRP(rp), owner);
    // The proxy instance it was read through goes with it, as its record does.
    if (through && through != asObject(owner) && !isRecordPointer(through) &&
        !keepObjects(asRP(rp), {Kept{through}}, false)) {
        Py_DECREF(rp);
        return nullptr;
    }
    return asInstance(rp, ty);
}

namespace {

bool viewOf(PyObject *view, RecordPointer *owner, PyObject *through) {
    if (view == Py_None) return true;
    PyObject *rp = view;
    Py_INCREF(rp);
    if (!isRecordPointer(rp)) {
        Py_SETREF(rp, PyObject_GetAttr(view, thisName()));
        if (!rp) return false;
        if (!isRecordPointer(rp)) {
            Py_DECREF(rp);
            PyErr_SetString(PyExc_TypeError, "a view needs a record pointer");
            return false;
        }
    }
    if (!asRP(rp)->own && asRP(rp) != owner && !asRP(rp)->owner && owner) setOwner(asRP(rp), owner);
    bool done =
        through == asObject(owner) || isRecordPointer(through) || keepObjects(asRP(rp), {Kept{through}}, false);
    Py_DECREF(rp);
    return done;
}

} // namespace

bool viewsOf(PyObject *result, RecordPointer *owner, PyObject *through) {
    if (!result || !PyDict_Check(result)) return !result || viewOf(result, owner, through);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(result, &pos, &key, &value)) {
        if (!viewOf(value, owner, through)) return false;
    }
    return true;
}

namespace {

// The object that owns the record of descriptor ty at ptr (an object a call handed out as the
// record's owner, not a view; one given to delete_ while others refer to its record still owns it,
// until it goes with the record), or null.
RecordPointer *ownerAt(const void *ptr, const TypeInfo *ty) {
    for (RecordPointer *r = firstAt(ptr); r; r = r->nextAt) {
        if (visited(r)->own && r->ty == ty) return r;
    }
    return nullptr;
}

} // namespace

namespace {

// Whether view v, at the address of a value a shared member lets go of, reaches that record without
// the value's object: v keeps the object already, or (`byTree`: the value reaches its record through
// its tree alone) keeps a live object of the same record in the value's tree (an earlier value read
// the same way, which reaches it as the value did). Keeping one object per record and tree is enough:
// a loop that alternates a member between two values keeps one of each, whatever the number of
// assignments.
bool reachesWithout(const RecordPointer *v, const MemberValue &old, bool byTree) {
    if (!v->ties) return false;
    const RecordPointer *link = old.link;
    for (const Ties::Kept &k : v->ties->kept) {
        if (k.object == old.object) return true;
        if (byTree && k.link && k.link->ptr == link->ptr && k.link->ty == link->ty && k.link->root == link->root &&
            live(k.link)) {
            return true;
        }
    }
    return false;
}

// Whether the value's object reaches its record through its tree alone: no object on its way up to the
// top keeps a record or a former value of its own (which another object of the tree may lack). A value
// deep in its tree (a view read far along a linked set) is not asked: its objects are heirs, as they
// may be anyway, and a change costs the same at any depth.
bool byTreeAlone(RecordPointer *link) {
    constexpr int kAsked = 64;
    int asked = 0;
    for (RecordPointer *r = link; r && r != link->root; r = ownerOf(r)) {
        if (++asked > kAsked) return false;
        if (!visited(r)->ties) continue;
        for (const Ties::Kept &k : r->ties->kept) {
            if (k.link || k.inherited) return false;
        }
    }
    return true;
}

// What object r keeps for a shared member's value: a record that r is, or lives through, is no
// referrer of its own (nor relied on).
Ties::Value valueFor(RecordPointer *r, PyObject *object, RecordPointer *link, const Pin *pin) {
    if (!object) return {};
    const bool counted = link && !livesThrough(r, link);
    return {object, counted ? link : nullptr, counted ? pin : nullptr};
}

bool sameValue(const Ties::Value &a, const Ties::Value &b) {
    return a.object == b.object && a.link == b.link && a.pin == b.pin;
}

} // namespace

bool MemberChange::prepare(RecordPointer *rp, const void *slot, Kept value, Dropped &dropped, const Pin *pin) {
    if (!rp || !slot) return true;
    PyObject *object = value.object != nullptr && value.object != Py_None ? value.object : nullptr;
    PyObject *link = nullptr; // the RecordPointer the value stands for, or null
    if (object) {
        link = value.record ? Py_NewRef(asObject(value.record)) : recordPointerOf(object);
        if (!link && PyErr_Occurred()) return false;
    }
    // The change holds what it will store (the value's object may be one made on the spot).
    if (!dropped.reserve(2)) {
        Py_XDECREF(link);
        return false;
    }
    dropped.add(Py_XNewRef(object));
    dropped.add(link);
    return prepareValue(rp, slot, object, asRP(link), pin, dropped);
}

bool MemberChange::prepareValue(RecordPointer *rp, const void *slot, PyObject *object, RecordPointer *link,
                                const Pin *pin, Dropped &dropped) {
    rp_ = rp;
    slot_ = slot;
    object_ = object;
    link_ = link;
    pin_ = pin;
    std::size_t drops = 0;
    return allocating([&] {
        // The objects that keep the value: rp and every object it lives through, and where one of them
        // does not own its record while another object does (a view read through a record that only
        // refers to it: a graph's data set), that one with every object it lives through.
        std::vector<RecordPointer *> starts{rp};
        std::unordered_set<RecordPointer *> kept;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (kept.count(starts[i])) continue;
            for (RecordPointer *r = starts[i]; r && kept.insert(r).second; r = ownerOf(r)) {
                chain_.push_back(visited(r));
                RecordPointer *owner = r->own ? nullptr : ownerAt(r->ptr, r->ty);
                if (owner) starts.push_back(owner);
            }
        }
        for (RecordPointer *r : chain_) {
            Ties *ties = tiesOf(r);
            if (!ties) return false;
            const Ties::Value old = ties->members.try_emplace(slot).first->second;
            if (!old.object || sameValue(old, valueFor(r, object, link, pin))) continue;
            drops += 2;
            if (!old.link || old.object == object) continue;
            const bool byTree = byTreeAlone(old.link);
            for (RecordPointer *v = firstAt(old.link->ptr); v; v = v->nextAt) {
                if (visited(v) == old.link || v->own || !live(v)) continue;
                // A view in the value's own tree reaches the record as the value does, when the value
                // does so through the tree alone (the object at the top keeps what every object of its
                // tree reaches by): it needs nothing more. So do the earlier values such a view was
                // given, which a loop of assignments would otherwise make heirs of each later one.
                if ((byTree && v->root == old.link->root) || reachesWithout(v, old, byTree)) continue;
                bool listed = false;
                for (const auto &[heir, kept] : heirs_) listed = listed || (heir == v && kept.object == old.object);
                if (!listed) heirs_.emplace_back(v, old);
            }
        }
        for (const auto &[heir, kept] : heirs_) {
            Ties *ties = tiesOf(heir);
            if (!ties) return false;
            std::size_t more = 0;
            for (const auto &[other, v] : heirs_) more += other == heir ? 1 : 0;
            ties->kept.reserve(ties->kept.size() + more);
        }
        return dropped.reserve(drops);
    });
}

void MemberChange::make(Dropped &dropped) {
    for (RecordPointer *r : chain_) {
        const auto found = r->ties->members.find(slot_);
        Ties::Value &held = found->second;
        const Ties::Value now = valueFor(r, object_, link_, pin_);
        if (!sameValue(held, now)) {
            if (!(r->flags & kUnlinked)) {
                countValue(now, 1);
                countValue(held, -1);
            }
            Py_XINCREF(now.object);
            Py_XINCREF(asObject(now.link));
            dropped.add(held.object);
            dropped.add(asObject(held.link));
            held = now;
        }
        if (!held.object) r->ties->members.erase(found);
    }
    for (const auto &[heir, value] : heirs_) {
        Py_INCREF(value.object);
        Py_INCREF(asObject(value.link));
        heir->ties->kept.push_back({value.object, value.link, true});
        if (!(heir->flags & kUnlinked)) countReferrer(value.link, 1);
    }
    chain_.clear();
    heirs_.clear();
}

bool keepMember(RecordPointer *rp, const void *slot, Kept value, Dropped &dropped, const Pin *pin) {
    MemberChange change;
    if (!change.prepare(rp, slot, value, dropped, pin)) return false;
    change.make(dropped);
    return true;
}

bool Adoption::prepare(RecordPointer *taken, RecordPointer *taker, Dropped &dropped) {
    taken_ = taken;
    taker_ = taker;
    // A record that its taker lives through already (records that own each other) stays without
    // an owner: the chain must not loop.
    moves_ = taken && taker && !livesThrough(taker, taken);
    if (!moves_ || !taken->ties) return true;
    // What the shared members of taken's record, and of the records it holds, keep (the values taken
    // keeps: keepMember keeps each one on the whole way up) is kept by taker's chain from then on.
    return allocating([&] {
        changes_.reserve(taken->ties->members.size());
        for (const auto &[slot, value] : taken->ties->members) {
            if (!value.object) continue;
            changes_.emplace_back();
            if (!changes_.back().prepareValue(taker, slot, value.object, value.link, value.pin, dropped)) {
                return false;
            }
        }
        // Each change made room for what it gives its own heirs; a view that is heir in several of them
        // receives all of it in make, which must not allocate: room for the sum.
        std::unordered_map<RecordPointer *, std::size_t> receives;
        for (const MemberChange &change : changes_) {
            for (const auto &[heir, value] : change.heirs_) receives[heir] += 1;
        }
        for (const auto &[heir, n] : receives) heir->ties->kept.reserve(heir->ties->kept.size() + n);
        return true;
    });
}

void Adoption::make(Dropped &dropped) {
    if (!taken_) return;
    taken_->own = 0;
    taken_->flags &= ~kGaveUp;
    if (!moves_) return;
    setOwner(taken_, taker_);
    for (MemberChange &change : changes_) change.make(dropped);
    changes_.clear();
}

Dropped::~Dropped() {
    // Releasing may run Python code that drops another Dropped: each is its own.
    for (PyObject *reference : refs_) Py_DECREF(reference);
}

bool Dropped::reserve(std::size_t n) {
    const std::size_t need = refs_.size() + promised_ + n;
    if (need > refs_.capacity() && !allocating([&] { return refs_.reserve(std::max(need, 2 * refs_.capacity())), true; })) {
        return false;
    }
    promised_ += n;
    return true;
}

void Dropped::add(PyObject *reference) {
    if (!reference) return;
    if (promised_ > 0) --promised_;
    refs_.push_back(reference);
}

bool referredTo(const RecordPointer *rp) { return treeCount(const_cast<RecordPointer *>(rp), &RecordPointer::referrers, &RecordPointer::treeReferrers) > 0; }

void hold(RecordPointer *rp) {
    Py_INCREF(asObject(rp));
    rp->holds += 1;
    rp->root->treeHolds += 1;
}

void unhold(RecordPointer *rp) {
    rp->holds -= 1;
    rp->root->treeHolds -= 1;
    Py_DECREF(asObject(rp));
}

bool held(const RecordPointer *rp) { return rp != nullptr && treeCount(const_cast<RecordPointer *>(rp), &RecordPointer::holds, &RecordPointer::treeHolds) > 0; }

bool heldElsewhere(const PtrArg &arg, std::initializer_list<const PtrArg *> call) {
    RecordPointer *rp = arg.match;
    if (!rp) return false;
    const Py_ssize_t holds = treeCount(rp, &RecordPointer::holds, &RecordPointer::treeHolds);
    if (holds == 0) return false;
    Py_ssize_t mine = 0;
    for (const PtrArg *a : call) {
        if (a->holding() && livesThrough(a->holding(), rp)) ++mine;
    }
    return holds > mine;
}

bool heldError(const char *entry, int position) {
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', argument %d: the record is held by a call in progress (one that Python code run by "
                 "this call interrupted, or another thread's): it cannot be released or handed over now",
                 entry, position);
    return false;
}

Py_ssize_t registryVisits() { return gVisits; }

void holdEach(RecordPointer *rp, Py_ssize_t count) {
    if (rp) rp->inner = count;
}

void pinTo(RecordPointer *rp, const Pin *pin) {
    if (rp) rp->pin = pin;
}

namespace {

// Whether rp is its owner's pinned member now.
bool pinnedItself(const RecordPointer *rp) {
    if (!rp->pin || !rp->owner) return false;
    const RecordPointer *container = asRP(rp->owner);
    if (!container->ptr || container->ty != *rp->pin->container || !recordAlive(container)) return false;
    const void *held = *reinterpret_cast<void *const *>(static_cast<const char *>(container->ptr) + rp->pin->offset);
    return held == rp->ptr;
}

} // namespace

const RecordPointer *pinnedObject(const RecordPointer *rp) {
    if (!rp) return nullptr;
    if (pinnedItself(rp)) return rp;
    for (RecordPointer *r = firstAt(rp->ptr); r; r = r->nextAt) {
        if (visited(r) != rp && pinnedItself(r)) return r;
    }
    return nullptr;
}

namespace {

// The member through which a live record that relies on the size of rp's record refers to it (a
// graph on its data set), whichever object of that address it refers to; else null.
const Pin *pinnedByReferrer(const RecordPointer *rp) {
    if (!rp || !rp->ptr) return nullptr;
    if (rp->pinners > 0) return rp->pinnedBy;
    for (RecordPointer *r = firstAt(rp->ptr); r; r = r->nextAt) {
        if (visited(r)->pinners > 0) return r->pinnedBy;
    }
    return nullptr;
}

} // namespace

const Pin *pinnedAs(const RecordPointer *rp) {
    const RecordPointer *pinned = pinnedObject(rp);
    return pinned ? pinned->pin : pinnedByReferrer(rp);
}

bool sizeFree(const RecordPointer *holder, const char *entry, const char *what, const char *amount) {
    const Pin *pin = pinnedAs(holder);
    if (!pin) return true;
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', the record is member '%s' of another record, which relies on its %s (%s): a refill "
                 "of another %s is refused",
                 entry, pin->member, what, amount, what);
    return false;
}

bool countFree(const RecordPointer *holder, long long held, long long wanted, const char *entry, const char *count) {
    // A member may not grow past what its record relies on; a record that another one indexes into (a
    // data set's samples, which a graph's nodes stand for) may not shrink either.
    if (wanted == held) return true;
    const Pin *pin = pinnedAs(holder);
    if (wanted < held && pin && !pin->indexed) pin = pinnedByReferrer(holder);
    if (!pin) return true;
    PyErr_Format(PyExc_ValueError,
                 "in method '%s', the record is member '%s' of another record, which relies on its size: %s = %lld "
                 "would change it",
                 entry, pin->member, count, wanted);
    return false;
}

bool stillLive(const RecordPointer *rp, const char *entry, int position) {
    if (!rp || live(rp)) return true;
    staleError({entry, position, ""}, rp);
    return false;
}

bool linksBack(const void *value, const void *self, std::size_t offset) {
    const auto next = [offset](const void *node) {
        return *reinterpret_cast<void *const *>(static_cast<const char *>(node) + offset);
    };
    // Two walkers, one twice as fast: a list that loops already (which no assignment makes) ends the
    // walk where they meet.
    const void *slow = value, *fast = value;
    while (fast) {
        if (fast == self) return true;
        fast = next(fast);
        if (!fast) return false;
        if (fast == self) return true;
        fast = next(fast);
        slow = next(slow);
        if (fast == slow) return false;
    }
    return false;
}

bool loopError(const char *entry, const char *member) {
    PyErr_Format(PyExc_ValueError, "in method '%s', member '%s' would link the record back to itself", entry, member);
    return false;
}

void invalidate(const void *ptr) {
    for (RecordPointer *r = firstAt(ptr); r; r = r->nextAt) {
        markStale(visited(r));
        r->own = 0;
        unlink(r);
    }
}

void letGone(const Held &before, const Held &after) {
    const auto same = [](const Held::Block &a, const Held::Block &b) { return a.at == b.at && a.count == b.count; };
    if (!same(before.record, after.record)) invalidate(before.record.at);
    // Block by block: the member's record (the same one, or the one that took its place) holds the
    // blocks of each member at the same position.
    for (int i = 0; i < before.n; ++i) {
        if (before.owned[i].at != nullptr && (i >= after.n || !same(before.owned[i], after.owned[i]))) {
            invalidate(before.owned[i].at);
        }
    }
}

bool viewed(const void *ptr) {
    for (RecordPointer *r = firstAt(ptr); r; r = r->nextAt) {
        if (!visited(r)->own && live(r)) return true;
    }
    return false;
}

void releaseBlock(void *block, Py_ssize_t) { std::free(block); }

void dispose(void *record, Release release, Py_ssize_t count) {
    if (!record) return;
    invalidate(record);
    release(record, count);
}

void retire(void *record, Release release, Py_ssize_t count) {
    if (!record) return;
    // The views are gathered first, with a reference each: making the holder may run the collector,
    // whose finalizers may release objects and change the registry.
    std::vector<PyObject *> views;
    try {
        for (RecordPointer *r = firstAt(record); r; r = r->nextAt) {
            if (!visited(r)->own && live(r)) views.push_back(asObject(r));
        }
    } catch (const std::bad_alloc &) {
        return; // left to the process: its views keep reading it
    }
    if (views.empty()) {
        dispose(record, release, count);
        return;
    }
    for (PyObject *v : views) Py_INCREF(v);
    // The caller may be handling an exception of its own; a holder that cannot be made (MemoryError)
    // leaves the record to the process, where its views keep reading it.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The holder is never handed out: it has no type, so that it releases with `release` whatever
    // class the views show the record as.
    PyObject *holder = newPointerObject(record, nullptr, true);
    if (holder) {
        asRP(holder)->release = release;
        asRP(holder)->count = count;
        for (PyObject *v : views) {
            if (!asRP(v)->own && live(asRP(v))) setOwner(asRP(v), asRP(holder));
        }
    }
    PyErr_Restore(type, value, traceback);
    Py_XDECREF(holder);
    for (PyObject *v : views) Py_DECREF(v);
}

PyObject *fromValue(const void *value, size_t size, TypeInfo *ty) {
    void *copy = std::malloc(size);
    if (!copy) return PyErr_NoMemory();
    std::memcpy(copy, value, size);
    PyObject *rp = newPointerObject(copy, ty, true);
    if (!rp) {
        std::free(copy);
        return nullptr;
    }
    asRP(rp)->length = 1; // one record
    PyObject *result = asInstance(rp, ty);
    if (!result) std::free(copy);
    return result;
}

PyObject *fromOwnedValue(const void *value, size_t size, TypeInfo *ty, Release release) {
    void *copy = std::malloc(size);
    if (!copy) return PyErr_NoMemory();
    std::memcpy(copy, value, size);
    return fromOwned(copy, ty, release, 0, 1); // one record
}

PyObject *newRecordObject(void *record, TypeInfo *ty) {
    PyObject *rp = newPointerObject(record, ty, true);
    if (rp) asRP(rp)->length = 1;
    return rp;
}

PyObject *registerClass(TypeInfo *ty, PyObject *klass) {
    auto *data = static_cast<ClassData *>(std::calloc(1, sizeof(ClassData)));
    if (!data) return PyErr_NoMemory();
    Py_INCREF(klass);
    data->klass = klass;
    if (!PyType_Check(klass)) {
        data->newraw = PyObject_GetAttrString(klass, "__new__");
        if (!data->newraw) {
            Py_DECREF(klass);
            std::free(data);
            return nullptr;
        }
    }
    data->destroy = PyObject_GetAttrString(klass, "__destroy__");
    if (!data->destroy) {
        PyErr_Clear();
    } else {
        data->destroyTakesObject =
            PyCFunction_Check(data->destroy) && (PyCFunction_GET_FLAGS(data->destroy) & METH_O);
    }
    ClassData *previous = ty->ownsClassData ? ty->classData : nullptr;
    ty->classData = data;
    ty->ownsClassData = 1;
    for (TypeInfo *const *e = ty->equiv; *e; ++e) {
        if (*e != ty && !(*e)->classData) (*e)->classData = data;
    }
    if (previous) {
        Py_XDECREF(previous->klass);
        Py_XDECREF(previous->newraw);
        Py_XDECREF(previous->destroy);
        std::free(previous);
    }
    Py_RETURN_NONE;
}

PyObject *attach(PyObject *args) {
    PyObject *o[2];
    if (!unpack(args, "attach", 2, 2, o)) return nullptr;
    PyObject *current = PyObject_GetAttr(o[0], thisName());
    if (current && isRecordPointer(current)) {
        PyObject *r = PyObject_CallMethod(current, "append", "O", o[1]);
        Py_DECREF(current);
        return r;
    }
    Py_XDECREF(current);
    if (!current) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    if (PyObject_GenericSetAttr(o[0], thisName(), o[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *makeInstanceMethod(PyObject *func) { return PyInstanceMethod_New(func); }

namespace {

// A violation of the runtime's rules, as one line of text appended to `out`.
template <typename... Args>
void problem(PyObject *out, const char *format, Args... args) {
    PyObject *text = PyUnicode_FromFormat(format, args...);
    if (!text || PyList_Append(out, text) < 0) PyErr_Clear();
    Py_XDECREF(text);
}

const char *typeOf(const RecordPointer *rp, char *buffer, std::size_t size) { return shownType(rp->ty, buffer, size); }

// Whether the record of a live object was freed under it: its address is poisoned and starts no live
// block (a block of no bytes is poisoned and live). Known only under the sanitizer.
bool freedUnder(const RecordPointer *rp) {
    if (!__asan_address_is_poisoned || !__sanitizer_get_ownership || !rp->ptr) return false;
    return __asan_address_is_poisoned(rp->ptr) && !__sanitizer_get_ownership(rp->ptr);
}

// The objects of the tree below top, each with whether an object on its way up to top (itself
// included) is stale: f(r, staleOnTheWay). Without recursion, as forTree.
template <typename F>
void walkTree(RecordPointer *top, F f) {
    RecordPointer *r = top;
    Py_ssize_t staleAbove = 0; // stale objects from top down to r's owner
    while (true) {
        f(r, staleAbove > 0 || r->stale);
        if (r->firstView) {
            staleAbove += r->stale ? 1 : 0;
            r = r->firstView;
            continue;
        }
        while (r != top && !r->nextView) {
            r = ownerOf(r);
            staleAbove -= r->stale ? 1 : 0;
        }
        if (r == top) return;
        r = r->nextView;
    }
}

PyObject *rpProblems(PyObject *, PyObject *) {
    PyObject *out = PyList_New(0);
    if (!out || !gAt) return out;
    char shown[256];
    // The listed objects, and the referrers that their links and members count.
    std::vector<RecordPointer *> listed;
    std::unordered_map<const RecordPointer *, Py_ssize_t> referrers, pinners;
    for (const auto &[at, first] : *gAt) {
        RecordPointer *previous = nullptr;
        for (RecordPointer *r = first; r; previous = r, r = r->nextAt) {
            listed.push_back(r);
            if (Py_REFCNT(r) <= 0) {
                problem(out, "a listed object of '%s' at %p has no reference left", typeOf(r, shown, sizeof shown),
                        r->ptr);
                continue; // what it holds may be gone
            }
            if (r->ptr != at || r->prevAt != previous) {
                problem(out, "the registry lists an object of '%s' at %p under %p", typeOf(r, shown, sizeof shown),
                        r->ptr, at);
            }
            if ((r->flags & kUnlinked) || !r->ties) continue;
            for (const Ties::Kept &k : r->ties->kept) {
                if (k.link) referrers[k.link] += 1;
            }
            for (const auto &[slot, value] : r->ties->members) {
                if (!value.object || !value.link) continue;
                referrers[value.link] += 1;
                if (value.pin) pinners[value.link] += 1;
            }
        }
    }
    // Each tree from its top (the root of a listed object): every listed object is in the tree of its
    // root, which counts the holds and referrers of the whole tree; a live object has no stale object
    // on its way up, and its record is still there.
    std::vector<RecordPointer *> tops;
    std::unordered_set<const RecordPointer *> seen;
    for (RecordPointer *r : listed) {
        if (Py_REFCNT(r) > 0 && seen.insert(r->root).second) tops.push_back(r->root);
    }
    seen.clear();
    for (RecordPointer *top : tops) {
        if (top->owner) {
            problem(out, "an object of '%s' at %p is the root of others and has an owner", typeOf(top, shown, sizeof shown),
                    top->ptr);
            continue;
        }
        Py_ssize_t holds = 0, refs = 0;
        walkTree(top, [&](RecordPointer *r, bool staleOnTheWay) {
            seen.insert(r);
            if (Py_REFCNT(r) <= 0) return; // its deallocation was deferred: it is out of every count
            holds += r->holds;
            refs += r->referrers;
            if (r->root != top) {
                problem(out, "an object of '%s' at %p has another root than the top of its tree",
                        typeOf(r, shown, sizeof shown), r->ptr);
            }
            if (r != top && (r->treeHolds != 0 || r->treeReferrers != 0)) {
                problem(out, "an object of '%s' at %p inside a tree counts the tree's holds or referrers",
                        typeOf(r, shown, sizeof shown), r->ptr);
            }
            if (r->holds < 0 || r->referrers < 0) {
                problem(out, "an object of '%s' at %p counts %zd holds and %zd referrers",
                        typeOf(r, shown, sizeof shown), r->ptr, r->holds, r->referrers);
            }
            if (live(r) && staleOnTheWay) {
                problem(out, "a live object of '%s' at %p lives through a stale one", typeOf(r, shown, sizeof shown),
                        r->ptr);
            }
            if (live(r) && freedUnder(r)) {
                problem(out, "a live object of '%s' at %p points to a freed record", typeOf(r, shown, sizeof shown),
                        r->ptr);
            }
        });
        if (holds != top->treeHolds || refs != top->treeReferrers) {
            problem(out, "the tree of '%s' at %p counts %zd holds and %zd referrers, a recount %zd and %zd",
                    typeOf(top, shown, sizeof shown), top->ptr, top->treeHolds, top->treeReferrers, holds, refs);
        }
    }
    for (RecordPointer *r : listed) {
        if (Py_REFCNT(r) <= 0) continue;
        if (!seen.count(r)) {
            problem(out, "a listed object of '%s' at %p is not in the tree of its root", typeOf(r, shown, sizeof shown),
                    r->ptr);
        }
        const auto found = referrers.find(r);
        const Py_ssize_t counted = found == referrers.end() ? 0 : found->second;
        if (counted != r->referrers) {
            problem(out, "an object of '%s' at %p counts %zd referrers, its referrers' links %zd",
                    typeOf(r, shown, sizeof shown), r->ptr, r->referrers, counted);
        }
        const auto pinning = pinners.find(r);
        const Py_ssize_t relying = pinning == pinners.end() ? 0 : pinning->second;
        if (relying != r->pinners) {
            problem(out, "an object of '%s' at %p counts %zd records that rely on its size, its referrers' members %zd",
                    typeOf(r, shown, sizeof shown), r->ptr, r->pinners, relying);
        }
    }
    return out;
}

} // namespace

} // namespace vek::py
