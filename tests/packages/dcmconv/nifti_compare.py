# The comparison the conversion checks share: a NIfTI file read by nibabel
# against the voxels and the affine it must hold, whatever axis order and
# directions the converter chose (both are brought into the file's
# orientation first).
import nibabel as nib
import numpy as np
from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation, ornt_transform


def compare(nii, expected, expected_affine, rtol=0.0, atol=1e-3):
    """What differs (a list of texts) and the loaded image."""
    img = nib.load(nii)
    errors = []
    got = img.affine
    tr = ornt_transform(io_orientation(expected_affine), io_orientation(got))
    want_affine = expected_affine @ inv_ornt_aff(tr, expected.shape[:3])
    want = apply_orientation(expected, tr)
    if img.header["sform_code"] <= 0:
        errors.append("no sform")
    if not np.allclose(want_affine, got, atol=1e-4):
        errors.append("affine\n%s\nexpected\n%s" % (got, want_affine))
    vox = np.asanyarray(img.get_fdata())
    if vox.shape != want.shape:
        errors.append("shape %s expected %s" % (vox.shape, want.shape))
    elif not np.allclose(vox, want, rtol=rtol, atol=atol):
        bad = np.argwhere(~np.isclose(vox, want, rtol=rtol, atol=atol))
        errors.append("%d voxels differ, first at %s: %r != %r" % (
            len(bad), bad[0], vox[tuple(bad[0])], want[tuple(bad[0])]))
    return errors, img
