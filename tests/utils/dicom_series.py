# Writes small MR DICOM series for the DICOM reader tests and benchmark:
#   dicom_series.py OUTDIR 'JSON'
# JSON is one series description, or a list of them each with its own
# "dir" (several series for one start of the interpreter). Keys (all
# optional):
#   maker        Manufacturer text ("SIEMENS"; "" leaves it out)
#   series       Series Number (3; null leaves it out)
#   rows, cols   image size of one slice (5, 7)
#   slices, frames
#   iop          Image Orientation (Patient), LPS, six numbers
#   ipp0         position of the first voxel of the first slice, LPS
#   spacing      Pixel Spacing: [between rows, between columns]
#   step         distance between slice centres along the normal
#   thick        Slice Thickness (default: step); gap: Spacing Between Slices
#   implicit     write implicit little-endian files
#   mosaic       Siemens mosaic: one file per frame, the slices as tiles
#   csa          add a Siemens image header (0029,1010) with the mosaic
#                count, slice normal, B_value and DiffusionGradientDirection
#   protocol     add the Siemens text protocol (in (0029,1020)); default on
#                for Siemens files
#   nomosaictag  leave out (0019,100A) from a mosaic
#   dwi          per-frame [b, gx, gy, gz] (gradient in LPS), written with
#                the maker's own tags (only in the Siemens image header when
#                nodwitags is set)
#   slope, intercept   Rescale Slope / Intercept of every file
#   base         added to every pixel value
#   prefix       file name prefix ("im"); names are numbered in reverse
#                slice order so that the directory order is not the
#                slice order
#   echo, te, tr, ti, flip, field, pe ("COL")
#   seqname      Sequence Name (0018,0024)
#   drop         list of file indices not to write (truncated runs)
#   bits         16 (default) or 8
#   signed       Pixel Representation 1: the values are two's complement
#                samples, not taken modulo anything (they must fit)
#   stored, high Bits Stored (default: bits) and High Bit (default: stored
#                - 1); unsigned values are taken modulo 2^stored, signed
#                ones must fit, and each is written in the stored bits
#   upper        what a word holds above High Bit: "zero" (default), "sign"
#                (a signed sample's sign bits, as sign-extended words) or
#                "overlay" (bit 15 set in every other word: an old overlay
#                plane)
#   wide         unsigned 16-bit values taken modulo 65536 instead of 4096
#   largest      add Largest Image Pixel Value (0028,0107), the file's
#                largest value (SS for signed samples)
#   extra        [[tag (hex text), VR, value], ...] added to every file
#   override     {file index: {"rows", "cols", "series", "shortpixels": n
#                bytes cut from the pixel data, "slope"}} for files that do
#                not fit, or that have a Rescale Slope of their own
#   forward      number the file names in slice order instead
#   modality     "MR" (default) or "CT": CT files carry the X-ray exposure
#                and tube voltage instead of the MR acquisition parameters
#   seriesuid    Series Instance UID (none by default)
#   instance     Instance Number of the first file (1)
# Pixel value of voxel (c, r, slice s, frame f):
#   (base + 7 c + 13 r + 101 s + 1009 f) % 4096   (% 256 for 8-bit data,
#   % 65536 for wide data, % 2^stored when stored is given, as it is for
#   signed data)
# The script prints the name of every file written, one per line.
import json
import math
import os
import struct
import sys

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian

