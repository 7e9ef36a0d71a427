# Writes one DICOM series of a given kind for the converter's end-to-end
# tests, and beside it the truth the conversion must reproduce:
#   make_convert_series.py KIND OUTDIR
# OUTDIR/dicom/ receives the files; OUTDIR/truth_<tag>.npz holds, per expected
# output volume, the voxel array in DICOM order (column, row, slice[, volume]:
# the source of every pixel written) and the names of the files of its first
# and last slice, from which check_convert.py recomputes the affine.
# Kinds: axial, sagittal (a 3-D acquisition), oblique, mosaic, dwi, dwi_oblique,
# ct_tilt, ct_tilt_neg, multiecho, enhanced, overlay, packed_last (with OUTDIR/list.txt),
# localizer, localizer_ct. Sizes differ on every axis (23 columns, 17 rows).
import os
import struct
import sys

import numpy as np
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence

from dicom_scaffold import CT_IMAGE, ENHANCED_MR_IMAGE, MR_IMAGE, new_dataset

kind, out = sys.argv[1], sys.argv[2]
dcmdir = os.path.join(out, "dicom")
os.makedirs(dcmdir, exist_ok=True)
rng = np.random.default_rng(22)
STUDY = "1.2.826.0.1.3680043.2.1125.22"
COLS, ROWS = 23, 17
PS = [1.1, 0.9]  # row spacing (between rows), column spacing (between columns)


def rotation(ax, az):
    """Rotation about x by ax, then about z by az (radians)."""
    cx, sx, cz, sz = np.cos(ax), np.sin(ax), np.cos(az), np.sin(az)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ rx


def csa(entries):
    """A Siemens CSA2 ("SV10") header with the given name -> [values]."""
    b = b"SV10" + bytes([4, 3, 2, 1]) + struct.pack("<II", len(entries), 77)
    for name, values in entries:
        b += name.encode().ljust(64, b"\0")
        b += struct.pack("<i4sii", len(values), b"FD\0\0", 3, len(values)) + struct.pack("<i", 77)
        for v in values:
            t = ("%.8f" % v).encode() + b"\0"
            b += struct.pack("<4i", len(t), len(t), 77, len(t)) + t + b"\0" * ((-len(t)) % 4)
    return b


def base(series, instance, manufacturer="SIEMENS", modality="MR", sop_class=None):
    sop_class = sop_class or (CT_IMAGE if modality == "CT" else MR_IMAGE)
    ds = new_dataset(STUDY, "%s.%d" % (STUDY, series), "%s.%d.%d" % (STUDY, series, instance),
                     sop_class)
    ds.Modality = modality
    ds.Manufacturer = manufacturer
    ds.StudyDate = "20211006"
    ds.StudyTime = "101010"
    ds.SeriesNumber = series
    ds.InstanceNumber = instance
    ds.AcquisitionNumber = 1
    ds.ProtocolName = "%s" % kind
    ds.SeriesDescription = kind
    ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND"]
    if modality == "MR":
        ds.EchoTime = 30
        ds.RepetitionTime = 2000
        ds.MagneticFieldStrength = 3
        ds.FlipAngle = 12
        ds.MRAcquisitionType = "2D"
    ds.PatientPosition = "HFS"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    return ds


def pixels(ds, img, signed):
    """img is rows x columns."""
    ds.Rows, ds.Columns = img.shape
    ds.PixelRepresentation = 1 if signed else 0
    ds.PixelData = img.astype(np.int16 if signed else np.uint16).tobytes()


def save(ds, name):
    path = os.path.join(dcmdir, name)
    ds.save_as(path, write_like_original=False)
    return os.path.basename(path)


