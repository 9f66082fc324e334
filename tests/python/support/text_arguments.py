"""Calls of every wrapped library function with one argument of a kind replaced (a text, an
enumeration), built from the interface description: the other arguments are small valid records
and numbers, so that the replaced argument is what the call meets. Run with forked_calls.
"""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[3]

# A small valid record for each record parameter.
RECORDS = {
    "vekBMap": "pyvek.CreateBMap(12)",
    "vekCSV": "pyvek.CreateCSV(2, 2)",
    "vekDataSet": "pyvek.CreateDataSet(4, 2)",
    "vekCplGraph": "pyvek.CreateCplGraph(TRAINING)",
    "vekKnnGraph": "pyvek.CreateKnnGraph(TRAINING, 2)",
    "vekHist": "pyvek.CreateHist(4)",
    "vekImage": "pyvek.CreateImage(2, 2, 1)",
    "vekMImage": "pyvek.CreateMImage(2, 2, 1, 2)",
    "vekMatrix": "pyvek.CreateMatrix(2, 2)",
    "vekAdjRel": "pyvek.Circular(1.5)",
    "vekFloatArray": "pyvek.CreateFloatArray(3)",
    "vekITSELFParameters": "pyvek.InitializeITSELFParametersByDefaultU2Net()",
    "vekLabeledSet": "pyvek.GeodesicCenters(pyvek.CreateImage(2, 2, 1))",
    "vekFLIMArch": "pyvek.FLIMArch()",
    "vekFileSet": "pyvek.FileSet()",
    "vekMImageArray": "pyvek.MImageArray()",
    # No entry makes a plane from nothing: the call stops on the null plane, before the enumeration.
    "vekPlane": "None",
    # SetRefData's reference data, which the module passes as a bare pointer: none, which the
    # function reads only once it has checked the kind.
    "void": "None",
}
# A data set of four training samples, for the graphs.
TRAINING = "(lambda Z: (pyvek.SetStatus(Z, pyvek.VEK_TRAIN), Z)[1])(pyvek.CreateDataSet(4, 2))"
NUMBERS = {"int": "1", "long": "1", "float": "0.5", "double": "0.5", "bool": "False", "char": "','"}

# Entries written by hand that take a file name, with their other arguments.
TEXT_METHODS = [
    ("Image_Write", ["pyvek.CreateImage(2, 2, 1)", "TEXT"]),
    ("FImage_Write", ["pyvek.CreateFImage(2, 2, 1)", "TEXT"]),
    ("MImage_WriteAsNumPy", ["pyvek.CreateMImage(2, 2, 1, 2)", "TEXT"]),
]


# Entries whose enumeration a record of the plain kind above does not reach: their arguments.
ENUM_ARGUMENTS = {
    # A data set that refers to an image, one sample per pixel.
    "DataSetToLabelImage": ["pyvek.MImageToDataSet(pyvek.CreateMImage(2, 2, 1, 2), None, 0.0)", "None", "False",
                            "ENUM"],
}


def enum_names():
    names = set()
    for line in (ROOT / "python" / "interface" / "module.api").read_text().splitlines():
        if line.startswith("enum "):
            names.add(line.split()[1])
    return names


def entries(marker_of):
    """(entry, [argument expressions, a parameter marked by marker_of(type) standing as its
    marker]) for every wrapped library function with at least one marked parameter."""
    out = []
    for api in sorted((ROOT / "python" / "interface").glob("*.api")):
        for line in api.read_text().splitlines():
            if not line.startswith("fn "):
                continue
            m = re.match(r"(.*?)\bvek(\w+)\((.*)\)$", line[3:].split("|")[0].strip())
            args, marked = [], False
            for param in m.group(3).split(","):
                param = param.strip()
                if param in ("...", "void", ""):
                    continue
                kind = re.sub(r"\w+$", "", param).replace("const", "").replace("enum ", "").strip()
                marker = marker_of(kind)
                if marker:
                    args.append(marker)
                    marked = True
                elif kind.endswith("**"):
                    args.append("None")  # an output
                elif kind.endswith("*"):
                    record = RECORDS.get(kind.rstrip(" *"))
                    args.append(record.replace("TRAINING", TRAINING) if record else None)
                else:
                    args.append(NUMBERS.get(kind))
            if marked:
                if None in args:
                    raise KeyError(f"no argument for a parameter of {line}")
                out.append((m.group(2), args))
    return out


def call(name, args):
    module = "_pyvek" if "_" in name else "pyvek"
    return f"{module}.{name}({', '.join(args)})"


def text_cases(text):
    """A case for each text parameter of each entry, that parameter given `text` (an expression),
    any other text a plain file name."""
    cases = []
    for name, args in entries(lambda kind: "TEXT" if kind == "char *" else None) + TEXT_METHODS:
        for i, a in enumerate(args):
            if a == "TEXT":
                given = [text if j == i else ("'x.txt'" if b == "TEXT" else b) for j, b in enumerate(args)]
                cases.append({"id": f"{name}-{i + 1}", "code": call(name, given)})
    return cases


def enum_cases(values):
    """A case for each enumeration parameter of each entry and each value."""
    enums = enum_names()
    cases = []
    for name, args in entries(lambda kind: "ENUM" if kind in enums else None):
        args = ENUM_ARGUMENTS.get(name, args)
        for i, a in enumerate(args):
            if a != "ENUM":
                continue
            for v in values:
                given = [str(v) if j == i else ("0" if b == "ENUM" else b) for j, b in enumerate(args)]
                cases.append({"id": f"{name}-{i + 1}-{v}", "code": call(name, given)})
    return cases
