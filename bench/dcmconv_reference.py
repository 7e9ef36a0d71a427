# The same conversion as the converter's benchmark done with python3-pydicom
# and python3-nibabel, as a user would script it:
#   bench/dcmconv_reference.py DICOMDIR OUT.nii.gz
# Reads every file, keeps the series of the first, orders the slices by
# their position along the slice normal and the volumes by acquisition
# time, stacks the pixels (column, row, slice, volume), builds the affine
# from ImageOrientationPatient, ImagePositionPatient and PixelSpacing, and
# saves a compressed NIfTI file at gzip level 6, the converter's (nibabel's
# own default is level 1).
import os
import sys

import nibabel as nib
import numpy as np
import pydicom
from nibabel.openers import Opener

Opener.default_compresslevel = 6

src, out = sys.argv[1], sys.argv[2]
files = [pydicom.dcmread(os.path.join(src, f)) for f in sorted(os.listdir(src))]
series = files[0].SeriesInstanceUID
files = [f for f in files if f.SeriesInstanceUID == series]
iop = np.array(files[0].ImageOrientationPatient, float)
normal = np.cross(iop[:3], iop[3:])
pos = lambda f: float(np.dot(normal, np.array(f.ImagePositionPatient, float)))
positions = sorted({round(pos(f), 4) for f in files})
nz, nt = len(positions), len(files) // len(positions)
files.sort(key=lambda f: (f.AcquisitionTime, pos(f)))
first = files[0]
data = np.empty((first.Columns, first.Rows, nz, nt), np.int16)
for i, f in enumerate(files[:nz * nt]):
    data[:, :, i % nz, i // nz] = f.pixel_array.T
ps = np.array(first.PixelSpacing, float)
p0 = np.array(files[0].ImagePositionPatient, float)
p1 = np.array(files[nz - 1].ImagePositionPatient, float)
lps = np.eye(4)
lps[:3, 0] = iop[:3] * ps[1]
lps[:3, 1] = iop[3:] * ps[0]
lps[:3, 2] = (p1 - p0) / max(nz - 1, 1)
lps[:3, 3] = p0
img = nib.Nifti1Image(data, np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps)
img.header.set_xyzt_units("mm", "sec")
img.header["pixdim"][4] = float(first.RepetitionTime) / 1000.0
nib.save(img, out)
