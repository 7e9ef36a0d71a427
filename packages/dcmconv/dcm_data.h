// The converter's per-file DICOM header record, the per-volume tables of a
// series, the Siemens CSA sub-record, parser preferences, and the small state
// machine that commits per-frame diffusion values (with b-matrix repair).
//
// Records are plain values: copy them freely; they own no memory.
#pragma once

#include <cstdint>

#include "dcm_math.h"

#define kMaxEPI3D 1024
#define kMaxDTI4D 65535
#define kDICOMStr 66
#define kDICOMStrLarge 256
#define kMaxOverlay 16

// Vendor codes.
enum {
  kMANUFACTURER_UNKNOWN = 0,
  kMANUFACTURER_SIEMENS = 1,
  kMANUFACTURER_GE = 2,
  kMANUFACTURER_PHILIPS = 3,
  kMANUFACTURER_TOSHIBA = 4,
  kMANUFACTURER_UIH = 5,
  kMANUFACTURER_BRUKER = 6,
  kMANUFACTURER_HITACHI = 7,
  kMANUFACTURER_CANON = 8,
  kMANUFACTURER_MEDISO = 9
};
// Modality codes.
enum {
  kMODALITY_UNKNOWN = 0,
  kMODALITY_CR = 1,
  kMODALITY_CT = 2,
  kMODALITY_MR = 3,
  kMODALITY_PT = 4,
  kMODALITY_US = 5
};
// Pixel compression schemes.
enum {
  kCOMPRESS_NONE = 0,
  kCOMPRESS_JPEG2000 = 1,
  kCOMPRESS_LOSSLESS_JPEG = 2,
  kCOMPRESS_BASELINE_JPEG = 3,
  kCOMPRESS_RLE = 4,
  kCOMPRESS_PMSCT_RLE1 = 5
};

struct TCSAdata {
  float sliceTiming[kMaxEPI3D]; // ms, 0-based; [1023] = -2 when shifted
  float dtiV[4];                // b-value, x, y, z
  float sliceNormV[4];          // 1-based
  float bandwidthPerPixelPhaseEncode;
  float sliceMeasurementDuration;
  int32_t numDti;
  int32_t seriesHeaderOffset;
  int32_t seriesHeaderLength;
  int32_t multiBandFactor;
  int32_t sliceOrder;
  int32_t sliceTimeMinIndex;
  int32_t sliceTimeMaxIndex;
  int32_t mosaicSlices;
  int32_t protocolSliceNumber1;
  int32_t phaseEncodingDirectionPositive;
  bool isPhaseMap;
};

struct TDICOMdata {
  int64_t seriesNumber;
  int32_t xyzDim[5];
  uint32_t coilCrc, seriesUidCrc, instanceUidCrc;
  int32_t overlayStart[kMaxOverlay];
  int32_t phaseNumber, spoiling, mtState, partialFourierDirection, interp3D, aslFlags,
      labelingDurationGE, epiVersionGE, internalEpiVersionGE, geValue10A9, rawDataRunNumber,
      gridImagesUIH, geValue10E0, phasePolarityFlag, protocolBlockStartGE, protocolBlockLengthGE,
      modality, dwellTime, effectiveEchoSpacingGE, phaseEncodingLines, phaseEncodingSteps,
      echoTrainLength, echoNumber, sliceOrientPhilips, manufacturer, isConverted, acquisitionNumber,
      imageNumber, imageStart, imageBytes, bitsStored, highBit, bitsAllocated, samplesPerPixel,
      locationsInAcquisition, locationsInAcquisitionMax, compressionScheme;
  float xRayTubeCurrent, exposureTime, numberOfExcitations, numberOfArms, numberOfPointsPerArm,
      trExtraGE, decayFactor, percentSampling, waterFatShift, numberOfAverages, imagingFrequency,
      patientWeight, zSpacing, zThick, pixelBandwidth, SAR, phaseFieldofView, accelFactPE,
      accelFactOOP, flipAngle, fieldStrength, TE, TI, TR, intensityScale, intensityIntercept,
      intensityScalePhilips, gantryTilt, lastScanLoc;
  float angulation[4], orient[7], patientPosition[4], patientPositionLast[4], xyzMM[4],
      stackOffcentre[4];
  float geValue105E, radionuclidePositronFraction, radionuclideTotalDose, radionuclideHalfLife,
      doseCalibrationFactor, frameDuration, ecatIsotopeHalfLife, ecatDosage, pixelPaddingValue;
  double acquisitionDuration, triggerTime, rwvScale, rwvIntercept, dateTime, acquisitionTime,
      acquisitionDate, bandwidthPerPixelPhaseEncode;
  char parallelAcquisitionTechnique[kDICOMStr], radiopharmaceutical[kDICOMStr],
      convolutionKernel[kDICOMStr], unitsPT[kDICOMStr], decayCorrection[kDICOMStr],
      attenuationCorrectionMethod[kDICOMStr], reconstructionMethod[kDICOMStr],
      imageOrientationText[kDICOMStr], coilElements[kDICOMStr], coilName[kDICOMStr],
      phaseEncodingDirectionDisplayedUIH[kDICOMStr], imageBaseName[kDICOMStr],
      scanOptions[kDICOMStr], stationName[kDICOMStr], softwareVersions[kDICOMStr],
      deviceSerialNumber[kDICOMStr], institutionName[kDICOMStr], referringPhysicianName[kDICOMStr],
      instanceUID[kDICOMStr], seriesInstanceUID[kDICOMStr], studyInstanceUID[kDICOMStr],
      bodyPartExamined[kDICOMStr], procedureStepDescription[kDICOMStr], imageType[kDICOMStr],
      institutionalDepartmentName[kDICOMStr], manufacturersModelName[kDICOMStr],
      patientID[kDICOMStr], patientPositionText[kDICOMStr], patientName[kDICOMStr],
      accessionNumber[kDICOMStr], seriesDescription[kDICOMStr], studyID[kDICOMStr],
      sequenceName[kDICOMStr], protocolName[kDICOMStr], sequenceVariant[kDICOMStr],
      scanningSequence[kDICOMStr], patientBirthDate[kDICOMStr], patientAge[kDICOMStr],
      studyDate[kDICOMStr], studyTime[kDICOMStr];
  char institutionAddress[kDICOMStrLarge], imageComments[kDICOMStrLarge];
  uint32_t dimensionIndexValues[8];
  TCSAdata CSA;
  bool isRealIsPhaseMapHz, isPrivateCreatorRemap, isHasOverlay, isEPI, isIR, isPartialFourier,
      isDiffusion, isVectorFromBMatrix, isRawDataStorage, isGrayscaleSoftcopyPresentationState,
      isStackableSeries, isCoilVaries, isNonParallelSlices, isHasDiffusionVector, isSegami, isXA,
      isVolumeParamsVary, isScaleVaries, isDerived, isXRay, isMultiEcho, isValid, is3DAcq, is2DAcq,
      isExplicitVR, isLittleEndian, isPlanarRGB, isSigned, isHasPhase, isHasImaginary, isHasReal,
      isHasMagnitude, isFloat, isResampled, isLocalizer;
  char phaseEncodingRC, patientSex;
};