def classic(series, iop, nz, dz, nvol=1, signed=True, modality="MR", manufacturer="SIEMENS",
            per_file=None, first_instance=1, origin=(-12.0, -9.0, 4.0), stack=None):
    """Single-slice files: nvol volumes of nz slices; returns (truth, first, last names)."""
    r, c = np.array(iop[:3], float), np.array(iop[3:], float)
    n = np.cross(r, c)
    step = n * dz if stack is None else np.array(stack, float)
    shape = (COLS, ROWS, nz) + ((nvol,) if nvol > 1 else ())
    lo, hi = (-1000, 3000) if signed else (0, 4000)
    truth = rng.integers(lo, hi, size=shape).astype(np.int16 if signed else np.uint16)
    names = {}
    inst = first_instance
    for t in range(nvol):
        for k in range(nz):
            ds = base(series, inst, manufacturer, modality)
            ds.ImageOrientationPatient = list(iop)
            ds.ImagePositionPatient = list(np.array(origin) + k * step)
            ds.PixelSpacing = PS
            ds.SliceThickness = dz
            ds.AcquisitionTime = "%06.3f" % (101010 + 2 * t)
            sl = truth[:, :, k, t] if nvol > 1 else truth[:, :, k]
            pixels(ds, sl.T, signed)
            if per_file:
                per_file(ds, t, k)
            names[(t, k)] = save(ds, "s%d_%04d.dcm" % (series, inst))
            inst += 1
    return truth, names[(0, 0)], names[(0, nz - 1)]


def mosaic_series(series):
    """Two Siemens mosaic files of 6 slices each in a 3 x 3 grid of tiles."""
    nsl, ntile = 6, 3
    R = rotation(np.radians(8), 0)
    r, c = R[:, 0], R[:, 1]
    n = np.cross(r, c)
    dz = 3.5
    p0 = np.array([-12.0, -9.0, 4.0])
    truth = rng.integers(0, 4000, size=(COLS, ROWS, nsl, 2)).astype(np.uint16)
    files = []
    for t in range(2):
        mos = np.zeros((ROWS * ntile, COLS * ntile), np.uint16)
        for k in range(nsl):
            y, x = divmod(k, ntile)
            mos[y * ROWS:(y + 1) * ROWS, x * COLS:(x + 1) * COLS] = truth[:, :, k, t].T
        ds = base(series, t + 1)
        # The position of a mosaic names the corner of the whole tiled image.
        corner = p0 - r * PS[1] * (COLS * ntile - COLS) / 2 - c * PS[0] * (ROWS * ntile - ROWS) / 2
        ds.ImageOrientationPatient = list(r) + list(c)
        ds.ImagePositionPatient = list(corner)
        ds.PixelSpacing = PS
        ds.SliceThickness = dz
        ds.SpacingBetweenSlices = dz
        ds.AcquisitionTime = "%06.3f" % (101010 + 2 * t)
        ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND", "MOSAIC"]
        ds.add_new(0x00290010, "LO", "SIEMENS CSA HEADER")
        ds.add_new(0x00291010, "OB", csa([("NumberOfImagesInMosaic", [nsl]),
                                          ("SliceNormalVector", list(n))]))
        pixels(ds, mos, False)
        files.append(save(ds, "mosaic_%d.dcm" % (t + 1)))
    return truth, files[0], files[0]


truths = {}
axial = [1, 0, 0, 0, 1, 0]
if kind == "axial":
    truths["axial"] = classic(3, axial, 11, 2.5)
elif kind == "sagittal":
    # A 3-D acquisition: the converter turns it to the canonical axis order.
    def acq3d(ds, t, k):
        ds.MRAcquisitionType = "3D"

    truths["sagittal"] = classic(4, [0, 1, 0, 0, 0, -1], 11, 3.0, signed=False, per_file=acq3d)
elif kind == "oblique":
    R = rotation(np.radians(20), np.radians(10))
    truths["oblique"] = classic(5, list(R[:, 0]) + list(R[:, 1]), 11, 2.0)
