# Writes small MR DICOM series for the converter's grouping tests:
#   make_series.py OUTDIR NSERIES NSLICES
# Series k (1-based) has series number k, its own Series Instance UID, one
# study, 8x8 16-bit slices 2 mm apart along z, and a protocol name of its own.
import os
import sys

import numpy as np

from dicom_scaffold import new_dataset

out, nseries, nslices = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
study = "1.2.826.0.1.3680043.2.1125.1"
for s in range(1, nseries + 1):
    series_uid = "%s.%d" % (study, s)
    for k in range(1, nslices + 1):
        ds = new_dataset(study, series_uid, "%s.%d" % (series_uid, k))
        ds.Modality = "MR"
        ds.Manufacturer = "SIEMENS"
        ds.StudyDate = "20211006"
        ds.StudyTime = "123456"
        ds.SeriesNumber = s
        ds.InstanceNumber = k
        ds.AcquisitionNumber = 1
        ds.ProtocolName = "proto%d" % s
        ds.SeriesDescription = "series %d" % s
        ds.EchoTime = 30
        ds.RepetitionTime = 2000
        ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND"]
        ds.ImagePositionPatient = [-8.0, -8.0, 2.0 * k]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [2, 2]
        ds.SliceThickness = 2
        ds.Rows = 8
        ds.Columns = 8
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 0
        ds.PixelData = (np.arange(64, dtype=np.uint16) + 100 * s + k).tobytes()
        name = os.path.join(out, "s%d_i%d.dcm" % (s, k))
        ds.save_as(name, write_like_original=False)
