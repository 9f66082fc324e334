// The hand-written runtime of the extension module: record pointer objects, type descriptors and
// the type table shared by every module built the same way, argument and result conversions with
// their fixed error texts, and ownership of records.
//
// Generated entry points call only what this header declares. Every function that can fail sets
// a Python exception and returns false (or nullptr); nothing here throws.
#ifndef VEK_PYVEK_RUNTIME_HPP
#define VEK_PYVEK_RUNTIME_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace vek::py {

// ---------------------------------------------------------------------------------------------
// Type descriptors and the shared type table. The layout of these records, and that of
// RecordPointer below, is shared by every module that joins the table: change it only together
// with kTableVersion.
// ---------------------------------------------------------------------------------------------

constexpr int kTableVersion = 9;

// What class registration stores on a descriptor.
struct ClassData {
    PyObject *klass;         // the proxy class
    PyObject *newraw;        // klass.__new__ when klass is not a type, else null
    PyObject *destroy;       // the destructor entry read from klass.__destroy__, or null
    bool destroyTakesObject; // the destructor entry is called with one object (else with a tuple)
};

struct TypeInfo {
    const char *key;          // "_p_vekImage"
    const char *display;      // "vekImage *", alternatives separated by '|'
    TypeInfo *const *equiv;   // null-terminated list of equivalent descriptors (only itself)
    ClassData *classData;     // set by class registration, shared through the table
    int ownsClassData;
};

// One module's descriptors, linked into the ring of the loaded modules.
struct ModuleTypes {
    int version;
    TypeInfo **types; // the descriptors the entries use, sorted by key (replaced when shared)
    size_t size;
    ModuleTypes *next;
};

// The shown part of a display text: its last '|' alternative.
const char *shownType(const TypeInfo *ty, char *buffer, size_t size);

// Joins (or publishes) the shared type table; false with an exception set on failure.
bool joinTypeTable(ModuleTypes *module);

// Descriptor lookup by type name ("char *") over the whole table, cached.
TypeInfo *typeQuery(const char *name);

// ---------------------------------------------------------------------------------------------
// Record pointer objects.
// ---------------------------------------------------------------------------------------------

// How an owning object releases a record whose type has no class (so no destructor entry): a
// plane, a component tree, a copy of a data set's feature-space parameters. count is the number of
// elements of an array of records released one by one (a histogram per label), else 0.
using Release = void (*)(void *record, Py_ssize_t count);

// A member record whose size its record relies on (a forest's label map, whose voxels its sets
// follow; a data set's feature matrix, whose rows its samples point to): views read from the member,
// and the value a setter took over for it, refuse to change that size while the record holds them.
struct Pin {
    const char *member;           // the member's name, for the messages
    std::size_t offset;           // where the record holds it
    TypeInfo *const *container;   // the record's descriptor
    bool indexed;                 // the record indexes into it by the counts it had (a graph's nodes into
                                  // its data set's samples): they may not shrink either
};

// What an object keeps alive for its record, in C++ state that no condition of the interpreter can make
// a lookup fail (record_pointer.cpp): the objects it keeps (`keeps=` arguments, the proxy a view was
// read through) with the records it refers to through them, and the values of the shared members of
// its record and of the records that live through it.
struct Ties;

// The value a shared member of a record holds, as an object keeps it: its object (none: null), the
// RecordPointer it counts as a referrer of (or null), and the member whose value's size the record
// relies on (or null).
struct RecordPointer;
struct MemberValue {
    PyObject *object = nullptr;
    RecordPointer *link = nullptr;
    const Pin *pin = nullptr;
};

struct RecordPointer {
    PyObject_HEAD
    void *ptr;
    TypeInfo *ty;
    int own;
    int stale;          // the record was released or replaced under the object: every use raises ValueError
    PyObject *next;     // next RecordPointer of the chain, or null
    PyObject *weakrefs; // lets callers watch the object
    Ties *ties;         // what it keeps alive (above), or null
    Release release;    // for a record without a class, how the owner releases it; else null
    Py_ssize_t count;   // passed to release
    PyObject *owner;    // the RecordPointer this object's record lives through (below), or null
    Py_ssize_t length;  // the elements of the array it points to, when the getter knew them; else -1
    RecordPointer *prevAt, *nextAt; // the other objects of the same address (the module's registry)
    int flags;          // kReleasing, kGaveUp, kUnlinked, kReadOnly
    Py_ssize_t inner;   // a view of an array of records or arrays: what each element's own array holds, else -1
    const Pin *pin;     // the member of its owner's record that it is, when that record relies on its size
    Py_ssize_t holds;     // calls in progress that hold this object's record (Holding)
    Py_ssize_t referrers; // live records that refer to this object's record without owning it
    // The objects of one ownership tree: the object at its top (no owner), the objects that live through
    // this one directly (a list threaded through them), and, on the top object only, the holds and
    // referrers of every object of the tree. They let every use, hold and release cost the same
    // whatever the depth of the tree (a walk along a linked list makes one as deep as the list).
    RecordPointer *root;  // itself when it has no owner; borrowed: the owner chain keeps it alive
    RecordPointer *firstView, *prevView, *nextView;
    Py_ssize_t treeHolds;
    Py_ssize_t treeReferrers;
    // Live records that rely on this object's record's size while they refer to it through a shared
    // member (a graph on its data set: the member is marked `pins`), and the member of the last one,
    // for the messages: the record keeps its size meanwhile (pinnedAs).
    Py_ssize_t pinners;
    const Pin *pinnedBy;
};

