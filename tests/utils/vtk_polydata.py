# VTK polydata files for the surface tests, written and read by VTK itself
# (Debian's python3-vtk9):
#   vtk_polydata.py write OUT VERSION [binary] [mixed]   a triangulated
#       sphere (off-centre, coordinates of many digits) with a float field
#       "thickness", written by vtkPolyDataWriter as ASCII (or binary):
#       VERSION "default" (the writer's own, 5.1 in VTK 9) or "4.2"; "mixed"
#       adds vertex and line cells, which VTK writes before the polygons
#   vtk_polydata.py dump FILE   VTK's reading of FILE on standard output:
#       "P x y z" per point, "F n a b c ..." per polygon, "A name v ..." per
#       point-data array (values as repr of the stored numbers)
import sys

import vtk


def sphere(mixed):
    src = vtk.vtkSphereSource()
    src.SetRadius(37.25)
    src.SetCenter(1.5, -2.0, 3.125)
    src.SetThetaResolution(9)
    src.SetPhiResolution(7)
    src.Update()
    out = src.GetOutput()
    # Points and triangles only: the source's normals would come first in
    # the point data.
    pd = vtk.vtkPolyData()
    pd.SetPoints(out.GetPoints())
    pd.SetPolys(out.GetPolys())
    field = vtk.vtkFloatArray()
    field.SetName("thickness")
    for i in range(pd.GetNumberOfPoints()):
        field.InsertNextValue(0.25 * i - 3.5)
    pd.GetPointData().AddArray(field)
    if mixed:
        verts = vtk.vtkCellArray()
        verts.InsertNextCell(1, (2,))
        verts.InsertNextCell(2, (0, 5))
        pd.SetVerts(verts)
        lines = vtk.vtkCellArray()
        lines.InsertNextCell(2, (0, 1))
        lines.InsertNextCell(4, (1, 2, 3, 4))
        pd.SetLines(lines)
    return pd


def write(path, version, options):
    w = vtk.vtkPolyDataWriter()
    w.SetFileName(path)
    w.SetInputData(sphere("mixed" in options))
    if "binary" in options:
        w.SetFileTypeToBinary()
    else:
        w.SetFileTypeToASCII()
    if version == "4.2":
        w.SetFileVersion(42)
    if not w.Write():
        sys.exit("vtkPolyDataWriter failed")


def dump(path):
    r = vtk.vtkPolyDataReader()
    r.SetFileName(path)
    r.Update()
    pd = r.GetOutput()
    lines = []
    for i in range(pd.GetNumberOfPoints()):
        lines.append("P %r %r %r" % pd.GetPoint(i))
    polys = pd.GetPolys()
    polys.InitTraversal()
    ids = vtk.vtkIdList()
    while polys.GetNextCell(ids):
        lines.append("F %d " % ids.GetNumberOfIds() +
                     " ".join(str(ids.GetId(k)) for k in range(ids.GetNumberOfIds())))
    data = pd.GetPointData()
    for a in range(data.GetNumberOfArrays()):
        arr = data.GetArray(a)
        lines.append("A %s " % arr.GetName() +
                     " ".join(repr(arr.GetValue(k)) for k in range(arr.GetNumberOfTuples())))
    print("\n".join(lines))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        dump(sys.argv[2])
