"""Hostile files against the readers of the shared object: each is refused, or read, within the
memory that the README's "Malformed input" section promises for its kind of file, as measured by
hostile_runner. The inputs are the regressions kept for the fuzz targets, plus CSV files and archives
too large to keep.
"""
import io
import os
import struct
import zipfile

import pytest

from conftest import ROOT
from hostile_runner import run_reader

REGRESSIONS = ROOT / "tests" / "fuzz" / "regressions"
MiB = 1 << 20


# Refused files: reader, regression file and the message of the refusal. Each costs little: none of
# them holds more than a few hundred bytes of data (the JPEG's rows are 48 bytes), and before the
# mends they cost 8 GB of tables, a bit map of negative size and a 5 MB image.
REFUSED = [
    ("vekReadFImage", "fuzz_npy_images/shape_huge_by_zero.npy",
     "Error in vekReadFImage: \nArray shape (2147483647, 0) exceeds the record's limits"),
    ("vekReadFImage", "fuzz_npy_images/shape_huge_by_one_by_zero.npy",
     "Error in vekReadFImage: \nArray shape (2147483647, 1, 0) exceeds the record's limits"),
    ("vekReadBMap", "fuzz_vekReadBMap/negative_count", "Error in vekReadBMap: \nError when reading the Bit Map Size"),
    ("vekReadImageJPEG", "fuzz_vekReadImageJPEG/truncated_tall.jpg",
     "Error in vekReadImageJPEG: \nPremature end of JPEG file"),
]


@pytest.mark.parametrize("reader,name,message", REFUSED, ids=[r[1] for r in REFUSED])
def test_hostile_file_is_refused_within_bounds(libvek_path, reader, name, message):
    status, out, growth = run_reader(libvek_path, reader, "ss", ["%s", str(REGRESSIONS / name)])
    assert status == 255, out
    assert message in out
    # The process's own exit path and the reader's fixed state come to about half a megabyte.
    assert growth <= 2 * MiB, f"{growth / MiB:.1f} MiB"


