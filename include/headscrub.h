// headscrub.h - removal of facial features from a head volume.
//
// A template surface carries labels that mark the face. For each label the
// head mask is probed along the vertex normals to find how far the head lies
// inside and outside the template; two bands of displaced template triangles
// are then rasterised into a face mask (codes 0-4) whose voxels are filled
// with noise or constants, and a marker is written into the first voxel row
// of every frame so a defaced volume can be recognised later.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "label.h"
#include "mri.h"
#include "mrisurf_base.h"

// Base of the simple spherical shapes; no virtual destructor (never deleted
// through the base).
class SphShapePVFSim {
 public:
  // Radius of the shape in the direction (theta, phi).
  virtual double radiusAt(double theta, double phi) const = 0;
  // Unit normal of the shape in the direction (polar theta, azimuth phi).
  virtual std::array<double, 3> unitNormal(double theta, double phi) const = 0;
  // Enclosed volume.
  virtual double volume() const = 0;

  double thetaCentre = 0, phiCentre = 0;
  int count = 5;
  double step = 0.1;
  double offset = 0;
  int flags = 0;
  std::string name;

 protected:
  ~SphShapePVFSim() = default;
};

// A sphere of fixed radius.
class BasicSpherePVF : public SphShapePVFSim {
 public:
  BasicSpherePVF() { name = "BasicSphere"; }
  double radiusAt(double theta, double phi) const override;
  std::array<double, 3> unitNormal(double theta, double phi) const override;
  double volume() const override;

  double radius = 25.0;
};

// State of one defacing run. Volumes, surfaces and labels are borrowed
// (the caller owns and frees them) except facemask and the per point
// distance arrays, which the object owns once it has made them.
class HeadScrub {
 public:
  HeadScrub() = default;
  ~HeadScrub();
  HeadScrub(const HeadScrub &) = delete;
  HeadScrub &operator=(const HeadScrub &) = delete;

  // DeltaDist = smallest voxel size of headmask / 3, dL = DeltaDist / 3;
  // prints both. ERROR_BADPARM when there is no head mask or a voxel size
  // is not positive, else 0.
  int ComputeStepSizes();
  // 1 when (c, r, s) lies within Pad voxels of a face of invol, else 0.
  int NearEdge(int c, int r, int s) const;
  // Marches along the normals of templabel's vertices to find the per point
  // and chosen inner/outer distances, and moves the label's vertices of
  // minsurf and maxsurf to the bounds. 0, or an error code (reported) for
  // missing inputs, mismatched dimensions, an empty label or a label vertex
  // that is not on the template surface.
  int DistanceBounds();
  // Rasterises the label's faces displaced by 0..dist along the normals
  // into frame 0 of mask (a zeroed copy of invol when null). The mask, or
  // null (reported) on bad inputs.
  MRI *FillBand(MRI *mask, double dist, double value);
  // Adds the current label's inner (1) and outer (4) bands to facemask and
  // recodes them by the head mask (2, 3) and the exclusion mask (0).
  // 0, or an error code (reported).
  int SegFace();
  // Intensity statistics of face classes 1 and 4 of the input; 0 or an
  // error code (reported).
  int FaceIntensityStats();
  // Writes every voxel of outvol: input outside the face, fill inside.
  // 0, or an error code (reported) when the volumes do not match or a fill
  // the face mask asks for has no voxel of its class to come from or is not
  // finite (then nothing is written).
  int Deface();
  // Writes the marker into every frame of dst; dst, or null (reported) when
  // the dimensions differ or dst is too narrow.
  MRI *EmbedCode(const MRI *src, MRI *dst) const;
  // 1 when the marker is found along one of the six edge rows, else 0.
  int EmbedCodeCheck(const MRI *vol) const;
  // Radial sine displacement of the label's vertices of tempsurf (all
  // vertices for a null label) about RippleCenter. 0 or an error code.
  int ApplyRipple(const LABEL *label);
  // Moves the label's vertices of tempsurf by d along their normals. 0 or
  // an error code (reported) for a vertex not on the surface.
  int ApplyWatermark(const LABEL *label, double d);
  // The parameter and statistics reports; 0.
  int WriteParams(FILE *fp) const;
  int WriteStats(FILE *fp) const;

  // Length of the marker: text, separator and version.
  int EmbedLength() const;

  MRI *invol = nullptr;
  MRI *headmask = nullptr;
  MRI *xmask = nullptr;
  MRIS *tempsurf = nullptr;
  LABEL *templabel = nullptr;
  MRI *outvol = nullptr;
  MRI *facemask = nullptr;
  MRIS *minsurf = nullptr, *maxsurf = nullptr;
  int nface1vox = 0, nface2vox = 0;
  double gmean1 = 0, gstddev1 = 0, gmean2 = 0, gstddev2 = 0;
  double min1 = 0, max1 = 0, min2 = 0, max2 = 0, mode2 = 0;
  double DistIn = 0, DistOut = 0;
  double DeltaDist = -1, dL = -1;
  double DistInRaw = 0, DistOutRaw = 0;
  float *DistInPerPoint = nullptr, *DistOutPerPoint = nullptr;
  double DistInMin = 2, DistInMax = 100;
  double DistOutMin = 2, DistOutMax = 100;
  double DistInFrac = 0.9, DistOutFrac = 1.0;
  int FillType = 1;
  double FillConstIn = 0, FillConstOut = 0;
  int Pad[3] = {5, 5, 5};
  int nxmask = 0;
  int DoRipple = 0, RippleAxis = 1;
  double RippleCenter[3] = {0, 0, 0};
  double RipplePeriod = 20, RippleAmp = 1;
  std::string embedCode = "headscrub-kortiq";
  std::string embedCodeVersion = "v001";
  double WatermarkDist = 1;
};
