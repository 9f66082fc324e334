"""Hostile network descriptions against the builders and readers of the shared object: each kept
regression input is refused before the network is made, costing little memory (as measured by
hostile_runner), while a description of a network that fits the machine is built.
"""
import json

import numpy as np
import pytest

from conftest import ROOT
from hostile_runner import run_reader

REGRESSIONS = ROOT / "tests" / "fuzz" / "regressions"
MiB = 1 << 20


def images(folder):
    """The four 8 x 8 grey images of classes 1, 1, 2, 2 that the fuzz target of the trainable builder
    makes, for its "@IMAGES@"."""
    folder.mkdir()
    for i, label in enumerate([1, 1, 2, 2]):
        pixels = bytes((v * (i + 3)) % 256 for v in range(64))
        (folder / f"00000{label}_00000{i + 1}.pgm").write_bytes(b"P5\n8 8\n255\n" + pixels)
    return folder


def trainable(tmp_path, name):
    text = (REGRESSIONS / "fuzz_vekCreateNeuralNetworkFromJson" / name).read_text()
    path = tmp_path / name
    path.write_text(text.replace("@IMAGES@", str(images(tmp_path / "images"))))
    return "vekCreateNeuralNetworkFromJson", "s", [str(path)]


def weighted(tmp_path, name):
    """The weighted fuzz target's input: a description, '|', then the weights (none when empty);
    its first byte's low bit asks for the forward-only form."""
    data = (REGRESSIONS / "fuzz_vekCreateWeightedNeuralNetworkFromJson" / name).read_bytes()
    described, weights = data.split(b"|", 1)
    (tmp_path / "net.json").write_bytes(described)
    (tmp_path / "net.bin").write_bytes(weights)
    return ("vekCreateWeightedNeuralNetworkFromJson", "sssib",
            [str(tmp_path / "net.json"), str(tmp_path / "net.bin") if weights else None, None, 0, bool(data[0] & 1)])


def convnet(tmp_path, name):
    return "vekReadConvNetwork", "s", [str(REGRESSIONS / "fuzz_convnet" / name)]


def selection(tmp_path, name):
    bank = tmp_path / "conv1-kernels.npy"
    np.save(bank, np.arange(20, dtype=np.float32).reshape(4, 5))
    return "vekFLIMSelectKernelsManual", "ss", [str(bank), str(REGRESSIONS / "fuzz_flim_model" / name)]


def architecture(tmp_path, name):
    return "vekReadFLIMArch", "s", [str(REGRESSIONS / "fuzz_flim_model" / name)]


BEYOND = "The network described needs"
# The campaign's findings as kept inputs, with the refusal each ends in. Before the mends they made
# requests of 0.5 to 2 GB (the sizes are rebuilt here past any machine's memory, or past the ints
# the layers index with), overflowed a byte count, or copied a bank column once per repeated entry.
REFUSED = [
    (trainable, "minibatch_beyond_memory.json", f"Error in vekCreateNeuralNetworkFromJson: \n{BEYOND}"),
    (trainable, "minibatch_past_tensor_limit.json",
     "Layer 0 would hold a tensor of 19200000000 values: tensors are limited to 2147483647"),
    (weighted, "image_sizes_beyond_memory", f"Error in vekCreateWeightedNeuralNetworkFromJson: \n{BEYOND}"),
    (weighted, "weights_match_beyond_memory", f"Error in vekCreateWeightedNeuralNetworkFromJson: \n{BEYOND}"),
    (weighted, "kernel_size_int_max", "Layer 1: the 2147483647 x 2147483647 kernel does not fit the padded 8 x 8 plane"),
    (weighted, "kernel_size_int_max_padded", "Layer 1: the padded 2147483648 x 2147483648 plane is too large"),
    (weighted, "kernel_size_2147483648",
     "Error in vekGetJInt: \nThe value 2147483648 of key \"kernel_size\" is outside the int range"),
    (weighted, "declared_bytes_int_max",
     "Error in vekCreateWeightedNeuralNetworkFromJson: \nAllocated 40 bytes but expected 2147483647 on layer 1"),
    (convnet, "bands_kernels_beyond_memory.convnet", f"Error in vekReadConvNetwork: \n{BEYOND}"),
    (convnet, "bands_kernels_beyond_memory.json", f"Error in vekCreateConvNetworkFromDict: \n{BEYOND}"),
    (convnet, "input_box_past_int.convnet", "Error in vekReadConvNetwork: \nInvalid input parameters"),
    (selection, "repeated_selection.json",
     "Error in vekFLIMSelectKernelsManual: \nKernel index 3 is selected twice, as entries 0 and 3"),
    (selection, "repeated_negation.json",
     "Error in vekFLIMSelectKernelsManual: \nKernel index -2 is selected twice, as entries 0 and 2"),
    # An input past the patch-matrix bound is too large, not too small, and the message says so.
    (convnet, "input_8000_by_8000.convnet",
     "Error in vekImageDimensionsAlongNetwork: \nInput image of xsize=8000, ysize=8000, zsize=1, nbands=1 is too "
     "large for the network"),
    # Architectures whose layers nothing could be built from, refused when read, naming the layer.
    (architecture, "negative_kernel_size.json",
     "Error in vekReadFLIMArch: \nlayer2: kernel_size [-3, 3, 1] holds a negative size"),
    (architecture, "pooling_stride_0.json", "Error in vekReadFLIMArch: \nlayer1: pooling stride 0 must be at least 1"),
    (architecture, "output_channels_int_max.json",
     "Error in vekReadFLIMArch: \nlayer2: a kernel bank of 19327352823 rows (taps times input channels) is too large "
     "for a matrix"),
    (architecture, "kernel_size_int_max.json",
     "Error in vekReadFLIMArch: \nThe kernel of layer1 of 4611686014132420608 displacements is too large for a "
     "relation"),
    (architecture, "dilation_past_int.json",
     "Error in vekReadFLIMArch: \nThe kernel of layer1 of side 5 with dilation 1073741824 reaches beyond the int "
     "range"),
]


