# Seeds written by the outside tools that speak our formats, where they are
# installed: python3-nibabel, python3-pydicom, python3-scipy, python3-vtk9,
# python3-h5py, dcmtk, gdcm, teem-unu, rawtominc and ImageMagick. Their files carry layouts
# our own writers never make (other element orders, encodings, compression,
# vector axes), so they reach code the library's seeds cannot.
#
#   outside_seeds.py FUZZ_SEEDS SEED_DIR
#
# Raw files go to a scratch folder as <target>/<label>/<entry file names>;
# FUZZ_SEEDS --pack turns each into a harness input SEED_DIR/<target>/
# outside-<label>. A tool that is missing or fails costs only its seeds.
# Inputs stay small: every one must fit the harness's input cap.
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:  # nothing below works without it
    np = None

RAW = None


def out(target, label, name):
    d = os.path.join(RAW, target, label)
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name)


def drop(path):
    """Forgets the seed of a tool that failed."""
    shutil.rmtree(os.path.dirname(path), ignore_errors=True)


def run(*argv, stdin=None):
    """True when the tool ran and succeeded; never through a shell."""
    if shutil.which(argv[0]) is None:
        return False
    r = subprocess.run(list(argv), input=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0


def attempt(what, fn):
    try:
        fn()
    except Exception as e:  # one family failing must not end the others
        print("outside seeds: %s skipped (%s)" % (what, e), file=sys.stderr)


def ramp(shape, dtype, lo, hi):
    n = int(np.prod(shape))
    v = np.linspace(lo, hi, n)
    return v.reshape(shape).astype(dtype)


# --- NIfTI, Analyze and GIFTI by nibabel ------------------------------------
def nibabel_seeds():
    import nibabel as nib
    oblique = np.array([[0.9, -0.3, 0.1, -20.5], [0.3, 0.95, -0.2, 31.0],
                        [0.0, 0.2, 2.5, -7.25], [0, 0, 0, 1]])
    cases = [
        ("int16-scaled", ramp((9, 7, 5), np.int16, -300, 3000), oblique, 0.5, -12.0),
        ("uint16-high", ramp((9, 7, 5), np.uint16, 0, 65000), np.diag([1.5, 1.5, 3, 1]), None, None),
        ("float-4d", ramp((6, 5, 4, 3), np.float32, -1.0, 1.0), oblique, None, None),
        ("uint8", ramp((8, 6, 4), np.uint8, 0, 255), np.eye(4), None, None),
        ("int8", ramp((8, 6, 4), np.int8, -128, 127), np.eye(4), None, None),
        ("int32", ramp((5, 4, 3), np.int32, -70000, 70000), np.eye(4), 2.0, 0.0),
        ("float64", ramp((5, 4, 3), np.float64, -5, 5), oblique, None, None),
        ("vector-5d", ramp((4, 3, 2, 1, 3), np.float32, -2, 2), np.eye(4), None, None),
    ]
    for label, data, affine, slope, inter in cases:
        img = nib.Nifti1Image(data, affine)
        img.header.set_xyzt_units("mm", "sec")
        if label == "vector-5d":
            img.header.set_intent("vector")
        if slope is not None:
            img.header.set_slope_inter(slope, inter)
        img.set_qform(affine, code=1)
        img.set_sform(affine, code=2)
        nib.save(img, out("volume", "nibabel-" + label, "v.nii"))
        nib.save(img, out("volume", "nibabel-gz-" + label, "v.nii.gz"))
    rgb = np.zeros((6, 5, 3), dtype=[("R", "u1"), ("G", "u1"), ("B", "u1")])
    rgb["R"] = ramp((6, 5, 3), np.uint8, 0, 255)
    nib.save(nib.Nifti1Image(rgb, np.eye(4)), out("volume", "nibabel-rgb24", "v.nii"))
    # Header and image pairs, NIfTI and Analyze.
    pair = ramp((7, 6, 5), np.int16, -100, 900)
    nib.save(nib.Nifti1Pair(pair, oblique), out("volume_pair", "nibabel-pair", "v.img"))
    nib.save(nib.AnalyzeImage(pair, np.diag([2, 2, 2, 1])), out("volume_pair", "nibabel-analyze", "v.img"))
    nib.save(nib.AnalyzeImage(pair.astype(np.float32), np.eye(4)),
             out("volume_pair", "nibabel-analyze-float", "v.img"))
    # Per-vertex values in NIfTI and GIFTI.
    vals = ramp((12, 1, 1), np.float32, -3, 3)
    nib.save(nib.Nifti1Image(vals, np.eye(4)), out("values", "nibabel-nifti", "lh.thickness.nii"))
    for enc in ("ASCII", "Base64Binary", "GZipBase64Binary"):
        da = nib.gifti.GiftiDataArray(vals.ravel(), intent="NIFTI_INTENT_SHAPE",
                                      datatype="NIFTI_TYPE_FLOAT32", encoding=enc)
        g = nib.gifti.GiftiImage(darrays=[da])
        nib.save(g, out("values", "nibabel-gifti-" + enc.lower(), "lh.thickness.gii"))
        nib.save(g, out("volume", "nibabel-gifti-" + enc.lower(), "v.gii"))
    # A surface in GIFTI: an octahedron.
    coords = np.array([[0, 0, 10], [10, 0, 0], [0, 10, 0], [-10, 0, 0], [0, -10, 0], [0, 0, -10]],
                      np.float32)
    faces = np.array([[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 1],
                      [5, 2, 1], [5, 3, 2], [5, 4, 3], [5, 1, 4]], np.int32)
    for enc in ("ASCII", "GZipBase64Binary"):
        p = nib.gifti.GiftiDataArray(coords, intent="NIFTI_INTENT_POINTSET",
                                     datatype="NIFTI_TYPE_FLOAT32", encoding=enc)
        t = nib.gifti.GiftiDataArray(faces, intent="NIFTI_INTENT_TRIANGLE",
                                     datatype="NIFTI_TYPE_INT32", encoding=enc)
        g = nib.gifti.GiftiImage(darrays=[p, t])
        nib.save(g, out("surface", "nibabel-" + enc.lower(), "lh.gii"))
        nib.save(g, out("values", "nibabel-surface-" + enc.lower(), "lh.thickness.gii"))


# --- MINC 1 and 2 by rawtominc ----------------------------------------------
def minc_seeds():
    cases = [
        ("byte", ["-byte", "-unsigned"], np.uint8, (4, 5, 6), 0, 255),
        ("short-signed", ["-short", "-signed", "-scan_range"], ">i2", (4, 5, 6), -300, 3000),
        ("float", ["-float"], ">f4", (3, 4, 5), -1.0, 1.0),
        ("vector3", ["-short", "-signed", "-vector", "3"], ">i2", (3, 4, 5, 3), -50, 50),
    ]
    for version in ("1", "2"):
        for label, types, dtype, shape, lo, hi in cases:
            path = out("volume", "rawtominc%s-%s" % (version, label), "v.mnc")
            dims = [str(s) for s in shape[:3]]
            argv = ["rawtominc", "-clobber", "-xstep", "1.5", "-ystep", "-2", "-zstep", "3",
                    "-xstart", "-10", "-ystart", "20", "-zstart", "-5"] + types
            if version == "2":
                argv.insert(1, "-2")
            if not run(*(argv + [path] + dims), stdin=ramp(shape, dtype, lo, hi).tobytes()):
                drop(path)
    # The MINC 2 image stored anew by h5py through HDF5's packing filters.
    edit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "utils", "minc2_edit.py")
    source = out("volume", "rawtominc2-short-signed", "v.mnc")
    if os.path.exists(source):
        for kind in ("scaleoffset", "nbit", "gzip-shuffle"):
            path = out("volume", "h5py-minc2-" + kind, "v.mnc")
            if not run(sys.executable, edit, "filter", source, path, kind):
                drop(path)
    path = out("values", "rawtominc-values", "lh.thickness.mnc")
    run("rawtominc", "-clobber", "-float", path, "1", "1", "12",
        stdin=ramp((12,), ">f4", -2, 2).tobytes())


