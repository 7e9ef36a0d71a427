# RT dose files for the converter's tests, made with pydicom, and their check
# with nibabel against pydicom's reading:
#   rtdose.py make FILE BITS OFFSETS [SCALING [FRAMES]]
#       one multi-frame RTDOSE file of 7 columns, 5 rows and one frame per
#       offset (OFFSETS: comma-separated Grid Frame Offset Vector in mm) or
#       FRAMES frames, unsigned BITS-bit doses, an oblique plane; Dose Grid
#       Scaling SCALING (default 1e-6; "none" leaves it out)
#   rtdose.py check NIFTI FILE
#       the NIfTI's voxels (scaling applied) must be pydicom's pixels times
#       the Dose Grid Scaling, and its affine the one of the DICOM plane with
#       the frames placed along the plane's normal by the offsets (their mean
#       step), whatever
#       axis order and directions the converter chose. Prints what differs
#       and exits 1.
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dicom_scaffold import new_dataset  # noqa: E402

RT_DOSE = "1.2.840.10008.5.1.4.1.1.481.2"
COLS, ROWS = 7, 5


def make(path, bits, offsets, scaling, frames):
    ds = new_dataset("1.2.826.0.1.3680043.2.1125.31", "1.2.826.0.1.3680043.2.1125.31.2",
                     "1.2.826.0.1.3680043.2.1125.31.3", RT_DOSE)
    ds.Modality = "RTDOSE"
    ds.Manufacturer = "Varian Medical Systems"
    ds.SeriesNumber = 3
    ds.InstanceNumber = 1
    ds.PatientName = "Dose^Test"
    ds.StudyDate = "20240102"
    ds.StudyTime = "101010"
    c, s = np.cos(0.3), np.sin(0.3)
    ds.ImageOrientationPatient = [c, s, 0, -s * 0.6, c * 0.6, 0.8]
    ds.ImagePositionPatient = [-12.5, 40.25, -7.0]
    ds.PixelSpacing = [2.5, 3.0]  # between rows, between columns
    ds.SliceThickness = ""
    ds.Rows, ds.Columns = ROWS, COLS
    ds.NumberOfFrames = frames
    ds.FrameIncrementPointer = (0x3004, 0x000C)
    ds.GridFrameOffsetVector = offsets
    if scaling != "none":
        ds.DoseGridScaling = scaling
    ds.DoseUnits = "GY"
    ds.DoseType = "PHYSICAL"
    ds.DoseSummationType = "PLAN"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    f, y, x = np.meshgrid(np.arange(frames), np.arange(ROWS), np.arange(COLS), indexing="ij")
    # Doses of up to 70 Gy at 1e-6 Gy per step: beyond 16 bits in 32-bit files.
    top = 65535 if bits == 16 else 70000000
    doses = (x * 1000003 + y * 7919 + f * 13000019) % (top - 17) + 17
    ds.PixelData = doses.astype("<u%d" % (bits // 8)).tobytes()
    ds.save_as(path, write_like_original=False)


def check(nii, path):
    import pydicom

    from nifti_compare import compare

    ds = pydicom.dcmread(path)
    doses = ds.pixel_array.astype(np.float64) * float(ds.DoseGridScaling)
    data = doses.transpose(2, 1, 0)  # column, row, frame
    iop = np.array(ds.ImageOrientationPatient, float)
    r, c = iop[:3], iop[3:]
    n = np.cross(r, c)
    ps = np.array(ds.PixelSpacing, float)
    offsets = np.array(ds.GridFrameOffsetVector, float)
    lps = np.eye(4)
    lps[:3, 0] = r * ps[1]
    lps[:3, 1] = c * ps[0]
    lps[:3, 2] = n * (offsets[-1] - offsets[0]) / (len(offsets) - 1)
    lps[:3, 3] = np.array(ds.ImagePositionPatient, float)
    expected_affine = np.diag([-1.0, -1.0, 1.0, 1.0]) @ lps

    errors, _ = compare(nii, data, expected_affine, rtol=1e-6, atol=0)
    if errors:
        print("\n".join(errors))
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        offsets = [float(v) for v in sys.argv[4].split(",")]
        make(sys.argv[2], int(sys.argv[3]), offsets, sys.argv[5] if len(sys.argv) > 5 else "1e-6",
             int(sys.argv[6]) if len(sys.argv) > 6 else len(offsets))
    else:
        check(sys.argv[2], sys.argv[3])
