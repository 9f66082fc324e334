// Image forests: their maps handed out as views, and replaced by images that the forest takes over.
//
// A forest owns its five maps and releases them with itself; it only refers to img. A map setter
// therefore takes over an image only when the caller's proxy owns it: a view of another record's
// image, or an image some forest already took over, would then have two owners and be released
// twice. The map it replaces is let go of: released, unless proxies of it are still around (views
// read before, or the image given to an earlier setter), which then keep it.
#include "bridge.hpp"

#include <cstdio>
#include <utility>

#include "forest/detail/checks.hpp"

namespace vek::py::ext {

namespace {

bool sameDomain(const vekImage *a, const vekImage *b) {
    return a->xsize == b->xsize && a->ysize == b->ysize && a->zsize == b->zsize;
}

// Where a forest's images disagree: the operators index every map and the image it was made for by
// the same voxels, and its queue holds one element per voxel.
struct Disagreement {
    const char *member = nullptr; // an image that disagrees with the one before it, or with the queue
    const vekImage *image = nullptr;
    const char *other = nullptr; // the image before it (null: the queue)
    const vekImage *with = nullptr;
};

// The first image of the forest (maps, then img; null ones skipped) whose domain differs from that of
// the first one; else the first that has another voxel count than the queue has elements.
bool disagreement(const vekImageForest &f, Disagreement *d) {
    const std::pair<const vekImage *, const char *> images[] = {
        {f.pathval, "pathval"}, {f.label, "label"},   {f.root, "root"},
        {f.pred, "pred"},       {f.marker, "marker"}, {f.img, "img"}};
    const std::pair<const vekImage *, const char *> *first = nullptr;
    for (const auto &m : images) {
        if (m.first == nullptr) continue;
        if (first == nullptr) {
            first = &m;
        } else if (!sameDomain(first->first, m.first)) {
            *d = Disagreement{m.second, m.first, first->second, first->first};
            return true;
        }
    }
    if (first == nullptr || f.Q == nullptr || f.Q->nelems == first->first->n) return false;
    *d = Disagreement{first->second, first->first, nullptr, nullptr};
    return true;
}

// An image given to a map setter (for the map in `slot`) must have the forest's domain, and as many
// voxels as the queue has elements.
bool fitsForest(const vekImageForest *f, vekImage *vekImageForest::*slot, vekImage *in, const char *entry) {
    vekImageForest with = *f;
    with.*slot = in;
    Disagreement d;
    if (!disagreement(with, &d)) return true;
    if (d.with == nullptr) {
        return nd::fail("%s: the image has %d voxels, the forest's queue %d elements", entry, in->n, f->Q->nelems);
    }
    const vekImage *other = d.image == in ? d.with : d.image;
    return nd::fail("%s: the image's domain %d x %d x %d differs from the forest's %d x %d x %d", entry, in->xsize,
                    in->ysize, in->zsize, other->xsize, other->ysize, other->zsize);
}

// Lets go of the map held in `slot` and stores the given image, which the forest takes over; None
// leaves the map null, and the map's own image changes nothing.
PyObject *replaceMap(const Replacing<vekImageForest> &f, vekImage *vekImageForest::*slot, Taken<vekImage> in,
                     const char *entry) {
    vekImage *&map = f.record->*slot;
    if (in.record == map) return none();
    if (in.record != nullptr) {
        if (!in.owned()) {
            return raiseRuntime("%s: the image belongs to another record (a view, or an image a forest has taken "
                                "over); give a copy",
                                entry);
        }
        if (!fitsForest(f.record, slot, in.record, entry)) return nullptr;
    }
    Dropped dropped;
    Adoption adoption;
    if (!in.mayTake(adoption, dropped)) return nullptr;
    if (slot == &vekImageForest::pathval) followPathval(f.record, in.record);
    vekImage *old = map;
    map = in.record;
    adoption.make(dropped);
    f.letGo(old, releaseRecord<vekImage, vekDestroyImage>);
    return none();
}

} // namespace

// The queue orders the voxels by the path values: it reads them from the new map from then on, as
// the forest's operators do (SetPathval, `F.pathval = img`). None leaves it where it was.
bool followPathval(vekImageForest *self, vekImage *pathval) {
    if (pathval != nullptr && self->Q != nullptr) self->Q->value = pathval->val;
    return true;
}

PyObject *ImageForest_SetPathval(Replacing<vekImageForest> self, Taken<vekImage> in) {
    return replaceMap(self, &vekImageForest::pathval, in, "ImageForest_SetPathval");
}

PyObject *ImageForest_SetLabel(Replacing<vekImageForest> self, Taken<vekImage> in) {
    return replaceMap(self, &vekImageForest::label, in, "ImageForest_SetLabel");
}

PyObject *ImageForest_SetRoot(Replacing<vekImageForest> self, Taken<vekImage> in) {
    return replaceMap(self, &vekImageForest::root, in, "ImageForest_SetRoot");
}

PyObject *ImageForest_SetMarker(Replacing<vekImageForest> self, Taken<vekImage> in) {
    return replaceMap(self, &vekImageForest::marker, in, "ImageForest_SetMarker");
}

PyObject *ImageForest_SetPred(Replacing<vekImageForest> self, Taken<vekImage> in) {
    return replaceMap(self, &vekImageForest::pred, in, "ImageForest_SetPred");
}

bool vetted(const RecordPointer *, const vekImageForest *record, const vekImageForest *candidate, const char *entry,
            const char *change) {
    Disagreement d;
    char why[sizeof vek::detail::Why::text];
    if (disagreement(*candidate, &d)) {
        if (d.with == nullptr) {
            std::snprintf(why, sizeof why, "its %s has %d voxels and its queue %d elements", d.member, d.image->n,
                          candidate->Q->nelems);
        } else {
            std::snprintf(why, sizeof why, "its %s is %d x %d x %d and its %s %d x %d x %d", d.member, d.image->xsize,
                          d.image->ysize, d.image->zsize, d.other, d.with->xsize, d.with->ysize, d.with->zsize);
        }
        return unusableError(entry, change, "the image forest", why);
    }
    // A forest the library can use stays so (its maps, queue and relation there); one whose maps a
    // setter cleared takes any value whose images agree.
    vek::detail::Why now, then;
    if (vek::detail::problemOf(record, now) || !vek::detail::problemOf(candidate, then)) return true;
    return unusableError(entry, change, "the image forest", then.text);
}

// img is only referred to: nothing is released or taken over (the forest's proxy keeps the image's
// proxy alive instead). An image of another domain than the forest's maps is refused, as a member
// assignment refuses it.
PyObject *ImageForest_SetImage(vekImageForest *self, vekImage *in) {
    if (in != nullptr && in != self->img) {
        vekImageForest with = *self;
        with.img = in;
        if (!vetted(nullptr, self, &with, "ImageForest_SetImage", "member 'img'")) return nullptr;
    }
    self->img = in;
    return none();
}

const char *forestMember(const RecordPointer *holder) {
    if (holder == nullptr || holder->ptr == nullptr || holder->owner == nullptr) return nullptr;
    const auto *owner = reinterpret_cast<const RecordPointer *>(holder->owner);
    if (owner->ty != descriptor(static_cast<const vekImageForest *>(nullptr)) || owner->ptr == nullptr) return nullptr;
    const auto *f = static_cast<const vekImageForest *>(owner->ptr);
    const std::pair<const vekImage *, const char *> members[] = {
        {f->pathval, "pathval"}, {f->label, "label"}, {f->root, "root"},
        {f->pred, "pred"},       {f->marker, "marker"}, {f->img, "img"}};
    for (const auto &[image, name] : members) {
        if (image == holder->ptr) return name;
    }
    return nullptr;
}

PyObject *ImageForest_GetPathval(vekImageForest *self) { return borrowed(self->pathval); }
PyObject *ImageForest_GetLabel(vekImageForest *self) { return borrowed(self->label); }
PyObject *ImageForest_GetRoot(vekImageForest *self) { return borrowed(self->root); }
PyObject *ImageForest_GetMarker(vekImageForest *self) { return borrowed(self->marker); }
PyObject *ImageForest_GetPred(vekImageForest *self) { return borrowed(self->pred); }
PyObject *ImageForest_GetImage(vekImageForest *self) { return borrowed(self->img); }

} // namespace vek::py::ext
