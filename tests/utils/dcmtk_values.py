# The sample values dcmtk reads from DICOM files, for the tests of the
# readers that follow Bits Stored and High Bit: dcm2pnm without modality,
# VOI and overlay transforms writes each file's samples at its Bits Stored,
# offset by 2^(Bits Stored - 1) when they are signed.
#   dcmtk_values.py FOLDER...           one line of values per file (row by
#                                       row), the files of each folder in the
#                                       order of their positions along the
#                                       slice normal, a blank line after each
#                                       folder
#   dcmtk_values.py --truth OUTDIR TAG  the same of the files of OUTDIR/dicom
#                                       as OUTDIR/truth_TAG.npz, the truth
#                                       check_convert.py compares with (in
#                                       floats after each file's rescale
#                                       slope and intercept when a file has
#                                       them)
import glob
import os
import subprocess
import sys

import numpy as np
import pydicom


def values(name, ds):
    stored = int(ds.BitsStored)
    r = subprocess.run(["/usr/bin/dcm2pnm", "-M", "-W", "-O", "+opn", str(stored), name],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    words = r.stdout.split()
    assert words[0] == b"P2", r.stderr
    cols, rows = int(words[1]), int(words[2])
    v = np.array([int(w) for w in words[4:4 + rows * cols]], np.int64).reshape(rows, cols)
    return v - (1 << (stored - 1)) if int(ds.PixelRepresentation) == 1 else v


def series(folder):
    """(name, values) of the folder's files along the slice normal."""
    names = glob.glob(os.path.join(folder, "*.dcm"))
    ds = {n: pydicom.dcmread(n, stop_before_pixels=True) for n in names}
    iop = np.array(ds[names[0]].ImageOrientationPatient, float)
    normal = np.cross(iop[:3], iop[3:])
    names.sort(key=lambda n: float(np.dot(np.array(ds[n].ImagePositionPatient, float), normal)))
    return [(n, values(n, ds[n])) for n in names]


if sys.argv[1] == "--truth":
    out, tag = sys.argv[2], sys.argv[3]
    files = series(os.path.join(out, "dicom"))
    data = np.stack([v.T for _, v in files], axis=2)  # column, row, slice
    ds = [pydicom.dcmread(n, stop_before_pixels=True) for n, _ in files]
    if any("RescaleSlope" in d or "RescaleIntercept" in d for d in ds):
        slope = np.array([float(d.get("RescaleSlope", 1)) for d in ds])
        inter = np.array([float(d.get("RescaleIntercept", 0)) for d in ds])
        data = data * slope + inter
    np.savez(os.path.join(out, "truth_%s.npz" % tag), data=data,
             first=os.path.basename(files[0][0]), last=os.path.basename(files[-1][0]))
else:
    for folder in sys.argv[1:]:
        for _, v in series(folder):
            print(" ".join(str(x) for x in v.ravel()))
        print()