# --- NRRD by teem-unu --------------------------------------------------------
def nrrd_seeds():
    cases = [("ushort", ">u2", 0, 65000), ("uint", ">u4", 0, 4.0e9), ("short", ">i2", -3000, 3000),
             ("float", ">f4", -1, 1), ("uchar", "u1", 0, 255)]
    shape = (3, 4, 5)  # slowest first; unu takes the fastest axis first
    raw = os.path.join(RAW, "unu.raw")
    made = os.path.join(RAW, "unu.nrrd")
    for label, dtype, lo, hi in cases:
        with open(raw, "wb") as f:
            f.write(ramp(shape, dtype, lo, hi).tobytes())
        if not run("teem-unu", "make", "-i", raw, "-t", label, "-s", "5", "4", "3",
                   "-e", "raw", "-en", "big", "-spc", "RAS", "-orig", "(-10,20.5,3)",
                   "-dirs", "(1.5,0,0) (0,-2,0.1) (0,0,3)", "-o", made):
            continue
        for enc in ("raw", "ascii", "hex", "gzip"):
            path = out("volume", "unu-%s-%s" % (label, enc), "v.nrrd")
            if not run("teem-unu", "save", "-f", "nrrd", "-e", enc, "-i", made, "-o", path):
                drop(path)
    for f in (raw, made):
        if os.path.exists(f):
            os.unlink(f)
    # Unsigned 64-bit samples by numpy, some at or above 2^63.
    values = np.array([0, 1, 2**63 - 1, 2**63, 2**64 - 1, 12345] * 10, dtype="<u8")
    with open(out("volume", "numpy-ulonglong", "v.nrrd"), "wb") as f:
        f.write(b"NRRD0004\ntype: unsigned long long\ndimension: 3\nsizes: 5 4 3\n"
                b"endian: little\nencoding: raw\nspacings: 1 1 1\n\n" + values.tobytes())