// Flags of a RecordPointer.
constexpr int kReleasing = 1; // its collection releases the record: the destructor entry takes it as it is
constexpr int kGaveUp = 2;    // it gave its ownership up by hand (disown, own(False)): acquire gives it back
constexpr int kUnlinked = 4;  // its record went: what it refers to no longer counts it as a referrer
constexpr int kReadOnly = 8;  // a view of the offsets its record's values are found by: no call writes them

// The attribute name object "this" under which a proxy instance carries its RecordPointer.
PyObject *thisName();
void releaseThisName();

// Creates the module-wide objects (the RecordPointer type, named "<module>.RecordPointer", and the
// "this" name) once.
bool initModuleObjects(const char *typeName);

PyTypeObject *recordPointerType();
bool isRecordPointer(PyObject *obj);

// A new RecordPointer; never a class instance.
PyObject *newPointerObject(void *ptr, TypeInfo *ty, bool own);

// The Python result for a record pointer: None for null, an instance of the registered class when
// the descriptor has one, else the bare RecordPointer.
PyObject *fromRecord(void *ptr, TypeInfo *ty, bool own);

// A copy of a record returned by value, in fresh storage owned by the result (an array of one
// record, as its length says).
PyObject *fromValue(const void *value, size_t size, TypeInfo *ty);

// The bare object of a record a constructor entry made (zero-filled storage of one record), which
// it owns.
PyObject *newRecordObject(void *record, TypeInfo *ty);

// An owned record of a type without a class: a bare RecordPointer that releases it with `release`
// when it is collected while owning it (None for null). Should the object not be made, the record
// is released at once. `length` is the element count of an array (-1: unknown).
PyObject *fromOwned(void *ptr, TypeInfo *ty, Release release, Py_ssize_t count = 0, Py_ssize_t length = -1);

// A record of a type without a class returned by value: a copy in fresh storage, owned by the
// result and released with `release` (which frees the storage too).
PyObject *fromOwnedValue(const void *value, size_t size, TypeInfo *ty, Release release);

// ---------------------------------------------------------------------------------------------
// Lifetime: every object the module hands out refers to a live record, or refuses to be used.
//
// An object that does not own its record lives through another one, its `owner`: a view read
// from a member lives through the object it was read from, a record taken over by another one
// through the taker's object, a record the module let go of (retire) through a holder that
// releases it once the last such object goes. The owner is kept alive, so the record is too.
// Where the library itself released or replaced a record (an output argument, a record taken
// over and released by the call, a destructor entry), every object of that address becomes
// stale, and so does every object that lives through a stale one: any further use raises
// ValueError (staleError).
//
// The objects and their owners form trees, one per record that owns its memory (the top object,
// `root`): what holds, refers to or goes stale under any object of a tree is known at its top, so
// that a release asks the top alone, and a use or a hold costs the same at any depth. A tree is
// walked only when part of it moves (a record taken over, a record let go of) or when an object
// inside it (not its top) goes stale: its views go with it at once.
// ---------------------------------------------------------------------------------------------

struct ArgInfo;

// Whether the object, and every object it lives through, still refers to a live record.
bool live(const RecordPointer *rp);

// The ValueError of a stale object given to an entry: "stale reference in method '<entry>',
// argument <n>: its '<type>' was released or replaced by an earlier call".
void staleError(const ArgInfo &info, const RecordPointer *rp);
// Whether the pending exception is that ValueError.
bool staleRaised();