# CSV files of empty cells: a table costs its text once plus a pointer per cell and per row.
CSV_FILES = [
    ("separators", "," * (4 * MiB), 9),
    ("empty_lines", "\n" * (2 * MiB), 17),
    ("numbers", "0.123456,1.234567,-3.456789\n" * (MiB // 8), 3),
]


@pytest.mark.parametrize("text,times", [c[1:] for c in CSV_FILES], ids=[c[0] for c in CSV_FILES])
def test_csv_memory_follows_the_file(libvek_path, tmp_path, text, times):
    path = tmp_path / "t.csv"
    path.write_text(text)
    status, out, growth = run_reader(libvek_path, "vekReadCSV", "sc", [str(path), ","])
    assert status == 0, out
    assert growth <= times * len(text) + MiB, f"{growth / len(text):.1f} times the file"


# Archives that stop their reader after a member of 8 MiB of zeros (which an unpacking reader wrote
# to the temporary directory first and left there), and archives whose class count is far above
# the largest true label (a table of 652 MB for the cluster purity of a 1.4 KB file). Each is
# refused before anything is allocated for it, and leaves the temporary directory empty.
ARCHIVES = [
    ("vekReadDataSet", "fuzz_dataset_zip/large_member_then_malformed_header.zip",
     "Error in vekReadDataSet: \nThe header of weight.data must be two counts \"rows,cols\" and a newline: 'x' "
     "stands where number 1 is expected"),
    ("vekReadDataSet", "fuzz_dataset_zip/member_header_not_two_counts.zip",
     "Error in vekReadDataSet: \nThe header of label.data must be two counts \"rows,cols\" and a newline: ';' "
     "follows number 1 where a comma or the newline is expected"),
    ("vekReadDataSet", "fuzz_dataset_zip/n_classes_far_above_the_labels.zip",
     "Error in vekReadDataSet: \nn_classes.data holds 163000000 classes where the largest true label of the "
     "samples is 3"),
    ("vekReadOPFDataSet", "fuzz_opf_zip/large_member_then_short_info.zip",
     "Error in vekReadOPFDataSet: \nError when reading Predicted Label from Sample 1"),
    ("vekReadOPFDataSet", "fuzz_opf_zip/n_classes_far_above_the_labels.zip",
     "Error in vekReadOPFDataSet: \ninfo.data holds 163000000 classes where the largest true label of the samples "
     "is 3"),
    ("vekReadCplGraph", "fuzz_cplgraph_zip/large_member_then_short_info.zip",
     "Error in vekReadCplGraph: \nError when reading the nodes of the complete graph"),
    ("vekReadKnnGraph", "fuzz_knngraph_zip/large_member_then_bad_json.zip",
     "Error in vekReadJsonExternalLibStruct: \nJSON Error before: []"),
    ("vekReadKnnGraph", "fuzz_knngraph_zip/n_classes_far_above_the_labels.zip",
     "Error in vekReadDataSet: \nn_classes.data holds 163000000 classes where the largest true label of the "
     "samples is 3"),
    ("vekReadSVM", "fuzz_svm_zip/large_member_then_bad_info.zip",
     "Error in vekReadSVMInfo: \nError Reading SVM Model 1"),
    ("vekReadLogReg", "fuzz_logreg_zip/large_member_then_bad_coef.zip",
     "coef.bin does not hold 4 x 3 coefficients"),
] + [
    # A feature matrix of zeros compressed by the methods the library does not write: the bzip2 one,
    # 5 KB for 4 GiB, took 2.15 GB before it asked for 4 GiB more. Only stored and deflated members
    # are read, so the README's bounds per member hold.
    ("vekReadDataSet", f"fuzz_dataset_zip/feat_{method}_{size}_of_zeros.zip",
     f"entry \"feat.data\" is compressed with method \"{name}\" (only stored and deflated entries are read)")
    for method, size, name in (("bzip2", "4GiB", "bzip"), ("lzma", "64MiB", "lzma"), ("xz", "64MiB", "xz"),
                               ("zstd", "64MiB", "zstd"))
]


def reader_args(reader, path):
    """The argument kinds and arguments of an archive reader: a printf-style path or a plain one."""
    if reader in ("vekReadDataSet", "vekReadKnnGraph"):
        return "ss", ["%s", str(path)]
    return "s", [str(path)]


@pytest.mark.parametrize("reader,name,message", ARCHIVES, ids=[a[1] for a in ARCHIVES])
def test_hostile_archive_is_refused_leaving_nothing_behind(libvek_path, tmp_path, reader, name, message):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    status, out, growth = run_reader(libvek_path, reader, *reader_args(reader, REGRESSIONS / name), tmpdir=tmpdir)
    assert status == 255, out
    assert message in out
    assert growth <= 2 * MiB, f"{growth / MiB:.1f} MiB"
    assert os.listdir(tmpdir) == []


UNZIPPED = [
    # 3 KB of bzip2 that vekUnzipFile once wrote out as a file of 4 GiB.
    ("member_bzip2_4GiB_of_zeros.zip",
     "entry \"zeros\" is compressed with method \"bzip\" (only stored and deflated entries are read)"),
    # Three members extracted, then one whose checksum does not match: the three are taken back.
    ("members_then_damaged_member.zip", "ZIP bad CRC"),
]


@pytest.mark.parametrize("name,message", UNZIPPED, ids=[u[0] for u in UNZIPPED])
def test_unzip_that_stops_leaves_nothing(libvek_path, tmp_path, name, message):
    out = tmp_path / "made" / "out"
    status, text, growth = run_reader(libvek_path, "vekUnzipFile", "ss", [str(REGRESSIONS / "fuzz_unzip" / name),
                                                                          str(out)])
    assert status == 255, text
    assert "Error in vekUnzipFile: \n" in text and message in text, text
    assert growth <= 2 * MiB, f"{growth / MiB:.1f} MiB"
    assert os.listdir(tmp_path) == [], "the output directories it made go with what it extracted"


def damaged(data, member, change):
    """The archive `data` with the bytes of `member` (as stored) and its local header changed by
    change(stored bytes, header bytes) -> (stored, header), the sizes kept."""
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        info = zf.getinfo(member)
    start = info.header_offset
    name_len, extra_len = struct.unpack("<HH", data[start + 26:start + 30])
    body = start + 30 + name_len + extra_len
    stored, header = change(data[body:body + info.compress_size], data[start:start + 30])
    assert len(stored) == info.compress_size and len(header) == 30
    return data[:start] + header + data[start + 30:body] + stored + data[body + info.compress_size:]


def flipped(stored, header):
    return bytes([stored[0] ^ 0xFF]) + stored[1:], header


def scrambled(stored, header):
    return bytes(b ^ 0x5A for b in stored), header


def encrypted(stored, header):
    """The header's flags say the entry is encrypted (the central directory's too, below)."""
    flags = struct.unpack("<H", header[6:8])[0] | 1
    return stored, header[:6] + struct.pack("<H", flags) + header[8:]


def encrypted_everywhere(data, member):
    data = damaged(data, member, encrypted)
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        name_len = struct.unpack("<H", data[at + 28:at + 30])[0]
        if data[at + 46:at + 46 + name_len] == member.encode():
            flags = struct.unpack("<H", data[at + 8:at + 10])[0] | 1
            data = data[:at + 8] + struct.pack("<H", flags) + data[at + 10:]
        at = data.find(b"PK\x01\x02", at + 4)
    return data


# Archives whose extraction stops at an entry, with what the error says after naming it: the reason
# as libarchive gives it, or what the file system refused.
STOPPING = [
    ("checksum", lambda: damaged(zip_bytes([("a.txt", b"first"), ("z/b.txt", b"second")], zipfile.ZIP_STORED),
                                 "z/b.txt", flipped), "z/b.txt", "ZIP bad CRC"),
    ("deflate_data", lambda: damaged(zip_bytes([("a.txt", b"first"), ("z/b.txt", b"second " * 40)]), "z/b.txt",
                                     scrambled), "z/b.txt", "ecompress"),
    ("encrypted", lambda: encrypted_everywhere(zip_bytes([("a.txt", b"first"), ("z/b.txt", b"second " * 10)],
                                                         zipfile.ZIP_STORED), "z/b.txt"),
     "z/b.txt", "Passphrase required"),
    ("file_and_folder", lambda: zip_bytes([("a.txt", b"first"), ("both", b"a file"), ("both/in.txt", b"a folder")]),
     "both/in.txt", 'cannot make the folder "both": Not a directory'),
]


@pytest.mark.parametrize("case,make,entry,reason", STOPPING, ids=[s[0] for s in STOPPING])
def test_unzip_that_stops_names_the_entry_and_the_reason(libvek_path, tmp_path, case, make, entry, reason):
    archive = tmp_path / "a.zip"
    archive.write_bytes(make())
    out = tmp_path / "out"
    status, text, _ = run_reader(libvek_path, "vekUnzipFile", "ss", [str(archive), str(out)])
    assert status == 255, text
    named = f'Error in vekUnzipFile: \nZip File "{archive}": entry "{entry}": '
    assert named in text and reason in text.split(named, 1)[1].splitlines()[0], text
    assert os.listdir(tmp_path) == ["a.zip"], "what it extracted is taken back"


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method, compresslevel=9) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()


def dataset_members(nsamples, nfeats, ref=None, labels=True):
    """The members of a versioned archive of zero features, with true labels 1 (or none)."""
    one = lambda name, v: (name, b"1,1\n" + struct.pack("<i", v))
    members = [("version.data", b"1\n"),
               ("feat.data", f"{nsamples},{nfeats}\n".encode() + bytes(4 * nsamples * nfeats)),
               one("function_number.data", 1)]
    if labels:
        members += [("true_label.data", f"{nsamples},1\n".encode() + struct.pack("<i", 1) * nsamples),
                    one("n_classes.data", 1)]
    if ref is not None:
        members += [one("ref_data_type.data", 6), ("ref_data.csv", ref)]
    return members


def knn_graph_archive(inner, method):
    """A kNN-graph file of one node over the data-set archive `inner`, deflated or stored in it."""
    info = ('{"nnodes": 1, "k": 1, "kmax": 1, "pathval": [0.0], "maxarcw": [0.0, 0.0], "ordered_nodes": [0], '
            '"nodes": {"0": {"maxarcw": 0.0, "root": 0, "sample": 0, "pred": -1, "predWeight": 0.0, '
            '"adjplat": [], "adj": [[0.0, 0.0]]}}}')
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr(zipfile.ZipInfo("dataset.zip"), inner, compress_type=method, compresslevel=9)
        zf.writestr("info.json", info, compress_type=zipfile.ZIP_DEFLATED)
    return buf.getvalue()


# Well-formed archives that say a lot in few bytes, with what they may cost as a multiple of their
# size (README, "Malformed input"): members inflate to at most about 1,030 times what they store,
# and each member costs what its own kind of file does over those bytes. A data set kept in a model
# file is an archive in an archive: deflated there, the two ratios multiply.
ARCHIVE_BOMBS = [
    ("features", "vekReadDataSet", lambda: zip_bytes(dataset_members(1 << 17, 128)), 1200),
    # A sample record and a row pointer per 4 bytes of features: the worst a data set's members give.
    ("one feature per sample", "vekReadDataSet", lambda: zip_bytes(dataset_members(1 << 21, 1, labels=False)), 16000),
    ("reference table of separators", "vekReadDataSet",
     lambda: zip_bytes(dataset_members(1, 1, ref=b"," * (16 * MiB))), 9500),
    ("data set stored in a model file", "vekReadKnnGraph",
     lambda: knn_graph_archive(zip_bytes(dataset_members(1 << 17, 128)), zipfile.ZIP_STORED), 1200),
    ("data set deflated in a model file", "vekReadKnnGraph",
     lambda: knn_graph_archive(zip_bytes(dataset_members(1 << 17, 128)), zipfile.ZIP_DEFLATED), 100000),
    # Members no reader takes cost only their entries in the archive's list, which is kept while the
    # archive is read, and read again (by libarchive) for each member taken.
    ("a hundred thousand members besides the data set", "vekReadDataSet",
     lambda: zip_bytes(dataset_members(1, 1) + [(f"{i:06x}", b"") for i in range(100000)], zipfile.ZIP_STORED), 6),
]


@pytest.mark.parametrize("reader,make,times", [b[1:] for b in ARCHIVE_BOMBS], ids=[b[0] for b in ARCHIVE_BOMBS])
def test_archive_memory_follows_what_its_members_inflate_to(libvek_path, tmp_path, reader, make, times):
    path = tmp_path / "bomb.zip"
    path.write_bytes(make())
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    status, out, growth = run_reader(libvek_path, reader, *reader_args(reader, path), tmpdir=tmpdir)
    assert status == 0, out
    size = path.stat().st_size
    print(f"{reader}: {size} bytes, {growth / MiB:.1f} MiB, {growth / size:.0f} times")
    assert growth <= times * size + 2 * MiB, f"{growth / size:.0f} times the archive"
    assert os.listdir(tmpdir) == []