@pytest.mark.parametrize("make,name,message", REFUSED, ids=[r[1] for r in REFUSED])
def test_hostile_description_is_refused_before_the_network_is_made(libvek_path, tmp_path, make, name, message):
    reader, kinds, args = make(tmp_path, name)
    status, out, growth = run_reader(libvek_path, reader, kinds, args)
    assert status == 255, out
    assert message in out, out
    # The exit path, the description's dictionary (the largest is a 36 KB file) and the reader's
    # fixed state.
    assert growth <= 4 * MiB, f"{growth / MiB:.1f} MiB"


def test_selection_from_a_bank_of_int_max_columns_costs_what_it_selects(libvek_path, tmp_path):
    """A 128-byte bank of no rows and 2^31 - 1 columns: the check of repeated entries once took 17 GB
    (a table over the bank's columns) and the process aborted on the failed allocation. It is sized
    by the selection now, and the bank's three selected columns, of no rows, come back."""
    (tmp_path / "sel.json").write_text(json.dumps({"selected_kernels": [2, 0, -3]}))
    bank = REGRESSIONS / "fuzz_flim_model" / "bank_no_rows_int_max_columns.npy"
    status, out, growth = run_reader(libvek_path, "vekFLIMSelectKernelsManual", "ss",
                                     [str(bank), str(tmp_path / "sel.json")])
    assert status == 0 and "made 1" in out, out
    assert growth <= 4 * MiB, f"{growth / MiB:.1f} MiB"


def test_description_within_memory_is_built(libvek_path, tmp_path):
    """The 413-byte finding's shape (an image layer over four 8 x 8 images and a convolution) with a
    minibatch of 3,000 instead of 300,000: a network of some megabytes, built as it is described."""
    folder = images(tmp_path / "images")
    description = {"n_layers": 3, "minibatch_size": 3000, "learn_rate": 0.05, "img_fileset": str(folder),
                   "layers": {"layer_1": {"layer_type": "image_layer"},
                              "layer_2": {"layer_type": "conv_layer", "kernel_size": 3, "stride": 1, "n_kernels": 4,
                                          "activ_func": "relu"},
                              "layer_3": {"layer_type": "fc_layer", "activ_func": "sigmoid"}}}
    (tmp_path / "net.json").write_text(json.dumps(description))
    status, out, growth = run_reader(libvek_path, "vekCreateNeuralNetworkFromJson", "s", [str(tmp_path / "net.json")])
    assert status == 0 and "made 1" in out, out
    # Activations of 3,000 samples: the image layer's three tensors of 64 values, the convolution's
    # of 64 and 144 values and its patch scratch of 468, the dense layer's of 144: about 1,400 floats
    # a sample, some 17 MB (zero-filled storage is not all touched, so the growth may be less).
    assert growth <= 2 * 4 * 1400 * 3000 + 8 * MiB, f"{growth / MiB:.1f} MiB"