// A view of a record or array that the record of `owner` holds: a new object that does not own
// it, lives through owner (and keeps `through`, the argument it was read through, alive when that
// is a proxy instance), with the element count `length` when it is known (-1 otherwise). None for
// null.
// `inner` is what each element of the array holds of its own (a sample's features), `pin` the
// member it is when its owner relies on its size (both set by the getters the description ties).
PyObject *fromView(void *ptr, TypeInfo *ty, RecordPointer *owner, PyObject *through, Py_ssize_t length = -1,
                   Py_ssize_t inner = -1, const Pin *pin = nullptr);
// The same for what a method hands out as views of its record: `result` (an instance, a bare
// object, None, or a dict of them) lives through owner. False with an exception set on failure.
bool viewsOf(PyObject *result, RecordPointer *owner, PyObject *through);

// References that the bookkeeping let go of, released when this goes. A change of what a record keeps
// is made in one step that cannot fail half done, and what it let go of waits here until the caller has
// made the record agree (stored the member's new value): releasing it may run Python code.
class Dropped {
  public:
    Dropped() = default;
    Dropped(const Dropped &) = delete;
    Dropped &operator=(const Dropped &) = delete;
    ~Dropped();
    // Room for n more references, besides those reserved before; false with MemoryError when there
    // is none.
    bool reserve(std::size_t n);
    // Takes over a reference (null passes) in the room a reserve made for it: it never allocates.
    void add(PyObject *reference);

  private:
    std::vector<PyObject *> refs_;
    std::size_t promised_ = 0; // room reserved and not yet taken
};

// An object a record keeps alive, with the RecordPointer whose record that record refers to (the one
// a call took from the object; null when the object stands for no record, or to look it up).
struct Kept {
    Kept(PyObject *o, RecordPointer *r = nullptr) : object(o), record(r) {}
    PyObject *object;
    RecordPointer *record;
};

// A shared member of rp's record (at `slot`, the member's address) holds `value` (an object or None:
// null) from now on: rp and every object it lives through keep that value alive, and stop keeping the
// one the member held before, so that a member assigned again and again keeps one value, at the same
// cost per assignment. When rp does not own its record, the chain of the object that does keeps it too:
// the value stays as long as the record that points to it, whichever way the program reached it. The
// objects that refer to the former value without owning it keep it from then on, as long as they live, unless
// they reach its record through the value's own tree or keep a value of that tree and record already. With
// `pin` (a member marked `pins`), the record relies on the value's size while the member holds it: the
// value keeps its size meanwhile (pinnedAs). prepare finds the value's record (its `this` may run Python
// code) and makes room for everything the change needs: false with the exception set, nothing changed.
// make changes the bookkeeping, with no allocation and no Python code; what it let go of goes to
// `dropped`, which releases it once the caller has stored the value in the member.
class MemberChange {
  public:
    bool prepare(RecordPointer *rp, const void *slot, Kept value, Dropped &dropped, const Pin *pin = nullptr);
    bool prepareValue(RecordPointer *rp, const void *slot, PyObject *object, RecordPointer *link, const Pin *pin,
                      Dropped &dropped);
    void make(Dropped &dropped);

  private:
    RecordPointer *rp_ = nullptr;
    const void *slot_ = nullptr;
    PyObject *object_ = nullptr;
    RecordPointer *link_ = nullptr;
    const Pin *pin_ = nullptr;
    std::vector<RecordPointer *> chain_;                         // the objects that keep the value
    std::vector<std::pair<RecordPointer *, MemberValue>> heirs_; // views that keep a former value

    friend class Adoption; // makes room for what all its changes give one heir
};

// A record taken over by another one's object: prepare makes room for everything it
// changes (false with MemoryError, nothing changed), make changes it, with no allocation and no Python
// code. The object of `taken` stops owning its record, which belongs to the record of `taker` (null: to
// no object) from then on: it lives through taker, and taker (with every object it lives through)
// keeps the values that the shared members of taken's record, and of the records it holds, were
// given, as taken did: they stay as long as the record that points to them.
class Adoption {
  public:
    bool prepare(RecordPointer *taken, RecordPointer *taker, Dropped &dropped);
    void make(Dropped &dropped);

  private:
    RecordPointer *taken_ = nullptr, *taker_ = nullptr;
    bool moves_ = false;
    std::vector<MemberChange> changes_;
};

// MemberChange's prepare and make in one step, for a member that the caller stores right after.
bool keepMember(RecordPointer *rp, const void *slot, Kept value, Dropped &dropped, const Pin *pin = nullptr);
// keepMember for a new record an entry returns (its RecordPointer: the result itself, or its attribute
// "this"), whose shared member at `slot` holds an argument of the call: steals result and returns it,
// or null (with the exception set) after releasing it. None passes.
PyObject *keepAsMember(PyObject *result, const void *slot, Kept value, const Pin *pin = nullptr);

