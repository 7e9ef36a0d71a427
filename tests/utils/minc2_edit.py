# MINC 2 files changed through h5py (Debian's python3-h5py), for the MINC
# reader tests; each reads IN (a MINC 2 file rawtominc made) and writes OUT:
#   minc2_edit.py filter IN OUT KIND   the image stored anew in chunks of one
#       slice through HDF5's filters: KIND "scaleoffset" (integer scale-offset,
#       the fewest bits the values need), "gzip-shuffle" (shuffle, then
#       deflate) or "nbit" (a 12-bit integer type packed by the n-bit filter)
#   minc2_edit.py self-link IN OUT   /minc-2.0/info holds a hard link to
#       itself
#   minc2_edit.py twice IN OUT   the image dataset also linked as
#       /minc-2.0/info/image
#   minc2_edit.py big-deflated IN OUT   /minc-2.0/info/zeros: 64 MiB of zero
#       bytes, deflated in chunks of 1 MiB (the file stays small)
import shutil
import sys

import h5py
import numpy as np

IMAGE = "/minc-2.0/image/0/image"


def attributes_of(obj):
    # Name, file type and value, so the new dataset keeps what MINC reads.
    return [(k, obj.attrs.get_id(k).dtype, obj.attrs[k]) for k in obj.attrs]


def filtered(f, kind):
    old = f[IMAGE]
    data = old[...]
    attrs = attributes_of(old)
    chunks = (1,) + data.shape[1:]
    del f[IMAGE]
    group = f["/minc-2.0/image/0"]
    if kind == "scaleoffset":
        new = group.create_dataset("image", data=data, chunks=chunks, scaleoffset=0)
    elif kind == "gzip-shuffle":
        new = group.create_dataset("image", data=data, chunks=chunks, shuffle=True,
                                   compression="gzip", compression_opts=6)
    elif kind == "nbit":
        file_type = h5py.h5t.STD_I16LE.copy()
        file_type.set_precision(12)
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk(chunks)
        dcpl.set_filter(h5py.h5z.FILTER_NBIT)
        space = h5py.h5s.create_simple(data.shape)
        dsid = h5py.h5d.create(group.id, b"image", file_type, space, dcpl=dcpl)
        dsid.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data, dtype="<i2"))
        new = h5py.Dataset(dsid)
    else:
        sys.exit("unknown filter " + kind)
    for name, dtype, value in attrs:
        new.attrs.create(name, value, dtype=dtype)


def main():
    what, src, dst = sys.argv[1:4]
    shutil.copyfile(src, dst)
    with h5py.File(dst, "r+") as f:
        if what == "filter":
            filtered(f, sys.argv[4])
        elif what == "self-link":
            f["/minc-2.0/info/loop"] = f["/minc-2.0/info"]
        elif what == "twice":
            f["/minc-2.0/info/image"] = f[IMAGE]
        elif what == "big-deflated":
            f["/minc-2.0/info"].create_dataset("zeros", shape=(64 << 20,), dtype="u1",
                                               chunks=(1 << 20,), compression="gzip")
            f["/minc-2.0/info/zeros"][...] = 0
        else:
            sys.exit("unknown edit " + what)


if __name__ == "__main__":
    main()