# --- DICOM by pydicom, dcmtk and gdcm ---------------------------------------
def dicom_file(path, values, bits, stored, signed, extra=(), frames=1, rgb=False, modality="MR",
               high=None):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ("1.2.840.10008.5.1.4.1.1.481.2" if modality == "RTDOSE"
                                    else "1.2.840.10008.5.1.4.1.1.4")
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.Modality = modality
    ds.Manufacturer = "SIEMENS"
    ds.PatientName = "Seed^Outside"
    ds.SeriesNumber = 4
    ds.InstanceNumber = 1
    ds.Rows, ds.Columns = values.shape[-3 if rgb else -2], values.shape[-2 if rgb else -1]
    ds.PixelSpacing = [0.8, 0.9]
    ds.SliceThickness = 2.5
    ds.ImageOrientationPatient = [0.98, 0.17, 0, -0.17, 0.98, 0.05]
    ds.ImagePositionPatient = [-20.0, 15.5, 40.0]
    ds.SamplesPerPixel = 3 if rgb else 1
    ds.PhotometricInterpretation = "RGB" if rgb else "MONOCHROME2"
    if rgb:
        ds.PlanarConfiguration = 0
    ds.BitsAllocated = bits
    ds.BitsStored = stored
    ds.HighBit = stored - 1 if high is None else high
    ds.PixelRepresentation = 1 if signed else 0
    if frames > 1:
        ds.NumberOfFrames = frames
    for tag, vr, value in extra:
        ds.add_new(tag, vr, value)
    ds.PixelData = values.tobytes()
    ds.save_as(path, write_like_original=False)


def stored_words(v, stored, high=None, upper="zero"):
    """16-bit words holding the values v in Bits Stored bits ending at High
    Bit, the bits above zero, the sign's ("sign") or an overlay plane's
    ("overlay": bit 15 in every other word)."""
    high = stored - 1 if high is None else high
    w = (v.astype(np.int64) & ((1 << stored) - 1)) << (high + 1 - stored)
    above = 0xFFFF & ~((1 << (high + 1)) - 1)
    if upper == "sign":
        w = np.where(v < 0, w | above, w)
    elif upper == "overlay":
        w = np.where(np.arange(v.size).reshape(v.shape) % 2 == 1, w | 0x8000, w)
    return w.astype("<u2")