def make(out, p):
    maker = p.get("maker", "SIEMENS")
    siemens = maker.strip().upper() == "SIEMENS"
    series = p.get("series", 3)
    rows, cols = p.get("rows", 5), p.get("cols", 7)
    slices, frames = p.get("slices", 4), p.get("frames", 1)
    iop = np.array(p.get("iop", [1, 0, 0, 0, 1, 0]), float)
    ipp0 = np.array(p.get("ipp0", [-10.0, 20.0, 30.0]), float)
    spacing = p.get("spacing", [1.0, 1.0])
    step = p.get("step", 2.0)
    bits = p.get("bits", 16)
    mosaic = p.get("mosaic", False)
    base = p.get("base", 0)
    prefix = p.get("prefix", "im")
    dwi = p.get("dwi")
    drop = set(p.get("drop", []))
    ct = p.get("modality", "MR") == "CT"

    vc = iop[:3] / np.linalg.norm(iop[:3])  # direction of increasing column
    vr = iop[3:] / np.linalg.norm(iop[3:])  # direction of increasing row
    normal = np.cross(vc, vr)
    dr, dc = spacing  # between rows (along vr), between columns (along vc)


    signed = p.get("signed", False)
    stored = p.get("stored", bits)
    high = p.get("high", stored - 1)
    upper = p.get("upper", "zero")


    def values(s, f):
        c = np.arange(cols)[None, :]
        r = np.arange(rows)[:, None]
        v = base + 7 * c + 13 * r + 101 * s + 1009 * f
        if "stored" in p:
            return stored_words(v)
        if signed:
            kind = np.int16 if bits == 16 else np.int8
            info = np.iinfo(kind)
            assert v.min() >= info.min and v.max() <= info.max, "signed values out of range"
            return v.astype(kind)
        v = v % (256 if bits == 8 else 65536 if p.get("wide") else 4096)
        return v.astype(np.uint16 if bits == 16 else np.uint8)


    def stored_words(v):
        """The words (or bytes) holding the values v in the stored bits."""
        if signed:
            assert v.min() >= -(1 << (stored - 1)) and v.max() < 1 << (stored - 1), \
                "signed values out of range"
        else:
            v = v % (1 << stored)
        shift = high + 1 - stored
        w = (v & ((1 << stored) - 1)) << shift
        above = ((1 << bits) - 1) & ~((1 << (high + 1)) - 1)
        if upper == "sign":
            w = np.where(v < 0, w | above, w)
        elif upper == "overlay":
            assert above & (1 << (bits - 1)), "no bit above the sample for the overlay"
            odd = (np.arange(v.size).reshape(v.shape) % 2) == 1
            w = np.where(odd, w | (1 << (bits - 1)), w)
        return w.astype(np.uint16 if bits == 16 else np.uint8)


    def slice_pos(s):
        return ipp0 + normal * step * s


    def ds_str(v):
        return "%.6f" % v


    def csa2(tags):
        """A Siemens CSA2 header from (name, vr, [values]) triples."""
        b = b"SV10" + b"\x04\x03\x02\x01" + struct.pack("<2I", len(tags), 77)
        for name, vr, vals in tags:
            b += struct.pack("<64si4s3i", name.encode(), len(vals), vr.encode(), 3, len(vals), 77)
            for v in vals:
                text = v.encode() + b"\0"
                b += struct.pack("<4i", len(text), len(text), 77, len(text))
                b += text + b"\0" * ((4 - len(text) % 4) % 4)
        return b


    def protocol(first_centre):
        """The ASCCONV text of a Siemens series (LPS numbers)."""
        n = normal
        lines = [
            "### ASCCONV BEGIN object=MrProtDataImpl@MrProtocolData version=51130001 ###",
            'tProtocolName                            = ""test""',
            "lRepetitions                             = %d" % (frames - 1),
            "sSliceArray.lSize                        = %d" % slices,
            "sSliceArray.asSlice[0].dPhaseFOV         = %g" % (rows * dr),
            "sSliceArray.asSlice[0].dReadoutFOV       = %g" % (cols * dc),
            "sSliceArray.asSlice[0].sPosition.dSag    = %.6f" % first_centre[0],
            "sSliceArray.asSlice[0].sPosition.dCor    = %.6f" % first_centre[1],
            "sSliceArray.asSlice[0].sPosition.dTra    = %.6f" % first_centre[2],
            "sSliceArray.asSlice[0].sNormal.dSag      = %.8f" % n[0],
            "sSliceArray.asSlice[0].sNormal.dCor      = %.8f" % n[1],
            "sSliceArray.asSlice[0].sNormal.dTra      = %.8f" % n[2],
        ]
        lines += p.get("protocol_extra", [])
        lines.append("### ASCCONV END ###")
        return "\n".join(lines) + "\n"


    def add_dwi(ds, f):
        if not dwi or p.get("nodwitags"):
            return
        b, gx, gy, gz = dwi[f]
        m = maker.strip().upper()
        if m == "SIEMENS":
            ds.add_new(0x0019100C, "IS", str(int(b)))
            if b > 0:
                ds.add_new(0x0019100E, "FD", [gx, gy, gz])
        elif m == "GE MEDICAL SYSTEMS":
            ds.add_new(0x00431039, "IS", ["%d" % b, "8", "0", "0"])
            ds.add_new(0x001910BB, "DS", ds_str(gx))
            ds.add_new(0x001910BC, "DS", ds_str(gy))
            ds.add_new(0x001910BD, "DS", ds_str(gz))
        else:
            ds.add_new(0x00189087, "FD", float(b))
            ds.add_new(0x00189089, "FD", [gx, gy, gz])


    def new_file(index, inst):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4"
        meta.MediaStorageSOPInstanceUID = "1.2.826.0.1.3680043.2.1143.%d.%d" % (series or 0, inst)
        meta.TransferSyntaxUID = ImplicitVRLittleEndian if p.get("implicit") else ExplicitVRLittleEndian
        if ct:
            meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        ds = Dataset()
        ds.file_meta = meta
        ds.is_little_endian = True
        ds.is_implicit_VR = bool(p.get("implicit"))
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.Modality = "CT" if ct else "MR"
        if "seriesuid" in p:
            ds.SeriesInstanceUID = p["seriesuid"]
        if maker:
            ds.Manufacturer = maker
        ds.ManufacturerModelName = "Testra"
        ds.SoftwareVersions = p.get("software", "syngo MR B17")
        ds.PatientName = "Test^Phantom"
        ds.StudyDate = "20240102"
        ds.StudyTime = "101500"
        ds.SeriesTime = p.get("seriestime", "101600")
        ds.AcquisitionTime = "101601"
        if series is not None:
            ds.SeriesNumber = series
        ds.InstanceNumber = inst + p.get("instance", 1) - 1
        ds.ProtocolName = "test"
        if ct:
            ds.KVP = 120
            ds.Exposure = 100
        else:
            ds.SequenceName = p.get("seqname", "ep_b0")
            ds.EchoNumbers = p.get("echo", 1)
            ds.EchoTime = p.get("te", 30)
            ds.RepetitionTime = p.get("tr", 2000)
            if "ti" in p:
                ds.InversionTime = p["ti"]
            ds.FlipAngle = p.get("flip", 90)
            ds.MagneticFieldStrength = p.get("field", 3)
            ds.InPlanePhaseEncodingDirection = p.get("pe", "COL")
        ds.SliceThickness = p.get("thick", step)
        if "gap" in p:
            ds.SpacingBetweenSlices = p["gap"]
        ds.ImageOrientationPatient = ["%.8f" % x for x in iop]
        ds.PixelSpacing = [ds_str(dr), ds_str(dc)]
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = bits
        ds.BitsStored = stored
        ds.HighBit = high
        ds.PixelRepresentation = 1 if signed else 0
        if "slope" in p:
            ds.RescaleSlope = p["slope"]
        if "intercept" in p:
            ds.RescaleIntercept = p["intercept"]
        return ds


    def apply_extra(ds, index):
        for tag, vr, value in p.get("extra", []):
            ds.add_new(int(tag, 16), vr, value)
        o = p.get("override", {}).get(str(index), {})
        if "series" in o:
            ds.SeriesNumber = o["series"]
        if "slope" in o:
            ds.RescaleSlope = o["slope"]
        if "rows" in o or "cols" in o:
            ds.Rows, ds.Columns = o.get("rows", ds.Rows), o.get("cols", ds.Columns)
            n = ds.Rows * ds.Columns * (bits // 8)
            ds.PixelData = (bytes(ds.PixelData) * 4)[:n]
        if "shortpixels" in o:
            ds.PixelData = bytes(ds.PixelData)[:-o["shortpixels"]]


    def save(ds, index, sort_key, img):
        if index in drop:
            return
        if p.get("largest"):
            ds.add_new(0x00280107, "SS" if signed else "US", int(img.max()))
        apply_extra(ds, index)
        number = sort_key if p.get("forward") else 9999 - sort_key
        name = os.path.join(out, "%s%04d.dcm" % (prefix, number))
        ds.save_as(name, write_like_original=False)
        print(name)


    os.makedirs(out, exist_ok=True)
    if mosaic:
        g = int(math.ceil(math.sqrt(slices)))
        mrows, mcols = g * rows, g * cols
        # The stored position of a mosaic is that of the top-left voxel of the
        # whole mosaic image centred where the first slice's tile is centred.
        corner = ipp0 - vc * dc * (mcols - cols) / 2 - vr * dr * (mrows - rows) / 2
        first_centre = ipp0 + vc * dc * cols / 2 + vr * dr * rows / 2
        for f in range(frames):
            ds = new_file(f, f + 1)
            img = np.zeros((mrows, mcols), values(0, f).dtype)
            for s in range(slices):
                tr, tc = divmod(s, g)
                img[tr * rows:(tr + 1) * rows, tc * cols:(tc + 1) * cols] = values(s, f)
            ds.Rows, ds.Columns = mrows, mcols
            ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND", "MOSAIC"]
            ds.ImagePositionPatient = [ds_str(x) for x in corner]
            if not p.get("nomosaictag"):
                ds.add_new(0x0019100A, "US", slices)
            if p.get("csa", True):
                tags = [("NumberOfImagesInMosaic", "US", [str(slices)]),
                        ("AcquisitionMatrixText", "SH", ["%dp*%d" % (rows, cols)]),
                        ("SliceNormalVector", "FD", ["%.8f" % x for x in normal])]
                if dwi:
                    b, gx, gy, gz = dwi[f]
                    tags.append(("B_value", "IS", ["%d" % b]))
                    if b > 0:
                        gv = np.array([gx, gy, gz])
                        bm = b * np.outer(gv, gv)
                        tags.append(("DiffusionGradientDirection", "FD",
                                     ["%.8f" % gx, "%.8f" % gy, "%.8f" % gz]))
                        tags.append(("B_matrix", "FD", ["%.6f" % bm[i, j] for i, j in
                                                        ((0, 0), (0, 1), (0, 2), (1, 1), (1, 2),
                                                         (2, 2))]))
                ds.add_new(0x00290010, "LO", "SIEMENS CSA HEADER")
                ds.add_new(0x00291010, "OB", csa2(tags))
            if p.get("protocol", True):
                ds.add_new(0x00291020, "OB", csa2([("MrPhoenixProtocol", "UN",
                                                     [protocol(first_centre)])]))
            add_dwi(ds, f)
            ds.PixelData = img.tobytes()
            save(ds, f, f, img)
    else:
        first_centre = ipp0 + vc * dc * cols / 2 + vr * dr * rows / 2
        for s in range(slices):
            for f in range(frames):
                index = s * frames + f
                ds = new_file(index, f * slices + s + 1)
                ds.Rows, ds.Columns = rows, cols
                ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND"]
                ds.ImagePositionPatient = [ds_str(x) for x in slice_pos(s)]
                if siemens and p.get("protocol", True):
                    ds.add_new(0x00290010, "LO", "SIEMENS CSA HEADER")
                    ds.add_new(0x00291020, "OB", csa2([("MrPhoenixProtocol", "UN",
                                                         [protocol(first_centre)])]))
                add_dwi(ds, f)
                img = values(s, f)
                ds.PixelData = img.tobytes()
                save(ds, index, index, img)


arg = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
for spec in arg if isinstance(arg, list) else [arg]:
    make(spec.get("dir", sys.argv[1]), spec)
