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

# libdeflate: whole-buffer inflate and the parallel gzip members. Linked
# from its static archive: Debian's shared build of the same version
# compresses the same bytes about 1.5x slower.
find_library(KQ_DEFLATE_ARCHIVE NAMES libdeflate.a)
if(KQ_DEFLATE_ARCHIVE)
  kq_find_lib(kq::deflate libdeflate.h "" NAMES libdeflate.a)
else()
  message(NOTICE "libdeflate.a not found: linking the shared libdeflate, whose gzip writes are slower")
  kq_find_lib(kq::deflate libdeflate.h "" NAMES deflate)
endif()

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

# The format libraries with long dependency chains (MINC with netCDF, HDF5
# and their curl/TLS/Kerberos stack; Teem; gifticlib with libxml2 and ICU;
# libtiff; libjpeg) are loaded when a file of their format is met
# (utils/libload.cpp): the library compiles against their headers and links
# none of them, so a program starts without mapping them. The stubs are
# x86-64 code; elsewhere the libraries are linked as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(kq_on_demand_default ON)
else()
  set(kq_on_demand_default OFF)
endif()
option(KORTIQ_LOAD_ON_DEMAND "Load the heavy format libraries on first use" ${kq_on_demand_default})

# libgomp reads its settings (the wait policy among them) in its own
# initialiser, before any code of a program that links it runs. Loaded by
# the library instead (KQ_GOMP_LOADABLE where stubs can be made for it), it
# is set up first (romp_support.cpp). Other OpenMP runtimes read their
# settings on their first call and stay linked.
set(KQ_GOMP_LOADABLE OFF)
if(kq_on_demand_default AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND OpenMP_gomp_LIBRARY)
  set(KQ_GOMP_LOADABLE ON)
endif()
set(KQ_ON_DEMAND_GOMP OFF)
if(KORTIQ_LOAD_ON_DEMAND AND KQ_GOMP_LOADABLE)
  set(KQ_ON_DEMAND_GOMP ON)
endif()

# The outside libraries, from their one list (KQLIB_LIBRARIES in
# include/libload.h): KQ_LIBRARIES their names in the list's order,
# KQ_ON_DEMAND_LIBS those loaded in this build, KQ_LIB_<name> the file each
# is found as by its link name. What is loaded is the name a link would have
# recorded (the file's SONAME), so the loader searches for it as it would
# for a needed library.
set(kq_list ${CMAKE_SOURCE_DIR}/include/libload.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kq_list})
file(READ ${kq_list} kq_text)
string(REGEX MATCHALL "\n *X\\([^)\n]*\\)" kq_entries "${kq_text}")
set(KQ_LIBRARIES)
set(KQ_ON_DEMAND_LIBS)
set(kq_rpath)
set(kq_sonames "// Made by cmake/KortiqDeps.cmake from KQLIB_LIBRARIES (libload.h).\n#pragma once\n")
if(KORTIQ_LOAD_ON_DEMAND)
  string(APPEND kq_sonames "#define KQLIB_ON_DEMAND 1\n")
else()
  string(APPEND kq_sonames "#define KQLIB_ON_DEMAND 0\n")
