"""The binary triangle surface file read with numpy, by the layout
include/mrisurf_io.h documents: magic 0xFFFFFE, a creator line ending in two
newlines, big-endian int32 vertex and face counts, float32 x y z per vertex,
int32 corners per face (the tagged chunks after them are not read)."""
import numpy as np


def read_triangles(name):
    """(vertices n x 3, faces m x 3) of the file; ValueError for another file."""
    with open(name, 'rb') as f:
        data = f.read()
    if data[:3] != b'\xff\xff\xfe':
        raise ValueError(name + ' is not a binary triangle file')
    at = data.index(b'\n\n', 3) + 2
    nv, nf = (int(n) for n in np.frombuffer(data, '>i4', 2, at))
    v = np.frombuffer(data, '>f4', 3 * nv, at + 8).reshape(nv, 3)
    f = np.frombuffer(data, '>i4', 3 * nf, at + 8 + 12 * nv).reshape(nf, 3)
    return v, f
