# Writes small MR DICOM series for the converter's grouping tests:
#   make_series.py OUTDIR NSERIES NSLICES
# Series k (1-based) has series number k, its own Series Instance UID, one
# study, 8x8 16-bit slices 2 mm apart along z, and a protocol name of its own.
# mr_dataset is shared with the other fixture scripts.
import os
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian


def mr_dataset(instance_uid, syntax=ExplicitVRLittleEndian):
    """An MR image data set with its file meta group, little endian, explicit VR."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4"
    meta.MediaStorageSOPInstanceUID = instance_uid
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "MR"
    return ds


def main():
    out, nseries, nslices = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    study = "1.2.826.0.1.3680043.2.1125.1"
    for s in range(1, nseries + 1):
        series_uid = "%s.%d" % (study, s)
        for k in range(1, nslices + 1):
            ds = mr_dataset("%s.%d" % (series_uid, k))
            ds.Manufacturer = "SIEMENS"
            ds.StudyInstanceUID = study
            ds.SeriesInstanceUID = series_uid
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


if __name__ == "__main__":
    main()
