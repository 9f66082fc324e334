// The segmentation robot's setters: the robot keeps copies of what it is given, so the caller's
// records stay independent of it.
#include "bridge.hpp"

namespace vek::py::ext {

namespace {

PyObject *replaceImage(vekImage *&slot, const vekImage *image) {
    vekImage *copy = image != nullptr ? vekCopyImage(image) : nullptr;
    vekDestroyImage(&slot);
    slot = copy;
    return none();
}

PyObject *replaceRelation(vekAdjRel *&slot, const vekAdjRel *A) {
    vekAdjRel *copy = vekCopyAdjacency(A);
    vekDestroyAdjRel(&slot);
    slot = copy;
    return none();
}

} // namespace

PyObject *Robot_setOrig(vekRobot *self, vekImage *image) { return replaceImage(self->orig, image); }
PyObject *Robot_setGt(vekRobot *self, vekImage *image) { return replaceImage(self->gt_img, image); }
PyObject *Robot_setSegm(vekRobot *self, vekImage *image) { return replaceImage(self->segm, image); }
PyObject *Robot_setError(vekRobot *self, vekImage *image) { return replaceImage(self->error, image); }

// The copy lists the seeds in reverse order; None leaves the robot without seeds.
PyObject *Robot_setSeeds(vekRobot *self, vekLabeledSet *seeds) {
    vekLabeledSet *copy = vekCopyLabeledSet(seeds);
    vekDestroyLabeledSet(&self->seeds);
    self->seeds = copy;
    return none();
}

PyObject *Robot_setMarkerRadius(vekRobot *self, vekAdjRel *A) { return replaceRelation(self->mrk_radius, A); }
PyObject *Robot_setMarkerMaxRadius(vekRobot *self, vekAdjRel *A) { return replaceRelation(self->limit_mrk_rad, A); }

} // namespace vek::py::ext