// Whether a live record other than rp's own views refers to rp's record, or to a record or array that
// lives through it (a view of one of its members): an argument a result keeps (`keeps=`), the value
// of a shared member. Such a record is released by the last of them. Reads a count the links keep
// at the top of rp's tree: the same cost whatever the number of live objects.
bool referredTo(const RecordPointer *rp);

// Holding: a record an entry, a member setter or a hand-written body has taken stays alive until the
// call returns, whatever Python code runs meanwhile (a later argument's `this`, an array's
// conversion, a collection started by an allocation, another thread). The hold counts on the
// object that supplied the record and on every object it lives through, and keeps that object
// alive: `delete_<Class>` of a held record leaves its release to the object's collection (as for a
// record another one refers to), rebinding `this` or dropping the last proxy cannot collect it, and
// a call that would release it or hand it to the library refuses (heldElsewhere). PtrArg holds the
// record it resolved; hold and unhold pair up for a body that keeps records some other way.
void hold(RecordPointer *rp);
void unhold(RecordPointer *rp);
// Whether rp's record is held (by a call, or through an object that lives through it).
bool held(const RecordPointer *rp);

// The registry entries (objects of an address, links of a record) and the objects of ownership trees
// that the runtime visited so far: the tests read it to see that a release costs the same whatever
// the number of live objects, and a use the same whatever the depth of its tree.
Py_ssize_t registryVisits();

// The object's record is an array whose elements' own arrays hold `count` elements each (an array
// of samples a data set took over): the members of its elements take no fewer.
void holdEach(RecordPointer *rp, Py_ssize_t count);

// The object's record is member `pin` of the record rp lives through (a view read from it, or the
// value a setter took over for it).
void pinTo(RecordPointer *rp, const Pin *pin);
// The object of rp's record that is a member whose size the record it lives through relies on: rp
// itself, or another object of the same address (a view of the member that a result keeps, the
// value a setter took over), so that the record is the member whichever object reaches it; null
// when none is.
const RecordPointer *pinnedObject(const RecordPointer *rp);
// The member that pinnedObject(rp) is, or else the member through which a live record that relies on
// the size of rp's record refers to it (keepMember with a pin: a graph on its data set); else null.
const Pin *pinnedAs(const RecordPointer *rp);
// A body about to change the size (`what`, now `amount`) of the record of holder: ValueError "in
// method '<entry>', the record is member '<m>' of another record, which relies on its <what>
// (<amount>): ..." when the record is a pinned member (pinnedAs). False with the exception set.
bool sizeFree(const RecordPointer *holder, const char *entry, const char *what, const char *amount);
// A count member of a pinned record may not grow, nor shrink when its record indexes into it (a graph
// into its data set, whichever object the graph refers to or reads it through): ValueError "in method
// '<entry>', the record is member '<m>' of another record, which relies on its size: <count> =
// <wanted> would change it".
bool countFree(const RecordPointer *holder, long long held, long long wanted, const char *entry, const char *count);

// After a body ran Python code (a value's __int__ or __float__, which may release, refill or
// replace the record, also from another thread): whether the object still refers to a live record;
// the stale-reference ValueError of argument `position` otherwise. Null passes.
bool stillLive(const RecordPointer *rp, const char *entry, int position);

// The library released or replaced the record at ptr: every object of that address becomes stale
// and stops owning it. Null does nothing.
void invalidate(const void *ptr);

// What a member of a record argument held before a call that may release or reallocate it (the
// `frees=` annotation): the record or array, with its element count when the member gives it, and
// the blocks that record owns through its own pointer members, member by member, each with its
// count (a view elsewhere may point into them: a sample's projection into a matrix's values).
struct Held {
    struct Block {
        const void *at = nullptr;
        long long count = -1;
    };
    static constexpr int kOwned = 16;
    Block record;
    Block owned[kOwned];
    int n = 0;
    void add(const void *at, long long count) {
        if (n < kOwned) owned[n++] = Block{at, count};
    }
};

// Compares what a member held before a call with what it holds after the call: a record or array
// that it no longer holds (another address, or another element count: reallocated in place) was
// released by the call, and so was each block the record owned that is not where it was with the
// count it had. Every object of those addresses becomes stale (invalidate), and with it every view
// read through one.
void letGone(const Held &before, const Held &after);

// Whether a live object refers to the record or array at ptr without owning it.
bool viewed(const void *ptr);

