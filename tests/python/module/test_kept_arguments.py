"""Records that point into their arguments' records keep those arguments alive: a result built from
temporaries stays usable after the collector has run."""
import gc
import weakref

import numpy as np
import pytest

import _pyvek
import pyvek
from module_arrays import BASINS, image_values, module_image


def test_forest_made_from_temporaries_is_usable_after_collection():
    marker = module_image(BASINS + 1)
    fst = pyvek.CreateImageForest(module_image(BASINS), pyvek.Circular(1.0))
    gc.collect()
    pyvek.WaterGrayForest(fst, marker)
    expected = pyvek.WaterGray(module_image(BASINS), module_image(BASINS + 1), pyvek.Circular(1.0))
    np.testing.assert_array_equal(image_values(fst.label), image_values(expected))
    # The members read back are the arguments' records, still alive.
    gc.collect()
    np.testing.assert_array_equal(image_values(fst.img), BASINS)
    assert fst.A.n == 5


def kept_arguments_of(make, *args):
    """Weak references to the arguments, the result made from them, and the arguments dropped."""
    refs = [weakref.ref(a) for a in args]
    result = make(*args)
    del args
    gc.collect()
    return refs, result


@pytest.mark.parametrize("through", ["package", "flat module"])
def test_arguments_live_exactly_as_long_as_the_result(through):
    make = pyvek.CreateImageForest if through == "package" else _pyvek.CreateImageForest
    refs, fst = kept_arguments_of(make, module_image(BASINS), pyvek.Circular(1.5))
    assert all(r() is not None for r in refs)
    pyvek.ResetImageForest(fst)
    del fst
    gc.collect()
    assert all(r() is None for r in refs)


def test_a_cycle_through_a_kept_argument_is_collected():
    img = module_image(BASINS)
    fst = pyvek.CreateImageForest(img, pyvek.Circular(1.0))
    img.forest = fst  # the argument's proxy now holds the result as well
    refs = [weakref.ref(fst), weakref.ref(img)]
    del img, fst
    gc.collect()
    assert all(r() is None for r in refs)



def test_data_set_copy_sharing_features_keeps_its_source():
    Z = pyvek.CreateDataSet(3, 2)
    values = np.arange(6, dtype=np.float32).reshape(3, 2)
    Z.data.FromNumPy(values)
    shared = pyvek.CopyDataSet(Z, False)
    del Z
    gc.collect()
    np.testing.assert_array_equal(shared.data.AsNumPy(), values)
