// Text builder of Philips PAR headers (version 4.2 layout unless changed)
// and their REC pixel files, for the PAR/REC tests and fuzzing seeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace dcmtest {

// One line of the image table.
struct ParImage {
  // Slice, echo, dynamic and phase numbers count from 1, while type and seq start at 0; text()
  // copies these six into the first columns of the image's row.
  int slice = 1, echo = 1, dyn = 1, phase = 1, type = 0, seq = 0;
  // dynTime is in seconds, although the builder's tr is in milliseconds.
  float te = 30, dynTime = 0, b = 0;
  // fill() leaves these three at 1, so a diffusion or label series needs its images edited or
  // added by hand.
  int bNumber = 1, gradNumber = 1, label = 1;
  float dir[3] = {0, 0, 0}; // ap, fh, rl
  float offcentre[3] = {0, 0, 0}; // ap, fh, rl
};

// A PAR header of x by y images, `slices` per volume, 2.5 + 0.5 mm apart.
struct ParBuilder {
  // Changes only the number on the title line; the rows keep the same columns whatever is set
  // here.
  std::string version = "4.2";
  // All of these counts reach the general header, but fill() makes images from dynamics and slices
  // alone; echoes, gradients and bvalues above 1 need matching entries in images.
  int x = 23, y = 17, slices = 5, dynamics = 1, echoes = 1, gradients = 1, bvalues = 1;
  // The three scaling values are repeated in every image row and do not alter the pixels rec()
  // produces.
  float tr = 2000, rescaleSlope = 2, rescaleIntercept = 1, scaleSlope = 0.5f;
  float angulation[3] = {0, 0, 0}; // ap, fh, rl
  float offcentre[3] = {4, -6, 2}; // ap, fh, rl
  // Written to each row as it stands; fill() steps along fh whatever the value, so another
  // orientation needs its own positions.
  int orientation = 1;
  std::vector<ParImage> images;

  // Images of every volume in dynamic-major order, positions along the slice
  // direction (transversal: fh).
  void fill() {
    // Images are appended without clearing the list, so a second call adds a second set.
    for (int d = 1; d <= dynamics; d++)
      for (int s = 1; s <= slices; s++) {
        ParImage im;
        im.slice = s;
        im.dyn = d;
        // Milliseconds to seconds: with tr 2000 the third dynamic starts at 2 * 2000 / 1000 = 4.
        im.dynTime = (float)(d - 1) * tr / 1000.0f;
        im.offcentre[0] = offcentre[0];
        // The step of 3 mm is the thickness 2.5 plus the gap 0.5 fixed in text()'s rows, so they
        // must change together. Slices lie evenly about the midslice: with 5 slices and fh -6,
        // slice 1 is at -6 + 3 * (1 - 3) = -12, slice 3 at -6 and slice 5 at 0.
        im.offcentre[1] = offcentre[1] + 3.0f * ((float)s - (slices + 1) / 2.0f);
        im.offcentre[2] = offcentre[2];
        images.push_back(im);
      }
  }