// The module lets go of a record or array that a record held (a setter replaced it, a refill gave
// the record a new buffer): the live objects that refer to it without owning it keep it, through
// one holder that releases it with `release` once the last of them goes; without any, it is
// released at once. Never fails: should the holder not be made, the record is left to the process.
void retire(void *record, Release release, Py_ssize_t count = 0);
// A Release for a plain block of memory.
void releaseBlock(void *block, Py_ssize_t count);

// The one way the module releases a record or block that objects may refer to: every object of that
// address, and every object that lives through one of them, goes stale and stops owning it
// (invalidate), and only then does `release` free it. A destructor entry, the collection of an object
// that owns its record (with a class or without), the holder of a retired record and the refill that
// replaces a buffer all come here; nothing else in the module calls a Release (the check script
// tests/check_record_releases.sh says where). Null does nothing.
void dispose(void *record, Release release, Py_ssize_t count = 0);

// Whether storing `value` in the link member at `offset` of the record `self` (a set's next node)
// would close a loop: self is reached from value by following that member.
bool linksBack(const void *value, const void *self, std::size_t offset);
// The ValueError of such a link: "in method '<entry>', member '<member>' would link the record back to
// itself". Returns false.
bool loopError(const char *entry, const char *member);

// The element count that a call reads through a pointer argument: the product of the factors,
// saturated; -1 when a factor is negative (the library's own checks apply then).
long long product(std::initializer_list<long long> factors);

// The ValueError of an entry that takes a record over (a member setter, a library function that
// releases its argument), given an object that does not own its record: "in method '<entry>',
// <subject>, and the value does not own what it points to ..." (subject: "member 'A' takes its
// value over"). Returns false.
bool notOwnedError(const char *entry, const char *subject);

// Makes a record that points into the records of other objects keep those objects alive: the
// holder takes a reference to each given object and to its record's RecordPointer (null and None
// are skipped), and drops them only when it is released itself, after its own record; each such
// record counts the holder as a referrer meanwhile. A null holder keeps nothing. False with an
// exception set on failure.
bool keepIn(RecordPointer *holder, std::initializer_list<Kept> kept);
// keepIn for an entry's result (its RecordPointer: the result itself, or its attribute "this"; None
// keeps nothing): steals result and returns it, or null (with the exception set) after releasing it
// when it cannot keep the objects.
PyObject *keepArguments(PyObject *result, std::initializer_list<Kept> kept);

// The entries the proxy layer calls per class.
PyObject *registerClass(TypeInfo *ty, PyObject *klass);
PyObject *attach(PyObject *args);
PyObject *makeInstanceMethod(PyObject *func);

// ---------------------------------------------------------------------------------------------
// Arguments.
// ---------------------------------------------------------------------------------------------

// Where an argument goes: the entry's name, its 1-based position and its declared type as the
// messages show it (prefix kept, no "enum").
struct ArgInfo {
    const char *entry;
    int position;
    const char *type;
};

// Raises exc with "in method '<entry>', argument <n> of type '<type>'" (and the null-reference
// prefix for ValueError).
void argError(PyObject *exc, const ArgInfo &info);
void nullReferenceError(const ArgInfo &info);

// Unpacks a positional tuple of min..max arguments into objs (absent optional ones stay null).
bool unpack(PyObject *args, const char *name, Py_ssize_t min, Py_ssize_t max, PyObject **objs);

// True when args is a tuple; SystemError "UnpackTuple() argument list is not a tuple" otherwise.
bool checkTuple(PyObject *args);

// The TypeError of an overloaded entry whose forms all failed: "Wrong number or type of arguments
// for overloaded function '<entry>'." and the accepted forms, one a line; a TypeError left by the
// last conversion tried comes first, followed by "Additional information:". A stale object's
// ValueError left by it stays as it is. Returns null.
PyObject *overloadError(const char *entry, const char *forms);

// Unpacks the first n arguments of a variadic library function with the interpreter's own count
// check; further positional arguments are ignored.
bool unpackLeading(PyObject *args, const char *name, Py_ssize_t n, PyObject **objs);

bool toInt(PyObject *obj, int *out, const ArgInfo &info);
bool toLong(PyObject *obj, long *out, const ArgInfo &info);
bool toLongLong(PyObject *obj, long long *out, const ArgInfo &info);
bool toUInt(PyObject *obj, unsigned int *out, const ArgInfo &info);
bool toULong(PyObject *obj, unsigned long *out, const ArgInfo &info);
bool toUShort(PyObject *obj, unsigned short *out, const ArgInfo &info);
bool toChar(PyObject *obj, char *out, const ArgInfo &info);
bool toFloat(PyObject *obj, float *out, const ArgInfo &info);
bool toDouble(PyObject *obj, double *out, const ArgInfo &info);
bool toBool(PyObject *obj, bool *out, const ArgInfo &info);