struct TDTI {
  float V[4]; // b-value, x, y, z
};

// Per-series tables (about 4.7 MB: allocate on the heap).
struct TDTI4D {
  TDTI S[kMaxDTI4D];
  int32_t sliceOrder[kMaxDTI4D];
  int32_t echoIndex[kMaxDTI4D];
  float frameDuration[kMaxDTI4D], decayFactor[kMaxDTI4D], frameReferenceTime[kMaxDTI4D],
      triggerDelayTime[kMaxDTI4D], TE[kMaxDTI4D], RWVScale[kMaxDTI4D], RWVIntercept[kMaxDTI4D],
      intenScale[kMaxDTI4D], intenIntercept[kMaxDTI4D], intenScalePhilips[kMaxDTI4D];
  bool isReal[kMaxDTI4D], isImaginary[kMaxDTI4D], isPhase[kMaxDTI4D];
  float repetitionTimeExcitation, repetitionTimeInversion;
};

struct TDCMprefs {
  int32_t verbosity;    // 0 silent, 1 summary, 2+ every element
  int32_t compressFlag; // non-zero accepts JPEG 2000
  int32_t isIgnoreTriggerTimes;
};

struct TVolumeDiffusion {
  TDICOMdata *dd;
  TDTI4D *dti4D;
  bool isAtFirstPatientPosition;
  bool isNonDirectional;
  float dtiV[4];
  double bMatrix[6]; // xx, xy, xz, yy, yz, zz
};

// Sets every field of d to its default and returns d.
TDICOMdata clear_dicom_data(TDICOMdata *d);

// Binds the record and tables and clears the pending volume.
void initTVolumeDiffusion(TVolumeDiffusion *tvd, TDICOMdata *dd, TDTI4D *dti4D);
// Flags false, pending direction (-1, 2, 2, 2), b-matrix all NaN.
void clear_volume(TVolumeDiffusion *tvd);
void set_bVal(TVolumeDiffusion *tvd, float b);
// Integer text modulo 10000 as the b-value; returns it.
float set_bValGE(TVolumeDiffusion *tvd, int length, const unsigned char *bytes);
void set_diffusion_directionPhilips(TVolumeDiffusion *tvd, float value, int axis);
void set_diffusion_directionGE(TVolumeDiffusion *tvd, int length, const unsigned char *bytes,
                               int axis);
// Three doubles (or 0, 0, 0 for non-directional frames) as the direction.
void set_orientation0018_9089(TVolumeDiffusion *tvd, int length, const unsigned char *bytes,
                              bool isLittleEndian);
// Marks the frame non-directional unless the text starts DIRECTIONAL/BMATRIX.
void set_directionality0018_9075(TVolumeDiffusion *tvd, int length, const unsigned char *bytes);
// Index 0..5 = xx, xy, xz, yy, yz, zz; larger indices are ignored.
void set_bMatrix(TVolumeDiffusion *tvd, double value, int index);
void set_isAtFirstPatientPosition_tvd(TVolumeDiffusion *tvd, bool isAtFirst);
// Commits the pending volume once complete (see dcm_data.cpp).
void _update_tvd(TVolumeDiffusion *tvd);