  std::string text() const {
    char b[4096];
    std::string t = "# === DATA DESCRIPTION FILE ======================================================\n"
                    "#\n"
                    "# CLINICAL TRYOUT             Research image export tool     V" +
                    version + "\n#\n"
                    "# === GENERAL INFORMATION ========================================================\n"
                    "#\n";
    // The arguments follow the placeholders by position, so a header line with a value added or
    // moved needs the same change in the list at the end. The dynamic and diffusion flags are
    // derived: 1 when dynamics or gradients exceeds 1.
    snprintf(b, sizeof(b),
             ".    Patient name                       :   Doe^Jane\n"
             ".    Examination name                   :   Brain\n"
             ".    Protocol name                      :   WIP T1\n"
             ".    Examination date/time              :   2021.10.06 / 10:10:10\n"
             ".    Series Type                        :   Image   MRSERIES\n"
             ".    Acquisition nr                     :   4\n"
             ".    Reconstruction nr                  :   1\n"
             ".    Scan Duration [sec]                :   60\n"
             ".    Max. number of cardiac phases      :   1\n"
             ".    Max. number of echoes              :   %d\n"
             ".    Max. number of slices/locations    :   %d\n"
             ".    Max. number of dynamics            :   %d\n"
             ".    Max. number of mixes               :   1\n"
             ".    Patient position                   :   Head First Supine\n"
             ".    Preparation direction              :   Anterior-Posterior\n"
             ".    Technique                          :   FFE\n"
             ".    Scan resolution  (x, y)            :   %d  %d\n"
             ".    Scan mode                          :   MS\n"
             ".    Repetition time [ms]               :   %.3f\n"
             ".    FOV (ap,fh,rl) [mm]                :   100.000  15.000  100.000\n"
             ".    Water Fat shift [pixels]           :   1.000\n"
             ".    Angulation midslice(ap,fh,rl)[degr]:   %.3f  %.3f  %.3f\n"
             ".    Off Centre midslice(ap,fh,rl) [mm] :   %.3f  %.3f  %.3f\n"
             ".    Flow compensation <0=no 1=yes> ?   :   0\n"
             ".    Presaturation     <0=no 1=yes> ?   :   0\n"
             ".    Phase encoding velocity [cm/sec]   :   0.000  0.000  0.000\n"
             ".    MTC               <0=no 1=yes> ?   :   0\n"
             ".    SPIR              <0=no 1=yes> ?   :   0\n"
             ".    EPI factor        <0,1=no EPI>     :   1\n"
             ".    Dynamic scan      <0=no 1=yes> ?   :   %d\n"
             ".    Diffusion         <0=no 1=yes> ?   :   %d\n"
             ".    Diffusion echo time [ms]           :   0.0000\n"
             ".    Max. number of diffusion values    :   %d\n"
             ".    Max. number of gradient orients    :   %d\n"
             ".    Number of label types   <0=no ASL> :   0\n"
             "#\n"
             "# === IMAGE INFORMATION ==========================================================\n"
             "#  sl ec  dyn ph ty    idx pix scan%% rec size                (re)scale              "
             "window        angulation              offcentre        thick   gap   info      "
             "spacing     echo     dtime   ttime    diff  avg  flip    freq   RR-int  turbo "
             "delay b grad cont anis         diffusion       L.ty\n"
             "\n",
             echoes, slices, dynamics, x, y, tr, angulation[0], angulation[1], angulation[2],
             offcentre[0], offcentre[1], offcentre[2], dynamics > 1 ? 1 : 0,
             gradients > 1 ? 1 : 0, bvalues, gradients);
    t += b;
    for (size_t i = 0; i < images.size(); i++) {
      const ParImage &m = images[i];
      // The index column is the position in images, the same order in which rec() lays out the
      // pixels, so a reordered list still matches its REC file. The intercept goes before the
      // slope, and angulation is shared by all rows while the off-centre is the image's own.
      snprintf(b, sizeof(b),
               "%d %d %d %d %d %d %zu 16 100 %d %d %.5f %.5f %.5e 1000 2000 %.2f %.2f %.2f "
               "%.2f %.2f %.2f 2.500 0.500 0 %d 0 2 1.100 0.900 %.2f %.2f 0.00 %.1f 1 12.00 0 0 "
               "0 1 0.0 %d %d 0 0 %.3f %.3f %.3f %d\n",
               m.slice, m.echo, m.dyn, m.phase, m.type, m.seq, i, x, y, rescaleIntercept,
               rescaleSlope, scaleSlope, angulation[0], angulation[1], angulation[2],
               m.offcentre[0], m.offcentre[1], m.offcentre[2], orientation, m.te, m.dynTime,
               m.b, m.bNumber, m.gradNumber, m.dir[0], m.dir[1], m.dir[2], m.label);
      t += b;
    }
    t += "\n# === END OF DATA DESCRIPTION FILE ===============================================\n";
    return t;
  }

  // The REC file: image i holds (i * 37 + voxel) % 3000.
  std::string rec() const {
    std::string r;
    for (size_t i = 0; i < images.size(); i++)
      for (int v = 0; v < x * y; v++) {
        // The image number shifts the ramp, so swapped images show up: voxel 5 of image 2 is 2 *
        // 37 + 5 = 79. Values wrap to 0 at 3000 and so stay within 16 bits.
        uint16_t p = (uint16_t)((i * 37 + (size_t)v) % 3000);
        // Low byte first whatever the host's byte order: 2999 (0x0BB7) is stored as B7 0B.
        r.push_back((char)(p & 0xFF));
        r.push_back((char)(p >> 8));
      }
    return r;
  }

  // Writes stem.PAR and stem.REC; returns the PAR path.
  std::string write(const std::string &stem) const {
    // Images must be filled in before this call, or the table and the REC file are empty. Each
    // temporary stream closes at the end of its statement, so both files are flushed before the
    // path is returned.
    std::ofstream(stem + ".PAR", std::ios::binary) << text();
    std::ofstream(stem + ".REC", std::ios::binary) << rec();
    return stem + ".PAR";
  }
};

} // namespace dcmtest
