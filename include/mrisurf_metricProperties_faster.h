// The flat-array metric-property calculator that MRIScomputeMetricProperties
// uses when KQ_FASTER_MP is set: the surface is copied once into contiguous
// arrays, every step runs as a parallel loop over them, and the results are
// written back in one pass.
#pragma once

#include <vector>

#include "mrisurf_base.h"

// Runs a MetricPropertiesCalculator (jitter 0.001 mm) over the surface.
// Returns 0.
int MRIScomputeMetricPropertiesFaster(MRIS *mris);

class MetricPropertiesCalculator {
 public:
  MetricPropertiesCalculator(MRIS *mris, double jitterAmplitude);

  // Reads the settings (KQ_WEIGHTS_NORMS_BY_ANGLE, the vertex-area divisor,
  // whether z is jittered) and loads the arrays; gives every vertex a zeroed
  // dist list of its ring size and marks the corners of ripped faces as
  // border vertices.
  void init();
  // Normals, areas and angles (up to five passes with the degenerate-normal
  // jitter), dimensions, distances, their mean and spread, the average
  // vertex area, orientation and the sphere area.
  void compute();
  // Writes the unripped faces and vertices back into the surface.
  void transfer();
  // Moves a vertex by a deterministic offset of at most the jitter amplitude
  // in each coordinate, hashed from pass, vertex number and *counter, which
  // advances by 3 (2 when z stays).
  void moveVertexRandomly(int vno, int pass, int *counter);

  bool weightNormalsByAngle = false;
  double jitterAmplitude;
  bool positionsMoved = false;
  float vertexAreaDivisor = 2;
  bool jitterInZ = true;

 private:
  struct Vertex {
    float x, y, z;
    float nx, ny, nz;
    float area;
    int8_t ripflag;
    float *dist;
    const int *v;
    const int *f;
    const uint8_t *n;
    int vtotal, vnum, num;
  };
  struct Face {
    int v[3];
    int8_t ripflag;
    float area;
    float nx, ny, nz;
    float angle[3];
  };

  void computeNormalsAreasAndAngles();
  bool facesAndVertices();
  void computeDimensions();
  void computeVertexDistances();
  void computeAverageVertexDistance();
  void orient();
  void orientFaces(bool plane);
  void orientPlaneVertices();

  MRIS *mris_;
  std::vector<Vertex> vertices_;
  std::vector<Face> faces_;
};
