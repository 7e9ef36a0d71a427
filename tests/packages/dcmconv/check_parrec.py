# Compares a converted PAR/REC pair with python3-nibabel's own PAR/REC reader:
#   check_parrec.py PARFILE NIFTI
# The NIfTI voxels must be nibabel's floating-point values of the REC images
# (scaling 'fp': display value / (rescale slope x scale slope)) and the
# NIfTI affine nibabel's scanner affine (within 1e-3 mm), whatever axis order
# and directions the converter chose. Prints what differs and exits 1.
import sys

import nibabel as nib
import numpy as np
from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation, ornt_transform

par, nii = sys.argv[1], sys.argv[2]
ref = nib.load(par, scaling="fp", strict_sort=True)
want = np.asanyarray(ref.get_fdata())
want_affine = ref.affine
img = nib.load(nii)
got = np.asanyarray(img.get_fdata())
tr = ornt_transform(io_orientation(want_affine), io_orientation(img.affine))
want = apply_orientation(want, tr)
want_affine = want_affine @ inv_ornt_aff(tr, ref.shape[:3])
errors = []
if not np.allclose(want_affine, img.affine, atol=1e-3):
    errors.append("affine\n%s\nnibabel\n%s" % (img.affine, want_affine))
if got.shape != want.shape:
    errors.append("shape %s, nibabel %s" % (got.shape, want.shape))
elif not np.allclose(got, want, rtol=1e-5, atol=1e-4):
    bad = np.argwhere(~np.isclose(got, want, rtol=1e-5, atol=1e-4))
    errors.append("%d voxels differ, first at %s: %g != %g" % (
        len(bad), bad[0], got[tuple(bad[0])], want[tuple(bad[0])]))
if errors:
    print("\n".join(errors))
    sys.exit(1)
