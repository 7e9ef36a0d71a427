# Multi-frame DICOM fixtures for the pixel tests, and pydicom's own decoding
# (one run serves many files: Python starts once):
#   make_frames.py write OUT ROWS COLS FRAMES SPP BITS PLANAR STEP [OUT ...]
#       uncompressed explicit little-endian multi-frame MR files whose
#       samples are ramps (multiples of STEP) that differ per frame, each
#       with OUT.raw as for decode
#   make_frames.py decode FILE [FILE ...]
#       FILE.raw: pydicom's pixel_array of FILE (frames, rows, columns,
#       samples), little-endian
import os
import sys

import numpy as np
import pydicom

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_series import mr_dataset  # noqa: E402


def dataset(rows, cols, frames, spp, bits):
    ds = mr_dataset("1.2.826.0.1.3680043.2.1125.7.1")
    ds.Manufacturer = "GE MEDICAL SYSTEMS"
    ds.StudyInstanceUID = "1.2.826.0.1.3680043.2.1125.7"
    ds.SeriesInstanceUID = "1.2.826.0.1.3680043.2.1125.7.2"
    ds.SeriesNumber = 4
    ds.InstanceNumber = 1
    ds.ImageType = ["ORIGINAL", "PRIMARY"]
    ds.ImagePositionPatient = [0, 0, 0]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [1, 1]
    ds.SliceThickness = 1
    ds.Rows = rows
    ds.Columns = cols
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.SamplesPerPixel = spp
    ds.PhotometricInterpretation = "RGB" if spp == 3 else "MONOCHROME2"
    ds.BitsAllocated = bits
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 0
    return ds


def write(out, rows, cols, frames, spp, bits, planar, step):
    ds = dataset(rows, cols, frames, spp, bits)
    f, y, x, c = np.meshgrid(np.arange(frames), np.arange(rows), np.arange(cols), np.arange(spp),
                             indexing="ij")
    top = {8: 256, 16: 4096, 32: 1 << 20}[bits]
    values = ((x * 7 + y * 5 + f * 11 + c * 40) * step) % top
    if bits == 32:
        values = values * 1001 + 3  # wider than 16 bits
    array = values.astype({8: "<u1", 16: "<u2", 32: "<u4"}[bits])
    if spp == 3:
        ds.PlanarConfiguration = planar
        if planar:
            array_stored = np.ascontiguousarray(array.transpose(0, 3, 1, 2))
        else:
            array_stored = array
    else:
        array_stored = array[..., 0]
    ds.PixelData = array_stored.tobytes()
    ds.save_as(out, write_like_original=False)
    decode(out)


def decode(path):
    ds = pydicom.dcmread(path)
    a = ds.pixel_array
    if getattr(ds, "NumberOfFrames", 1) == 1:
        a = a[np.newaxis]
    a.astype(a.dtype.newbyteorder("<")).tofile(path + ".raw")


if sys.argv[1] == "write":
    args = sys.argv[2:]
    for k in range(0, len(args), 8):
        write(args[k], *[int(v) for v in args[k + 1:k + 8]])
elif sys.argv[1] == "decode":
    for path in sys.argv[2:]:
        decode(path)
else:
    sys.exit("unknown mode " + sys.argv[1])
