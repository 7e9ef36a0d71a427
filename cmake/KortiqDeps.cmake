# Outside libraries. Debian's CMake config packages for NIfTI, MINC and Teem
# are broken, so those are found by path and wrapped in imported targets.
find_package(OpenMP REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)

function(kq_find_lib target header suffixes)
  cmake_parse_arguments(L "" "" "NAMES;HINTS;DEFS;EXTRA" ${ARGN})
  string(MAKE_C_IDENTIFIER ${target} id)
  find_path(${id}_INC ${header} PATH_SUFFIXES ${suffixes})
  set(libs)
  foreach(n ${L_NAMES})
    find_library(${id}_${n}_LIB NAMES ${n} HINTS ${L_HINTS})
    if(NOT ${id}_${n}_LIB)
      message(FATAL_ERROR "library ${n} for ${target} not found (see deps/debian.txt)")
    endif()
    list(APPEND libs ${${id}_${n}_LIB})
  endforeach()
  if(NOT ${id}_INC)
    message(FATAL_ERROR "header ${header} for ${target} not found (see deps/debian.txt)")
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${id}_INC}"
    INTERFACE_LINK_LIBRARIES "${libs};${L_EXTRA}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFS}")
endfunction()

# NIfTI-1 and its znz streams (never libnifti2 beside it: same symbols).
kq_find_lib(kq::nifti nifti1_io.h nifti NAMES niftiio znz DEFS HAVE_ZLIB=1 EXTRA ZLIB::ZLIB m)

# MINC 1/2 with volume_io over netCDF and HDF5.
pkg_check_modules(HDF5 REQUIRED IMPORTED_TARGET hdf5)
pkg_check_modules(NETCDF REQUIRED IMPORTED_TARGET netcdf)
kq_find_lib(kq::minc volume_io.h "" NAMES minc2
  DEFS HAVE_MINC1=1 HAVE_MINC2=1 MINC2=1 EXTRA PkgConfig::HDF5 PkgConfig::NETCDF)

# Teem (NRRD).
kq_find_lib(kq::teem teem/nrrd.h "" NAMES teem)

# CTN DICOM: a static, non-PIC archive in /usr/lib/ctn.
kq_find_lib(kq::ctn dicom.h ctn NAMES ctn HINTS /usr/lib/ctn)

# gifticlib over expat.
find_package(EXPAT REQUIRED)
kq_find_lib(kq::gifti gifti_io.h gifti NAMES giftiio EXTRA EXPAT::EXPAT ZLIB::ZLIB)

# libdeflate: whole-buffer inflate and the parallel gzip members.
kq_find_lib(kq::deflate libdeflate.h "" NAMES deflate)

find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(Boost REQUIRED)

# VXL numerics as ITK 4.13 carries them; only vnl and vnl_algo are linked.
find_package(ITK 4.13 REQUIRED COMPONENTS ITKVNL)
add_library(kq::vnl INTERFACE IMPORTED GLOBAL)
set_target_properties(kq::vnl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ITKVNL_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "itkvnl_algo;itkvnl")