endif()
foreach(e ${kq_entries})
  if(NOT e MATCHES "^\n *X\\(([A-Z0-9_]+), \"([^\"]*)\", \"[^\"]*\", KQLOCK_[A-Z0-9_]+\\)$")
    message(FATAL_ERROR "${kq_list}: not an entry of the form X(NAME, \"link\", \"use\", KQLOCK_X): ${e}")
  endif()
  set(n ${CMAKE_MATCH_1})
  set(link "${CMAKE_MATCH_2}")
  list(APPEND KQ_LIBRARIES ${n})
  set(loaded 0)
  if(link AND KORTIQ_LOAD_ON_DEMAND AND (KQ_ON_DEMAND_GOMP OR NOT n STREQUAL "GOMP"))
    set(loaded 1)
  endif()
  set(soname nullptr)
  if(link)
    find_library(KQ_LIB_${n} NAMES ${link}
      HINTS ${HDF5_LIBRARY_DIRS} ${NETCDF_LIBRARY_DIRS} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
    if(KQ_LIB_${n})
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${KQ_LIB_${n}} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^ \n]+)")
        message(FATAL_ERROR "cannot read the SONAME of ${KQ_LIB_${n}}")
      endif()
      set(soname "\"${CMAKE_MATCH_1}\"")
    elseif(loaded)
      message(FATAL_ERROR "no library file found for ${n} (lib${link}, see deps/debian.txt)")
    endif()
  endif()
  string(APPEND kq_sonames "#define KQLIB_SONAME_${n} ${soname}\n#define KQLIB_LOADED_${n} ${loaded}\n")
  if(loaded)
    list(APPEND KQ_ON_DEMAND_LIBS ${n})
    # A library outside the linker's own folders is found through the run path.
    get_filename_component(real ${KQ_LIB_${n}} REALPATH)
    get_filename_component(dir ${real} DIRECTORY)
    if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES AND NOT dir MATCHES "^/(usr/)?lib(64)?$")
      list(APPEND kq_rpath ${dir})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES kq_rpath)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/libload_sonames.h CONTENT "${kq_sonames}")
# The stubs of the loaded libraries' functions, linked into every program of
# the library (made by the libload_stubs target, CMakeLists.txt).
set(KQ_STUBS_OBJECT ${CMAKE_BINARY_DIR}/generated/libload_stubs.o)

# Headers and definitions of imported targets (and of the targets they
# link), without their libraries.
function(kq_usage_of out_inc out_defs)
  set(inc)
  set(defs)
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      continue()
    endif()
    foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS LINK_LIBRARIES)
      get_target_property(${p} ${t} INTERFACE_${p})
      if(NOT ${p})
        set(${p})
      endif()
    endforeach()
    list(APPEND inc ${INCLUDE_DIRECTORIES})
    list(APPEND defs ${COMPILE_DEFINITIONS})
    kq_usage_of(sub_inc sub_defs ${LINK_LIBRARIES})
    list(APPEND inc ${sub_inc})
    list(APPEND defs ${sub_defs})
  endforeach()
  set(${out_inc} ${inc} PARENT_SCOPE)
  set(${out_defs} ${defs} PARENT_SCOPE)
endfunction()

set(kq_on_demand_targets kq::minc kq::teem kq::gifti LibXml2::LibXml2 TIFF::TIFF JPEG::JPEG)
# kq::on_demand_link: the libraries themselves, for code that calls them
# directly besides the library (the tests and fuzzing harnesses).
add_library(kq::on_demand_link INTERFACE IMPORTED GLOBAL)
set(kq_link ${kq_on_demand_targets})
if(KQ_ON_DEMAND_GOMP)
  list(APPEND kq_link OpenMP::OpenMP_CXX)
endif()
set_target_properties(kq::on_demand_link PROPERTIES INTERFACE_LINK_LIBRARIES "${kq_link}")
# kq::on_demand: what the library needs of them.
add_library(kq::on_demand INTERFACE IMPORTED GLOBAL)
if(KORTIQ_LOAD_ON_DEMAND)
  kq_usage_of(inc defs ${kq_on_demand_targets})
  list(REMOVE_DUPLICATES inc)
  list(REMOVE_DUPLICATES defs)
  list(APPEND inc ${CMAKE_BINARY_DIR}/generated)
  set(opts)
  foreach(dir ${kq_rpath})
    list(APPEND opts "LINKER:-rpath,${dir}")
  endforeach()
  # The stubs' object comes before the objects and archives of a link, so
  # that what it needs of the library is taken from the archive after it.
  list(APPEND opts ${KQ_STUBS_OBJECT})
  set_target_properties(kq::on_demand PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${inc}"
    INTERFACE_COMPILE_DEFINITIONS "${defs}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}"
    INTERFACE_LINK_OPTIONS "${opts}"
    INTERFACE_LINK_DEPENDS ${KQ_STUBS_OBJECT})
else()
  set_target_properties(kq::on_demand PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated
    INTERFACE_LINK_LIBRARIES "${kq_on_demand_targets};${CMAKE_DL_LIBS}")
endif()
