# Writes the converter benchmark's series with pydicom:
#   bench/make_dcm_bench_series.py OUTDIR [NFILES]
# NFILES (default 2000) single-slice MR files of 256x256 signed 16-bit
# pixels: volumes of 40 axial slices 3 mm apart, one volume every 2 s, with
# head-like intensities (a smooth blob plus noise) so that they compress as
# real images do.
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "packages", "dcmconv"))
from dicom_scaffold import new_dataset  # noqa: E402

out = sys.argv[1]
nfiles = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
nslices = 40
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(2000)
y, x = np.mgrid[0:256, 0:256]
blob = 800 * np.exp(-(((x - 128) / 70.0) ** 2 + ((y - 120) / 85.0) ** 2))
study = "1.2.826.0.1.3680043.2.1125.2000"
for i in range(nfiles):
    t, k = divmod(i, nslices)
    ds = new_dataset(study, study + ".1", "%s.1.%d" % (study, i + 1))
    ds.Modality = "MR"
    ds.Manufacturer = "SIEMENS"
    ds.StudyDate = "20211006"
    ds.StudyTime = "101010"
    ds.SeriesNumber = 1
    ds.InstanceNumber = i + 1
    ds.AcquisitionNumber = t + 1
    sec = 36610 + 2 * t  # 10:10:10 plus 2 s per volume
    ds.AcquisitionTime = "%02d%02d%02d.000" % (sec // 3600, sec // 60 % 60, sec % 60)
    ds.ProtocolName = "bench"
    ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND"]
    ds.EchoTime = 30
    ds.RepetitionTime = 2000
    ds.MRAcquisitionType = "2D"
    ds.ImagePositionPatient = [-120.0, -110.0, 3.0 * k]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [0.9, 0.9]
    ds.SliceThickness = 3
    ds.Rows = ds.Columns = 256
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 1
    img = blob * (1 + 0.3 * np.sin(k / 6.0)) + rng.normal(0, 20, (256, 256))
    ds.PixelData = np.clip(img, -32768, 32767).astype(np.int16).tobytes()
    ds.save_as(os.path.join(out, "im%05d.dcm" % (i + 1)), write_like_original=False)