elif kind in ("dwi", "dwi_oblique"):
    bvals = [0, 1000, 1000, 1000, 1000, 1000, 1000]
    dirs = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1],
                     [0.6, 0.8, 0], [0, -0.6, 0.8], [0.48, 0.6, 0.64]], float)
    iop = axial
    if kind == "dwi_oblique":
        R = rotation(np.radians(25), np.radians(-15))
        iop = list(R[:, 0]) + list(R[:, 1])

    def dwi(ds, t, k):
        entries = [("B_value", [bvals[t]])]
        if bvals[t] > 0:
            entries.append(("DiffusionGradientDirection", list(dirs[t])))
        ds.add_new(0x00290010, "LO", "SIEMENS CSA HEADER")
        ds.add_new(0x00291010, "OB", csa(entries))
        ds.SequenceName = "ep_b%d" % bvals[t]
        ds.ImageType = ["ORIGINAL", "PRIMARY", "DIFFUSION", "NONE"]

    truths[kind] = classic(6, iop, 5, 3.0, nvol=7, per_file=dwi)
    np.savez(os.path.join(out, "gradients.npz"), bvals=np.array(bvals, float), dirs=dirs)
elif kind in ("ct_tilt", "ct_tilt_neg"):
    # Axial image planes whose positions move along the rows as the table
    # moves: a gantry tilted by 15 degrees (or -15).
    tilt = np.radians(15 if kind == "ct_tilt" else -15)
    iop = axial

    def ct(ds, t, k):
        ds.GantryDetectorTilt = np.degrees(tilt)
        ds.RescaleSlope = 1
        ds.RescaleIntercept = -1024
        ds.KVP = 120

    truths[kind] = classic(7, iop, 9, 2.0, modality="CT", per_file=ct,
                           stack=[0, 2.0 * np.tan(tilt), 2.0])
elif kind in ("localizer", "localizer_ct"):
    # Three orthogonal planes of three slices under one series number (a
    # scout), MR or X-ray CT: three volumes, none holding another's planes,
    # each named after its first instance.
    ct = kind == "localizer_ct"

    def xray(ds, t, k):
        if ct:
            ds.Exposure = 100
            ds.KVP = 120

    for p, iop in enumerate(([0, 1, 0, 0, 0, -1], [1, 0, 0, 0, 0, -1], axial)):
        truths["%s_i%05d" % (kind, 1 + 3 * p)] = classic(
            14, iop, 3, 5.0, modality="CT" if ct else "MR", per_file=xray, first_instance=1 + 3 * p)
elif kind == "multiecho":
    echo = {}

    def me(ds, t, k):
        ds.EchoNumbers = t + 1
        ds.EchoTime = 10 * (t + 1)
        ds.AcquisitionTime = "101010"

    # Two echoes of one series: stored as two volumes of 6 slices.
    truth, first, last = classic(8, axial, 6, 2.0, nvol=2, per_file=me)
    truths["multiecho_e1"] = (truth[..., 0], first, last)
    names = sorted(os.listdir(dcmdir))
    truths["multiecho_e2"] = (truth[..., 1], names[6], names[11])
elif kind == "mosaic":
    truths["mosaic"] = mosaic_series(9)
elif kind == "overlay":
    # Overlay plane 3 (group 6004) only in the file of slice 2: its own byte
    # volume, zero but for that slice, beside the image.
    nz, marked = 5, 2
    mask = np.zeros((COLS, ROWS, nz), np.uint8)
    mask[:, :, marked] = rng.integers(0, 2, size=(COLS, ROWS))

    def plane(ds, t, k):
        if k != marked:
            return
        bits = np.packbits(mask[:, :, k].T.ravel(), bitorder="little")
        ds.add_new(0x60040010, "US", ROWS)
        ds.add_new(0x60040011, "US", COLS)
        ds.add_new(0x60040040, "CS", "G")
        ds.add_new(0x60040050, "SS", [1, 1])
        ds.add_new(0x60040100, "US", 1)
        ds.add_new(0x60040102, "US", 0)
        ds.add_new(0x60043000, "OW", bits.tobytes() + b"\0" * (len(bits) % 2))

    truth, first, last = classic(13, axial, nz, 2.5, per_file=plane)
    truths["overlay"] = (truth, first, last)
    truths["overlay_ROI3"] = (mask, first, last)
