# Checks one converted NIfTI file against the truth make_convert_series.py
# wrote, with python3-nibabel:
#   check_convert.py NIFTI OUTDIR TAG
# The voxels must be the source pixels (after the files' rescale slope and
# intercept, or as the truth holds them when it is already scaled) and the affine the one computed here from the DICOM files'
# ImageOrientationPatient, ImagePositionPatient and PixelSpacing (within
# 1e-4), whatever axis order and directions the converter chose. Diffusion
# outputs must come with the b-values and, per volume, the gradient direction
# along the written image's axes. Prints what differs and exits 1.
import os
import sys

import numpy as np
import pydicom

from nifti_compare import compare

nii, out, tag = sys.argv[1], sys.argv[2], sys.argv[3]
truth = np.load(os.path.join(out, "truth_%s.npz" % tag))
data = truth["data"]
first = pydicom.dcmread(os.path.join(out, "dicom", str(truth["first"])))
last = pydicom.dcmread(os.path.join(out, "dicom", str(truth["last"])))
nz = data.shape[2]


def geometry(ds):
    if "SharedFunctionalGroupsSequence" in ds:
        sh = ds.SharedFunctionalGroupsSequence[0]
        iop = sh.PlaneOrientationSequence[0].ImageOrientationPatient
        pm = sh.PixelMeasuresSequence[0]
        return np.array(iop, float), np.array(pm.PixelSpacing, float), pm
    return np.array(ds.ImageOrientationPatient, float), np.array(ds.PixelSpacing, float), ds


iop, ps, measures = geometry(first)
r, c = iop[:3], iop[3:]
n = np.cross(r, c)
if "PerFrameFunctionalGroupsSequence" in first:
    frames = first.PerFrameFunctionalGroupsSequence
    p0 = np.array(frames[0].PlanePositionSequence[0].ImagePositionPatient, float)
    p1 = np.array(frames[nz - 1].PlanePositionSequence[0].ImagePositionPatient, float)
elif "MOSAIC" in first.ImageType:
    # The mosaic's position is the corner of the tiled image; tiles are
    # data.shape[0] x data.shape[1] of a Columns x Rows mosaic.
    corner = np.array(first.ImagePositionPatient, float)
    p0 = (corner + r * ps[1] * (first.Columns - data.shape[0]) / 2
          + c * ps[0] * (first.Rows - data.shape[1]) / 2)
    p1 = p0 + (nz - 1) * float(first.SpacingBetweenSlices) * n
else:
    p0 = np.array(first.ImagePositionPatient, float)
    p1 = np.array(last.ImagePositionPatient, float)
step = (p1 - p0) / (nz - 1) if nz > 1 else n * float(measures.SliceThickness)
lps = np.eye(4)
lps[:3, 0] = r * ps[1]
lps[:3, 1] = c * ps[0]
lps[:3, 2] = step
lps[:3, 3] = p0
expected_affine = np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps
expected = data.astype(np.float64)
if data.dtype.kind != "f":  # float truth is already scaled slice by slice
    expected = expected * float(first.get("RescaleSlope", 1)) + float(
        first.get("RescaleIntercept", 0))

errors, img = compare(nii, expected, expected_affine)
got = img.affine
stem = nii[:-7] if nii.endswith(".nii.gz") else nii[:-4]
if os.path.exists(os.path.join(out, "gradients.npz")):
    g = np.load(os.path.join(out, "gradients.npz"))
    bval = np.loadtxt(stem + ".bval", ndmin=1)
    bvec = np.loadtxt(stem + ".bvec", ndmin=2)
    if not np.allclose(bval, g["bvals"]):
        errors.append("bvals %s expected %s" % (bval, g["bvals"]))
    # Each direction (patient LPS in the files) along the written image's
    # column, row and slice axes: the unit axes of the affine (RAS).
    axes = got[:3, :3] / np.linalg.norm(got[:3, :3], axis=0)
    want_bvec = axes.T @ (np.diag([-1.0, -1.0, 1.0]) @ g["dirs"].T)
    if bvec.shape != want_bvec.shape or not np.allclose(bvec, want_bvec, atol=1e-4):
        errors.append("bvecs\n%s\nexpected\n%s" % (bvec, want_bvec))
if errors:
    print("\n".join(errors))
    sys.exit(1)
