# Loads a NIfTI file with nibabel and compares it with what the test expects:
#   check_nifti.py RAW DTYPE AFFINE FILE...
# Every FILE is checked. RAW holds the expected stored voxels (x fastest) as DTYPE, AFFINE the 16
# comma-separated values of the expected voxel-to-world matrix, which both
# the sform and the qform must give within 1e-4. Prints "ok" or the mismatch.
import sys

import nibabel as nib
import numpy as np

raw, dtype, affine = sys.argv[1:4]
want = np.array([float(v) for v in affine.split(",")]).reshape(4, 4)
problems = []
for path in sys.argv[4:]:
    img = nib.load(path)
    expected = np.fromfile(raw, dtype=dtype).reshape(img.shape, order="F")
    data = np.asanyarray(img.dataobj.get_unscaled())
    if data.dtype.str[1:] != np.dtype(dtype).str[1:]:
        problems.append("%s: dtype %s" % (path, data.dtype))
    if not np.array_equal(data, expected):
        problems.append("%s: voxels differ" % path)
    for name, got in (("sform", img.get_sform()), ("qform", img.get_qform())):
        if not np.allclose(got, want, atol=1e-4):
            problems.append("%s: %s %s" % (path, name, got.tolist()))
    if img.dataobj.offset != 352:
        problems.append("%s: voxel offset %s" % (path, img.dataobj.offset))
print("ok" if not problems else "; ".join(problems))