// An enumeration argument: any int, which reaches the library as the int it is (the public
// enumerations have the fixed underlying type int, so every int is one of their values); a type
// named like an enumeration but narrower (vekAxis, one byte) takes the int as a C caller's
// conversion does.
template <typename E>
bool toEnum(PyObject *obj, E *out, const ArgInfo &info) {
    if constexpr (std::is_enum_v<E>)
        static_assert(std::is_same_v<std::underlying_type_t<E>, int>, "a public enumeration without VEK_ENUM_INT");
    int v;
    if (!toInt(obj, &v, info)) return false;
    *out = static_cast<E>(v);
    return true;
}

// A resolved pointer argument and the chain object that supplied it (for ownership transfers). The
// argument owns a reference to the object the argument's `this` led to (a property may make it on
// the spot: nothing else refers to it then), and holds the record of match until it goes (hold): an
// entry's arguments live to its return.
struct PtrArg {
    void *ptr = nullptr;
    RecordPointer *match = nullptr;

    PtrArg() = default;
    PtrArg(const PtrArg &) = delete;
    PtrArg &operator=(const PtrArg &) = delete;
    PtrArg(PtrArg &&other) noexcept
        : ptr(other.ptr), match(other.match), held_(other.held_), found_(other.found_) {
        other.held_ = nullptr;
        other.found_ = nullptr;
    }
    PtrArg &operator=(PtrArg &&other) noexcept {
        if (this != &other) {
            RecordPointer *was = held_;
            PyObject *wasFound = found_;
            ptr = other.ptr;
            match = other.match;
            held_ = other.held_;
            found_ = other.found_;
            other.held_ = nullptr;
            other.found_ = nullptr;
            if (was) unhold(was);
            Py_XDECREF(wasFound);
        }
        return *this;
    }
    ~PtrArg() {
        if (held_) unhold(held_);
        Py_XDECREF(found_);
    }
    // Takes over the reference to the object that the argument's `this` led to (its chain holds match).
    void found(PyObject *chain) {
        Py_XSETREF(found_, chain);
    }
    // Holds the record of match from now on (once).
    void holdMatch() {
        if (match && !held_) {
            hold(match);
            held_ = match;
        }
    }
    // The object this argument holds, or null.
    RecordPointer *holding() const { return held_; }

    void disown() const {
        if (match) match->own = 0;
    }
    // The elements of the array the object points to, when its getter knew them; else -1.
    Py_ssize_t length() const { return match != nullptr && match->ptr == ptr ? match->length : -1; }
    // What the element's own array holds, when the object is a view of an array that says it; else -1.
    Py_ssize_t inner() const { return match != nullptr && match->ptr == ptr ? match->inner : -1; }
    // Whether the object that supplied the address owns it (null counts as owned: there is
    // nothing to share).
    bool owned() const { return ptr == nullptr || (match != nullptr && match->own != 0); }
    // The argument as a record a result or another record keeps: the object and the record taken.
    Kept kept(PyObject *object) const { return Kept{object, match}; }

  private:
    RecordPointer *held_ = nullptr;
    PyObject *found_ = nullptr;
};

// Whether a call other than the one whose record arguments are `call` holds the record of arg (or of
// an object that lives through it): the library must not release it, nor take it over, now.
bool heldElsewhere(const PtrArg &arg, std::initializer_list<const PtrArg *> call);
// The ValueError of such an argument: "in method '<entry>', argument <n>: the record is held by a
// call in progress (...): it cannot be released or handed over now". Returns false.
bool heldError(const char *entry, int position);

// A text argument: UTF-8 (or strict ASCII for file names) kept alive for the call.
class Text {
  public:
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { Py_XDECREF(holder_); }
    char *get() const { return ptr_; }
    void set(PyObject *holder, char *ptr) {
        holder_ = holder;
        ptr_ = ptr;
    }
    // A text of a record (a RecordPointer of "char *"): held with the argument.
    void set(PtrArg &&record) {
        ptr_ = static_cast<char *>(record.ptr);
        record_ = std::move(record);
    }

  private:
    PyObject *holder_ = nullptr;
    char *ptr_ = nullptr;
    PtrArg record_;
};

// str as UTF-8, a RecordPointer of "char *", or None (null). A str holding a NUL raises ValueError
// (as toAsciiPath does): the library would see only the text before it.
bool toText(PyObject *obj, Text *out, const ArgInfo &info);
// A file name: a str encoded as strict ASCII (the interpreter's UnicodeEncodeError otherwise).
bool toAsciiPath(PyObject *obj, Text *out, const ArgInfo &info);

