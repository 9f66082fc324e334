// Image forests: their maps handed out as views, and replaced by images that the forest takes over.
//
// A forest owns its five maps and releases them with itself; it only refers to img. A map setter
// therefore takes over an image only when the caller's proxy owns it: a view of another record's
// image, or an image some forest already took over, would then have two owners and be released
// twice. The map it replaces is let go of: released, unless proxies of it are still around (views
// read before, or the image given to an earlier setter), which then keep it.
#include "bridge.hpp"

#include <utility>

namespace vek::py::ext {

namespace {

bool sameDomain(const vekImage *a, const vekImage *b) {
    return a->xsize == b->xsize && a->ysize == b->ysize && a->zsize == b->zsize;
}

// The domain the forest's images share: that of the first one it holds.
const vekImage *domainOf(const vekImageForest *f) {
    for (const vekImage *m : {f->pathval, f->label, f->root, f->pred, f->marker, f->img}) {
        if (m != nullptr) return m;
    }
    return nullptr;
}

// An image given to a setter must have the forest's domain (and as many voxels as the queue has
// elements): the operators index every map by the same voxel.
bool fitsForest(const vekImageForest *f, const vekImage *in, const char *entry) {
    const vekImage *d = domainOf(f);
    if (d != nullptr && !sameDomain(d, in)) {
        return nd::fail("%s: the image's domain %d x %d x %d differs from the forest's %d x %d x %d", entry, in->xsize,
                        in->ysize, in->zsize, d->xsize, d->ysize, d->zsize);
    }
    if (f->Q != nullptr && f->Q->nelems != in->n) {
        return nd::fail("%s: the image has %d voxels, the forest's queue %d elements", entry, in->n, f->Q->nelems);
    }
    return true;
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
        if (!fitsForest(f.record, in.record, entry)) return nullptr;
    }
    vekImage *old = map;
    map = in.record;
    // The queue orders the voxels by the path values: it reads them from the new map from now on.
    if (slot == &vekImageForest::pathval && f->Q != nullptr) f->Q->value = f->pathval->val;
    const bool kept = in.take();
    f.letGo(old, releaseRecord<vekImage, vekDestroyImage>);
    return kept ? none() : nullptr;
}

} // namespace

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

// img is only referred to: nothing is released or taken over (the forest's proxy keeps the image's
// proxy alive instead).
PyObject *ImageForest_SetImage(vekImageForest *self, vekImage *in) {
    if (in != nullptr && in != self->img && !fitsForest(self, in, "ImageForest_SetImage")) return nullptr;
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
