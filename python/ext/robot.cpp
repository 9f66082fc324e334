// The segmentation robot's setters: the robot keeps copies of what it is given, so the caller's
// records stay independent of it. What a setter replaces is let go of: released, unless proxies of
// it are still around (views read before), which then keep it.
#include "bridge.hpp"

namespace vek::py::ext {

namespace {

template <typename R, void (*Destroy)(R **)>
PyObject *replace(const Replacing<vekRobot> &bot, R *&slot, R *copy) {
    R *old = slot;
    slot = copy;
    bot.letGo(old, releaseRecord<R, Destroy>);
    return none();
}

PyObject *replaceImage(const Replacing<vekRobot> &bot, vekImage *&slot, const vekImage *image) {
    return replace<vekImage, vekDestroyImage>(bot, slot, image != nullptr ? vekCopyImage(image) : nullptr);
}

PyObject *replaceRelation(const Replacing<vekRobot> &bot, vekAdjRel *&slot, const vekAdjRel *A) {
    return replace<vekAdjRel, vekDestroyAdjRel>(bot, slot, vekCopyAdjacency(A));
}

} // namespace

PyObject *Robot_setOrig(Replacing<vekRobot> self, vekImage *image) { return replaceImage(self, self->orig, image); }
PyObject *Robot_setGt(Replacing<vekRobot> self, vekImage *image) { return replaceImage(self, self->gt_img, image); }
PyObject *Robot_setSegm(Replacing<vekRobot> self, vekImage *image) { return replaceImage(self, self->segm, image); }
PyObject *Robot_setError(Replacing<vekRobot> self, vekImage *image) { return replaceImage(self, self->error, image); }

// The copy lists the seeds in reverse order; None leaves the robot without seeds.
PyObject *Robot_setSeeds(Replacing<vekRobot> self, vekLabeledSet *seeds) {
    return replace<vekLabeledSet, vekDestroyLabeledSet>(self, self->seeds, vekCopyLabeledSet(seeds));
}

PyObject *Robot_setMarkerRadius(Replacing<vekRobot> self, vekAdjRel *A) {
    return replaceRelation(self, self->mrk_radius, A);
}
PyObject *Robot_setMarkerMaxRadius(Replacing<vekRobot> self, vekAdjRel *A) {
    return replaceRelation(self, self->limit_mrk_rad, A);
}

} // namespace vek::py::ext
