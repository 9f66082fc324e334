#!/usr/bin/env python3
"""Watershed segmentation of every image and volume of a folder, one task per file, in worker
processes run by Dask, each file read and cut in a child process of its task.

A call of the library holds the interpreter's lock until it returns (inside it the library runs its
own OpenMP threads), so a program that segments thousands of files runs them in processes. Dask
starts and feeds them: by default a local cluster of worker processes on this machine; given the
address of a running scheduler (`dask scheduler`, with `dask worker` processes on other machines
that see the same folders), the same code spreads the files over those machines.

Every file is untrusted, and an error of the library is not a Python exception: it ends the process
that made the call. So no worker calls the library itself. Each task runs this file's own code (sent
with the task: a worker needs Dask and pyvek, not this file) on its file in a child process, a fresh
interpreter; a file that the library refuses ends that child, and the task reports the file as
failed with the library's message, where a worker would otherwise die, Dask would retry the file on
other workers and then give up the whole run.

The child cuts a 2-D image by the demo's watershed (examples/demo.py: one marker per large and deep
basin of the colour gradient) and a volume by the demo's volume pipeline (the same on the gradient
magnitude over a sphere of radius 1.5), and writes the label image into the output folder as
<name>-labels.png for an image, <name>-labels.nii or <name>-labels.nii.gz (the input's suffix) for a
NIfTI file. The main process prints one line per file as it ends, then a summary; the exit status is
1 when any file failed.

Run with the module on the path (after `pip install .` and `pip install "dask[distributed]"`, or
with PYTHONPATH=build/release/python/site after `make demo`):
    python examples/segment_folder.py IN_DIR OUT_DIR [--workers 2] [--threads 1] \\
        [--scheduler tcp://host:8786]
"""
import argparse
import os
import pathlib
import subprocess
import sys

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".pgm", ".ppm")
NIFTI_SUFFIXES = (".nii", ".nii.gz")
CHILD = "--segment-one"  # the child's command line: CHILD input output-folder
RESULT = "segment_folder result:"  # the child's last word, among whatever the library prints


def suffix_of(path):
    """The file's suffix among those the example reads ('.nii.gz' whole), or None."""
    name = pathlib.Path(path).name.lower()
    return next((s for s in NIFTI_SUFFIXES + IMAGE_SUFFIXES if name.endswith(s)), None)


def segment_one(path, out_dir):
    """In the child: segments one file, writes its label image, prints the result line."""
    import numpy as np

    import pyvek

    image = pyvek.ReadImageByExt(path)
    if image.zsize > 1:  # a volume: the demo's volume pipeline
        gradient = pyvek.ImageGradientMagnitude(image, pyvek.Spheric(1.5))
        depth = 10
    else:  # a photograph, colour or grey: the demo's colour gradient
        gradient = pyvek.ImageBasins(image, None)
        depth = 6
    filtered = pyvek.HClose(pyvek.FastAreaClose(gradient, 100), depth, None)
    seeds = pyvek.LabeledSetFromSeedImage(pyvek.LabelComp(pyvek.RegionalMinima(filtered), None), False)
    label = pyvek.Watershed(gradient, None, seeds, None)
    name = pathlib.Path(path).name
    suffix = suffix_of(name)
    out_suffix = suffix if suffix in NIFTI_SUFFIXES else ".png"
    out_name = f"{name[:len(name) - len(suffix)]}-labels{out_suffix}"
    pyvek.WriteImageByExt(label, str(pathlib.Path(out_dir) / out_name))
    print(RESULT, int(np.max(label.AsNumPy())), out_name, flush=True)
    return 0


def segment_task(path, out_dir, source, threads):
    """In a worker: runs `source` (this file) on one file in a child process.

    Returns (file name, line to print, whether it succeeded, the worker's process id).
    """
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", source, CHILD, path, out_dir], env=env, capture_output=True,
                           text=True, errors="replace")
    name = pathlib.Path(path).name
    results = [line[len(RESULT):].split(maxsplit=1) for line in child.stdout.splitlines() if line.startswith(RESULT)]
    if child.returncode == 0 and results:
        regions, out_name = results[-1]
        return name, f"{name}: {regions} regions -> {out_name}", True, os.getpid()
    # The library's error is "Error in <function>:" and its message, the last two lines on standard
    # error; a Python exception's last line names it.
    said = [line.strip() for line in child.stderr.splitlines() if line.strip()]
    if len(said) >= 2 and said[-2].startswith("Error in "):
        said[-1] = f"{said.pop(-2)} {said[-1]}"
    why = f"exit status {child.returncode}" + (f": {said[-1]}" if said else "")
    return name, f"{name}: failed ({why})", False, os.getpid()


def files_in(folder):
    return sorted(p for p in pathlib.Path(folder).iterdir() if p.is_file() and suffix_of(p))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Watershed segmentation of a folder of images and volumes "
                                                 "with Dask, each file in a child process.")
    parser.add_argument("input", help="folder of images (.png, .jpg, .jpeg, .pgm, .ppm) and volumes (.nii, .nii.gz)")
    parser.add_argument("output", help="folder for the label images")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default 2)")
    parser.add_argument("--threads", type=int, default=1,
                        help="OpenMP threads of the library for each file (default 1)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    args = parser.parse_args(argv)
    from dask.distributed import Client, LocalCluster, as_completed

    files = files_in(args.input)
    out = pathlib.Path(args.output).resolve()
    out.mkdir(parents=True, exist_ok=True)
    source = pathlib.Path(__file__).read_text()

    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        # One task at a time per worker process; the library's own threads inside each file's child.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    failed, workers = 0, set()
    try:
        futures = client.map(segment_task, [str(p.resolve()) for p in files], out_dir=str(out), source=source,
                             threads=args.threads, pure=False)
        names = {future.key: p.name for future, p in zip(futures, files)}
        for future in as_completed(futures):
            try:
                _, line, ok, pid = future.result()
                workers.add(pid)
            except Exception as error:  # the task itself was lost (a worker that died for another reason)
                line, ok = f"{names[future.key]}: failed ({type(error).__name__}: {error})", False
            failed += not ok
            print(line, flush=True)
        print(f"{len(files)} files, {failed} failed, in {len(workers)} worker processes; label images in {out}/")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:2] == [CHILD]:
        sys.exit(segment_one(*sys.argv[2:]))
    sys.exit(main())
