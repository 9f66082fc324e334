#!/usr/bin/env python3
"""Watershed segmentation of every image of a folder, one task per file, in worker processes run by
Dask.

A call of the library holds the interpreter's lock until it returns (inside it the library runs its
own OpenMP threads), so a program that segments thousands of files runs them in processes. Dask
starts and feeds them: by default a local cluster of worker processes on this machine; given the
address of a running scheduler (`dask scheduler`, with `dask worker` processes on other machines
that see the same folders), the same code spreads the files over those machines.

Each task reads a file, cuts it by the demo's watershed (examples/demo.py: one marker per large and
deep basin of the colour gradient) and writes its label image as <name>-labels.png into the output
folder; the main process prints one line per file, in the folder's order.

Run with the module on the path (`make demo` builds it):
    PYTHONPATH=build/release/python/site .venv/bin/python examples/segment_folder.py IN_DIR OUT_DIR \\
        [--workers 2] [--threads 1] [--scheduler tcp://host:8786]
"""
import argparse
import os
import pathlib
import sys

from dask.distributed import Client, LocalCluster

SUFFIXES = {".png", ".jpg", ".jpeg", ".pgm", ".ppm", ".nii", ".gz"}


def segment_file(path, out_dir, min_area=100, depth=6):
    """Segments one file in a worker; returns (file name, regions, worker's process id)."""
    import numpy as np

    import pyvek

    photo = pyvek.ReadImageByExt(str(path))
    gradient = pyvek.ImageBasins(photo, None)
    filtered = pyvek.HClose(pyvek.FastAreaClose(gradient, min_area), depth, None)
    seeds = pyvek.LabeledSetFromSeedImage(pyvek.LabelComp(pyvek.RegionalMinima(filtered), None), False)
    label = pyvek.Watershed(gradient, None, seeds, None)
    name = pathlib.Path(path).name.split(".")[0]
    pyvek.WriteImageByExt(label, str(pathlib.Path(out_dir) / f"{name}-labels.png"))
    return pathlib.Path(path).name, int(np.max(label.AsNumPy())), os.getpid()


def images_in(folder):
    return sorted(p for p in pathlib.Path(folder).iterdir() if p.is_file() and p.suffix.lower() in SUFFIXES)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Watershed segmentation of a folder of images with Dask.")
    parser.add_argument("input", help="folder of images")
    parser.add_argument("output", help="folder for the label images")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default 2)")
    parser.add_argument("--threads", type=int, default=1,
                        help="OpenMP threads of the library in each local worker (default 1)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    args = parser.parse_args(argv)
    files = images_in(args.input)
    out = pathlib.Path(args.output).resolve()
    out.mkdir(parents=True, exist_ok=True)

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # One task at a time per worker process; the library's own threads inside each task. The
        # workers start with this environment, so the count is set before the cluster starts.
        os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        futures = client.map(segment_file, [str(p.resolve()) for p in files], out_dir=str(out), pure=False)
        workers = set()
        for name, regions, pid in client.gather(futures):
            workers.add(pid)
            print(f"{name}: {regions} regions")
        print(f"{len(files)} files in {len(workers)} worker processes; label images in {out}/")
    finally:
        client.close()
        if not args.scheduler:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