elif kind == "enhanced":
    nz = 6
    R = rotation(np.radians(-12), np.radians(5))
    r, c = R[:, 0], R[:, 1]
    n = np.cross(r, c)
    dz = 2.2
    p0 = np.array([-12.0, -9.0, 4.0])
    truth = rng.integers(-500, 2500, size=(COLS, ROWS, nz)).astype(np.int16)
    ds = base(10, 1, sop_class=ENHANCED_MR_IMAGE)
    ds.NumberOfFrames = nz
    shared = Dataset()
    pm = Dataset()
    pm.PixelSpacing = PS
    pm.SliceThickness = dz
    pm.SpacingBetweenSlices = dz
    shared.PixelMeasuresSequence = Sequence([pm])
    po = Dataset()
    po.ImageOrientationPatient = list(r) + list(c)
    shared.PlaneOrientationSequence = Sequence([po])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    frames = []
    for k in range(nz):
        f = Dataset()
        pp = Dataset()
        pp.ImagePositionPatient = list(p0 + k * dz * n)
        f.PlanePositionSequence = Sequence([pp])
        fc = Dataset()
        fc.DimensionIndexValues = [1, k + 1]
        fc.InStackPositionNumber = k + 1
        fc.StackID = "1"
        f.FrameContentSequence = Sequence([fc])
        frames.append(f)
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    stack = np.stack([truth[:, :, k].T for k in range(nz)])
    pixels(ds, stack.reshape(nz * ROWS, COLS), True)
    ds.Rows, ds.Columns = ROWS, COLS
    name = save(ds, "enhanced.dcm")
    truths["enhanced"] = (truth, name, name)
elif kind == "packed_last":
    # A mosaic series, and a packed multi-frame file of another series whose
    # frames are stored against their stack order, named last in a list so
    # that it is the last file parsed: its frame order must not reach the
    # mosaics' slices.
    truths["packed_last"] = mosaic_series(11)
    ds = base(12, 1, sop_class=ENHANCED_MR_IMAGE)
    ds.ProtocolName = "packed"
    ds.NumberOfFrames = 4
    shared = Dataset()
    pm = Dataset()
    pm.PixelSpacing = PS
    pm.SliceThickness = 2.0
    shared.PixelMeasuresSequence = Sequence([pm])
    po = Dataset()
    po.ImageOrientationPatient = axial
    shared.PlaneOrientationSequence = Sequence([po])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    frames = []
    for f in range(4):
        k = 3 - f
        fg = Dataset()
        pp = Dataset()
        pp.ImagePositionPatient = [-12.0, -9.0, 4.0 + 2.0 * k]
        fg.PlanePositionSequence = Sequence([pp])
        fc = Dataset()
        fc.DimensionIndexValues = [1, k + 1]
        fc.InStackPositionNumber = k + 1
        fc.StackID = "1"
        fg.FrameContentSequence = Sequence([fc])
        frames.append(fg)
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    pixels(ds, rng.integers(0, 100, size=(4 * ROWS, COLS)), True)
    ds.Rows, ds.Columns = ROWS, COLS
    packed = save(ds, "zz_packed.dcm")
    names = sorted(n for n in os.listdir(dcmdir) if n != packed) + [packed]
    with open(os.path.join(out, "list.txt"), "w") as f:
        f.write("".join(os.path.join(dcmdir, n) + "\n" for n in names))
else:
    sys.exit("unknown kind " + kind)

for tag, (truth, first, last) in truths.items():
    np.savez(os.path.join(out, "truth_%s.npz" % tag), data=truth, first=first, last=last)