// A record argument of a hand-written body that may take the record over (the `takes=` annotation),
// with the object that supplied it: the body decides from its ownership flag whether it may.
template <typename R>
struct Taken {
    R *record = nullptr;
    RecordPointer *holder = nullptr;
    RecordPointer *taker = nullptr; // the object of the record that takes it over (a method's self)
    // Whether the supplying object owns the record (a view of another record's member, or a record
    // already taken over by one, does not).
    bool owned() const { return holder != nullptr && holder->own != 0; }
    // Makes room for taking the record over, before the body changes anything (Adoption::prepare:
    // false with MemoryError); the body then takes it with adoption.make(dropped): the supplying object
    // stops owning the record, which lives through the body's record's object from then on.
    bool mayTake(Adoption &adoption, Dropped &dropped) const { return adoption.prepare(holder, taker, dropped); }
};

// A record whose body replaces buffers or records that it holds (the `replaces=` annotation), with
// the object that supplied it. What the record held is retired (retire) when the object owns the
// record; a record that belongs to another one leaves it to the process instead, as its owner may
// point into it (a data set's samples into its feature matrix, a forest's queue into its path
// values).
template <typename R>
struct Replacing {
    R *record = nullptr;
    RecordPointer *holder = nullptr;
    R *operator->() const { return record; }
    bool mayRelease() const { return holder != nullptr && holder->own != 0; }
    // Lets go of what the record held: retired, or left to the process (see above). Null does
    // nothing.
    void letGo(void *old, Release release, Py_ssize_t count = 0) const {
        if (old != nullptr && mayRelease()) retire(old, release, count);
    }
    // Whether the record is still there after the body ran Python code (stillLive).
    bool again(const char *entry) const { return stillLive(holder, entry, 1); }
    // Whether the record may change its size (sizeFree).
    bool sizeMayChange(const char *entry, const char *what, const char *amount) const {
        return sizeFree(holder, entry, what, amount);
    }
    // Whether the record is a member whose size its owner relies on (pinnedAs).
    bool pinned() const { return pinnedAs(holder) != nullptr; }
};

// A record whose body runs Python code (a value's __int__ or __float__) before it is done with the
// record (the `rereads=` annotation): the body converts first, then asks again() whether the record
// is still there, and reads it anew. The entry keeps the object alive for the call.
template <typename R>
struct Rereading {
    R *record = nullptr;
    RecordPointer *holder = nullptr;
    R *operator->() const { return record; }
    bool again(const char *entry, int position = 1) const { return stillLive(holder, entry, position); }
};

// A record pointer (or None for null) of descriptor ty.
bool toPtr(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info);
// As toPtr, but None is an invalid null reference (member getters' record).
bool toSelf(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info);
// A record passed by value: copied out of the pointed-to storage; None is an invalid null reference.
bool toValue(PyObject *obj, void *out, size_t size, TypeInfo *ty, const ArgInfo &info);
// An output argument: a record of ty starts the output, anything else starts it as null; a stale
// object is refused (ValueError).
bool toOutput(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info);
// The record given to a destructor entry: 1 when the entry releases it now (the object stops owning
// it; None gives null), 0 when another record still refers to it (referredTo: the object refuses
// every further use and the record goes when the last of them does), -1 with ValueError when the
// object does not own it (a view, a borrowed result, a record another one took over) or is stale,
// TypeError when it is no record of ty. An object whose collection releases it passes as it is.
int toReleased(PyObject *obj, PtrArg *out, TypeInfo *ty, const ArgInfo &info);
// The RecordPointer obj stands for (obj itself, or the one its "this" attributes lead to), as a
// new reference; null without an exception when there is none (no attribute "this", or attributes
// that loop). Python code that reading "this" runs (a property, __getattr__) may raise: null with
// that exception set, unchanged.
PyObject *recordPointerOf(PyObject *obj);
// What a record conversion reads of obj, as a new reference, so that it reads no `this` again:
// None and a RecordPointer as they are, else the RecordPointer obj's `this` leads to, or an object
// that holds no record and has no `this` when it leads to none; null with the exception that
// Python code raised while reading it.
PyObject *readThis(PyObject *obj);