def dicom_seeds():
    r, c = 12, 10
    rt = [(0x3004000C, "DS", [0, 5, 10]), (0x3004000E, "DS", "1e-6"), (0x30040002, "CS", "GY"),
          (0x30040004, "CS", "PHYSICAL"), (0x00280009, "AT", 0x3004000C)]
    ct = [(0x00281052, "DS", "-1024"), (0x00281053, "DS", "1")]
    hu = ramp((r, c), np.int64, -1896, 167)
    cases = [  # label, values, bits allocated, bits stored, signed, extra, frames, rgb, modality[, high]
        ("signed16", ramp((r, c), "<i2", -300, 2000), 16, 16, True, (), 1, False, "MR"),
        ("unsigned12", ramp((r, c), "<u2", 0, 4095), 16, 12, False, (), 1, False, "MR"),
        ("unsigned16-high", ramp((r, c), "<u2", 0, 65000), 16, 16, False, (), 1, False, "MR"),
        ("byte", ramp((r, c), "u1", 0, 255), 8, 8, False, (), 1, False, "MR"),
        ("byte-rgb", ramp((r, c, 3), "u1", 0, 255), 8, 8, False, (), 1, True, "MR"),
        ("multiframe", ramp((3, r, c), "<u2", 0, 4000), 16, 16, False, (), 3, False, "MR"),
        ("rescaled-ct", ramp((r, c), "<i2", -1024, 1500), 16, 16, True, ct, 1, False, "CT"),
        ("xray-ct", ramp((r, c), "<u2", 0, 4095), 16, 12, False,
         ct + [(0x00181152, "IS", "100")], 1, False, "CT"),
        ("rtdose", ramp((3, r, c), "<u4", 0, 1e6), 32, 32, False, rt, 3, False, "RTDOSE"),
        # Samples of fewer bits than allocated, as scanners write them.
        ("signed12-sign-extended", stored_words(hu, 12, upper="sign"), 16, 12, True, ct, 1, False,
         "CT"),
        ("signed12-upper-zero", stored_words(hu, 12), 16, 12, True, ct, 1, False, "CT"),
        ("unsigned12-overlay", stored_words(ramp((r, c), np.int64, 0, 4095), 12, upper="overlay"),
         16, 12, False, (), 1, False, "MR"),
        ("signed12-high15", stored_words(hu, 12, 15), 16, 12, True, (), 1, False, "MR", 15),
        ("byte-stored7-signed", ramp((r, c), "i1", -64, 63), 8, 7, True, (), 1, False, "MR"),
    ]
    written = []
    for label, values, bits, stored, signed, extra, frames, rgb, modality, *high in cases:
        for target in ("dicom", "dicomread", "pixels", "volume"):
            path = out(target, "pydicom-" + label, "volume" if target == "volume" else "image.dcm")
            dicom_file(path, values, bits, stored, signed, extra, frames, rgb, modality,
                       high[0] if high else None)
        written.append((label, os.path.join(RAW, "dicom", "pydicom-" + label, "image.dcm"), bits))
    # The compressed syntaxes, as the tools that write them write them.
    conversions = [("jpeg-lossless", ["dcmcjpeg", "+e1"]), ("jpeg-lossless-sv", ["dcmcjpeg", "+el"]),
                   ("rle", ["dcmcrle"]), ("gdcm-rle", ["gdcmconv", "--rle"]),
                   ("gdcm-jpegls", ["gdcmconv", "--jpegls"]), ("gdcm-j2k", ["gdcmconv", "--j2k"]),
                   ("jpegls", ["dcmcjpls"]), ("jpeg-extended", ["dcmcjpeg", "+ee"])]
    for label, src, bits in written:
        if bits == 32:
            continue
        for name, argv in conversions + ([("jpeg-baseline", ["dcmcjpeg", "+eb"])] if bits == 8 else []):
            for target in ("dicom", "dicomread", "pixels", "volume"):
                dst = out(target, "%s-%s" % (name, label), "volume" if target == "volume" else "image.dcm")
                if not run(*(argv + [src, dst])):
                    drop(dst)


