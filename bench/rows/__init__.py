"""The rows of the peer benchmark suite (bench/suite.py), one module per subsystem of the library;
a row belongs to the subsystem of the operator it times. For each operator a row makes its inputs
(from fixed seeds), the library's call through ctypes (or the Python module), the peers' calls on
the same input, and the check that decides whether a peer's output agrees with the library's.

A row is a function `row(quick)` that yields `common.Case`s, one per size. Every call returns its
output so that the agreement check sees exactly what was timed; the check runs on the outputs of
the first round, before any time is kept. Each module lists its rows by name in ROWS (the suite's
default run) and EXTRA (run only when named with --rows); this package gathers them, the default
run in the order below. What rows share lives in common (the library handle, cases, calls),
agreement (the judges), inputs (input makers) and pointers (records as plain addresses)."""
from . import common  # noqa: F401  (first: it puts the tests' ctypes mirrors on sys.path)
from . import classification, core, dataset, features, forest, graph, image, medical, processing, segmentation

MODULES = (core, image, forest, processing, dataset, classification, graph, segmentation, features, medical)

# The subsystem of each module, as the published table groups its rows (the containers of core
# with the images).
TITLES = {core: "Images and I/O", image: "Images and I/O", forest: "Forest operators",
          processing: "Filtering, geometry and rendering", dataset: "Data sets and metrics",
          classification: "Classifiers and clustering", graph: "Image graphs and superpixels",
          segmentation: "Segmentation and saliency", features: "Learned features", medical: "Brain MRI"}

# The default run, in this order (subsystem by subsystem); a module's default rows missing here
# run after these.
ORDER = ("image-io", "numpy-bridge", "quick-sort",
         "watershed", "diff-watershed", "edt", "labelling", "reconstruction", "max-tree", "dilation",
         "resampling", "geometric", "drawing",
         "dataset-bridge", "dataset-projections",
         "supervised-opf-10k", "unsupervised-opf-20k",
         "dynamic-trees", "idt-superpixels",
         "disf-2d", "saliency-priors",
         "lenet-inference", "flim-extraction",
         "mean-asymmetry")


def gather(modules, order):
    """(default rows in `order`, then the others in module order; named-only rows), each a dict
    name -> row. A name given twice is an error: one row would hide the other."""
    default, named, seen = {}, {}, set()
    for module in modules:
        for table, into in ((module.ROWS, default), (module.EXTRA, named)):
            for name, row in table.items():
                if name in seen:
                    raise ValueError(f"the row name {name} is given twice (again in {module.__name__})")
                seen.add(name)
                into[name] = row
    ranked = {name: default[name] for name in order if name in default}
    ranked.update(default)
    return ranked, named


ROWS, EXTRA = gather(MODULES, ORDER)
SUBSYSTEM_OF = {name: TITLES[m] for m in MODULES for name in (*m.ROWS, *m.EXTRA)}