// The arguments of an overloaded entry, each read through its `this` at most once whichever forms
// the entry tries (a computed `this` runs once, and every form sees the record it gave): the record
// conversions of argument i read of(i) instead of the argument. Null from of(i) is what Python code
// raised while reading it: the caller's to see, and no reason to try another form.
template <int N>
class ReadOnce {
  public:
    explicit ReadOnce(PyObject *args) : args_(args) {}
    ReadOnce(const ReadOnce &) = delete;
    ReadOnce &operator=(const ReadOnce &) = delete;
    ~ReadOnce() {
        for (PyObject *o : read_) Py_XDECREF(o);
    }
    PyObject *of(int i) {
        if (!read_[i]) read_[i] = readThis(PyTuple_GET_ITEM(args_, i));
        return read_[i];
    }

  private:
    PyObject *args_;
    PyObject *read_[N] = {};
};

// The object goes stale, with every object that lives through it.
void markStale(RecordPointer *rp);

// A view read from a member marked `readonly` (an image's row and slice offsets, a matrix's row offsets:
// numbers that the library trusts to find its record's values by): no call writes through it. Marks
// the view's RecordPointer (the view itself, or its attribute "this") and returns the view (null
// and None pass as they are).
PyObject *readOnly(PyObject *view);
// A pointer to numbers that the call writes: ValueError "in method '<entry>', argument <n> (<name>)
// points to the offsets its record's values are found by, which no call writes: give a copy" when it
// is such a view (readOnly). False with the exception set.
bool writable(const PtrArg &arg, const char *entry, int position, const char *name);

// An entry that reads `need` elements through a pointer argument raises RuntimeError "<entry>:
// argument <n> (<name>) points to <length> elements, the call reads <need>" when it holds fewer, and
// "... points to an unknown number of elements, ..." when its length is unknown (a pointer the
// module handed out without one); a null pointer and a need that is not positive (unknown, or
// nothing to read) pass.
bool checkLength(const PtrArg &arg, long long need, const char *entry, int position, const char *name);

// Member assignment keeps a record consistent with the counts it holds (`length=`). An array member
// takes only a value that holds at least the elements its count gives: ValueError "in method
// '<entry>', member '<member>' must hold <count> = <need> elements, and the value holds <length>"
// (or "..., and the value's element count is unknown") otherwise; a null value and a count that is
// not positive pass. False with the exception set.
bool holdsEnough(const PtrArg &value, long long need, const char *entry, const char *member, const char *count);
// A count member may not grow past the array it gives the length of while the record holds one:
// ValueError "in method '<entry>', member '<array>' holds <count> = <held> elements, and <count> =
// <wanted> would reach past them" when wanted > held (an unknown held, -1, passes). False with the
// exception set.
bool countFits(long long held, long long wanted, const char *entry, const char *array, const char *count);
// A member record whose count sizes an array of its record may not be replaced by one of a larger
// count while the record holds the array (countFits); with no record there (held -1) the array's
// length is unknown and a value with elements is refused: "in method '<entry>', member '<array>'
// holds an unknown number of elements (<record> is None), and <count> = <wanted> may reach past
// them: set '<array>' to None first".
bool recordFits(long long held, long long wanted, const char *entry, const char *array, const char *count,
                const char *record);
// The ValueError of an array of records given to a member whose elements' own arrays the record's
// counts tie, element `index` of which holds none: "in method '<entry>', member '<member>' must hold
// <count> elements, and element <index> holds none". Returns false.
bool emptyElementError(const char *entry, const char *member, const char *count, long long index);
// A member that decides whether (or how) its record releases another member may not change while
// the record holds that member: ValueError "in method '<entry>', member '<flag>' decides <how> the
// record releases member '<member>'<condition>, and <flag> = <value> would change that while it holds
// one: set '<member>' to None first". Returns false.
bool decidesRelease(const char *entry, const char *flag, const char *how, const char *member, const char *condition,
                    long long value);

// ---------------------------------------------------------------------------------------------
// Results.
// ---------------------------------------------------------------------------------------------

inline PyObject *fromBool(bool v) { return PyBool_FromLong(v); }
PyObject *fromChar(char c);
// A library string as str (surrogate escapes for undecodable bytes); null gives None; 2^31 bytes or
// more give a RecordPointer of "char *". With release the string is freed after the copy.
PyObject *fromText(char *s, bool release);
// A byte buffer of at most size bytes read as text up to its first zero byte.
PyObject *fromBytesText(const char *s, long size);
// Replaces the byte buffer *buf (of size bytes) by a copy of text, never shorter than size bytes;
// null text stores null.
bool setBytesText(char **buf, long size, const char *text);

// Imports NumPy's array interface into the module's function table (the interpreter's error is
// printed and ImportError "numpy._core.multiarray failed to import" raised on failure).
bool importNumPy();

// Appends an output record to an entry's result list (see toOutput); steals both references.
PyObject *appendOutput(PyObject *result, PyObject *output);

} // namespace vek::py

#endif