# --- 2-D images by ImageMagick and scipy ------------------------------------
def image_seeds():
    grad = ["-size", "23x17", "gradient:black-white"]
    cases = [
        ("tiff-grey8", "i.tif", ["-depth", "8", "-colorspace", "Gray"]),
        ("tiff-grey16", "i.tif", ["-depth", "16", "-colorspace", "Gray"]),
        ("tiff-rgb-lzw", "i.tif", ["-type", "TrueColor", "-compress", "LZW"]),
        ("tiff-zip", "i.tif", ["-colorspace", "Gray", "-compress", "Zip"]),
        ("tiff-float", "i.tif", ["-colorspace", "Gray", "-define", "quantum:format=floating-point",
                                 "-depth", "32"]),
        ("tiff-bilevel", "i.tif", ["-monochrome"]),
        ("jpeg-grey", "i.jpg", ["-colorspace", "Gray", "-quality", "80"]),
        ("jpeg-colour", "i.jpg", ["-type", "TrueColor"]),
        ("jpeg-progressive", "i.jpg", ["-interlace", "Plane", "-colorspace", "Gray"]),
        ("sgi-grey", "i.rgb", ["-colorspace", "Gray", "-compress", "RLE"]),
        ("sgi-colour", "i.rgb", ["-type", "TrueColor", "-compress", "None"]),
    ]
    for label, name, opts in cases:
        path = out("image", "magick-" + label, name)
        fmt = {"i.tif": "tiff:", "i.jpg": "jpeg:", "i.rgb": "sgi:"}[name]
        if not run(*(["convert"] + grad + opts + [fmt + path])):
            drop(path)
    path = out("image", "magick-tiff-pages", "i.tif")
    run("convert", "-size", "9x7", "gradient:black-white", "gradient:white-black",
        "-colorspace", "Gray", "tiff:" + path)
    import scipy.io
    m = ramp((7, 5), np.float64, -3, 3)
    for label, kw in (("v5", {}), ("v5-compressed", {"do_compression": True}), ("v4", {"format": "4"})):
        scipy.io.savemat(out("image", "scipy-" + label, "i.mat"), {"M": m, "n": np.arange(4)}, **kw)
    scipy.io.savemat(out("image", "scipy-int16", "i.mat"), {"M": m.astype(np.int16)})


# --- Meshes by VTK -----------------------------------------------------------
def vtk_seeds():
    import vtk
    src = vtk.vtkSphereSource()
    src.SetThetaResolution(6)
    src.SetPhiResolution(5)
    src.Update()
    # Mixed polydata: vertex and line cells, written before the polygons.
    mixed = vtk.vtkPolyData()
    mixed.DeepCopy(src.GetOutput())
    verts, lines = vtk.vtkCellArray(), vtk.vtkCellArray()
    verts.InsertNextCell(1, (2,))
    lines.InsertNextCell(3, (0, 1, 2))
    mixed.SetVerts(verts)
    mixed.SetLines(lines)
    for label, version, data, binary in (("vtk-default", None, src.GetOutput(), False),
                                         ("vtk-42", 42, src.GetOutput(), False),
                                         ("vtk-default-mixed", None, mixed, False),
                                         ("vtk-42-mixed", 42, mixed, False),
                                         ("vtk-default-binary", None, src.GetOutput(), True),
                                         ("vtk-42-binary", 42, mixed, True)):
        w = vtk.vtkPolyDataWriter()
        w.SetInputData(data)
        w.SetFileName(out("surface", label, "lh.vtk"))
        if version:
            w.SetFileVersion(version)
        if binary:
            w.SetFileTypeToBinary()
        w.Write()
    for label, binary in (("stl-binary", True), ("stl-ascii", False)):
        w = vtk.vtkSTLWriter()
        w.SetInputData(src.GetOutput())
        w.SetFileName(out("surface", label, "lh.stl"))
        if binary:
            w.SetFileTypeToBinary()
        else:
            w.SetFileTypeToASCII()
        w.Write()


def main():
    global RAW
    if len(sys.argv) != 3:
        print("usage: outside_seeds.py FUZZ_SEEDS SEED_DIR", file=sys.stderr)
        return 2
    if np is None:
        return 0
    pack, seeds = sys.argv[1], sys.argv[2]
    RAW = tempfile.mkdtemp(prefix="kortiq_outside_seeds_")
    try:
        for what, fn in (("nibabel", nibabel_seeds), ("minc", minc_seeds), ("nrrd", nrrd_seeds),
                         ("dicom", dicom_seeds), ("image", image_seeds), ("vtk", vtk_seeds)):
            attempt(what, fn)
        r = subprocess.run([pack, "--pack", RAW, seeds])
        return r.returncode
    finally:
        shutil.rmtree(RAW, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
