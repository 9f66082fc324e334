#!/usr/bin/env python3
"""N4 bias-field correction with SimpleITK, taking the command line that vekN4BiasFieldCorrection
gives the program of that name:

  N4BiasFieldCorrection --input-image IN [--mask-image MASK] --image-dimensionality 3|2
      --shrink-factor S --convergence [50x50x50x50, 0.0001] --output OUT | --output [OUT, BIAS]

"[50x50x50x50, 0.0001]" is four levels of 50 iterations each and a convergence threshold of 1e-4;
the option values may come split at blanks, as a shell splits them. Without a mask the voxels above 0
are corrected. The field is estimated on the volume shrunk by S and written at full resolution
(exp of the log field); the corrected image and the field are float32 with the input's geometry.
scripts/setup installs this file as build/zadade/externals/ANTs/Linux/N4BiasFieldCorrection, run by
the project environment's Python. Exit status 0 on success, 2 on a bad command line."""
import sys


def fail(message):
    print(f"N4BiasFieldCorrection: {message}", file=sys.stderr)
    sys.exit(2)


def parse(argv):
    """Options to their values: the words up to the next option, joined by blanks."""
    opts, key = {}, None
    for word in argv:
        if word.startswith("--"):
            key = word[2:]
            opts[key] = []
        elif key is None:
            fail(f"unexpected argument {word!r}")
        else:
            opts[key].append(word)
    return {k: " ".join(v) for k, v in opts.items()}


def bracketed(text):
    """The comma-separated fields of '[a, b]', or [text] without brackets."""
    text = text.strip()
    if text.startswith("[") and text.endswith("]"):
        return [f.strip() for f in text[1:-1].split(",")]
    return [text]


def main(argv):
    opts = parse(argv)
    for required in ("input-image", "output"):
        if not opts.get(required):
            fail(f"--{required} is required")
    try:
        dim = int(opts.get("image-dimensionality", "3"))
        shrink = int(opts.get("shrink-factor", "4"))
        conv = bracketed(opts.get("convergence", "[50x50x50x50, 0.0001]"))
        iterations = [int(i) for i in conv[0].split("x")]
        threshold = float(conv[1]) if len(conv) > 1 else 0.0
    except ValueError as e:
        fail(str(e))
    if dim not in (2, 3) or shrink < 1 or not iterations:
        fail("invalid dimensionality, shrink factor or convergence")
    outputs = bracketed(opts["output"])

    import SimpleITK as sitk

    img = sitk.ReadImage(opts["input-image"], sitk.sitkFloat32)
    if opts.get("mask-image"):
        mask = sitk.Cast(sitk.ReadImage(opts["mask-image"]) > 0, sitk.sitkUInt8)
    else:
        mask = sitk.Cast(img > 0, sitk.sitkUInt8)
    factors = [shrink] * dim + [1] * (img.GetDimension() - dim)
    factors = [min(f, s) for f, s in zip(factors, img.GetSize())]
    small, small_mask = sitk.Shrink(img, factors), sitk.Shrink(mask, factors)

    n4 = sitk.N4BiasFieldCorrectionImageFilter()
    n4.SetMaximumNumberOfIterations(iterations)
    n4.SetConvergenceThreshold(threshold)
    n4.Execute(small, small_mask)
    field = sitk.Cast(sitk.Exp(n4.GetLogBiasFieldAsImage(img)), sitk.sitkFloat32)
    corrected = sitk.Cast(img / field, sitk.sitkFloat32)
    corrected.CopyInformation(img)
    field.CopyInformation(img)
    sitk.WriteImage(corrected, outputs[0])
    if len(outputs) > 1:
        sitk.WriteImage(field, outputs[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
