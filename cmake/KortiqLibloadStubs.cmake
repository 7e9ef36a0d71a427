# The stubs of the on-demand libraries (utils/libload.cpp): one for every
# function of theirs that the archives and objects call, written as assembly
# into OUT and assembled into OBJECT (both left alone when nothing changed).
# Data of theirs must be reached with KQLIB_DATA (a direct reference would
# not link): such a reference stops the build. Run by the libload_stubs
# target:
#   cmake -DARGS=<file setting NM, CC, ARCHIVES, ORDER, LIBS, OUT, OBJECT> -P this
# ORDER holds every library's name in the order of KQLIB_LIBRARIES (a stub
# names its library by that position), LIBS "NAME=file" of those loaded on
# demand. OUT and OBJECT given with -D before -P are kept when ARGS sets
# neither.
include(${ARGS})

# ";name;name;...;" of the symbols nm lists with the given options.
function(symbols_of out)
  cmake_parse_arguments(S "" "" "FILES;OPTIONS;TYPES" ${ARGN})
  set(all ";")
  foreach(f ${S_FILES})
    execute_process(COMMAND ${NM} -A ${S_OPTIONS} ${f} OUTPUT_VARIABLE text RESULT_VARIABLE rc
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NM} ${S_OPTIONS} ${f} failed: ${err}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line ${lines})
      if(line MATCHES " ([${S_TYPES}]) ([^ @]+)(@.*)?$")
        string(APPEND all "${CMAKE_MATCH_2};")
      endif()
    endforeach()
  endforeach()
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

symbols_of(used FILES ${ARCHIVES} OPTIONS -u TYPES U)
symbols_of(ours FILES ${ARCHIVES} OPTIONS --defined-only TYPES A-Za-z)

set(names)
foreach(entry ${LIBS})
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
  set(name ${CMAKE_MATCH_1})
  list(APPEND names ${name})
  set(file_${name} ${CMAKE_MATCH_2})
  get_filename_component(shown_${name} ${CMAKE_MATCH_2} NAME)
  symbols_of(functions_${name} FILES ${CMAKE_MATCH_2} OPTIONS -D --defined-only TYPES TWi)
  symbols_of(data_${name} FILES ${CMAKE_MATCH_2} OPTIONS -D --defined-only TYPES BDRVGSu)
  set(stubs_${name})
endforeach()

# Each symbol we use and do not define goes to the first library (in list
# order) that defines it.
set(problems)
string(REGEX MATCHALL "[^;]+" used_list "${used}")
list(REMOVE_DUPLICATES used_list)
foreach(s ${used_list})
  string(FIND "${ours}" ";${s};" mine)
  if(NOT mine EQUAL -1)
    continue()
  endif()
  foreach(name ${names})
    string(FIND "${functions_${name}}" ";${s};" f)
    string(FIND "${data_${name}}" ";${s};" d)
    if(NOT f EQUAL -1)
      list(APPEND stubs_${name} ${s})
      break()
    elseif(NOT d EQUAL -1)
      list(APPEND problems
           "${s}, data of ${shown_${name}}, is used directly by our code: reach it with KQLIB_DATA (libload.h)")
      break()
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "on-demand libraries:\n  ${text}")
endif()

# Per function: the function itself jumps through its record's slot, which
# holds its thunk (record into r11, on to libload's shared entry) until the
# first call stores the real address there. The record: the slot, the
# library's position in KQLIB_LIBRARIES, the name (libload.cpp: KQlibStub).
set(asm "# Made by cmake/KortiqLibloadStubs.cmake from the undefined symbols of the
# library's archives and the programs' objects.
\t.section .note.GNU-stack,\"\",@progbits
")
foreach(name ${names})
  list(FIND ORDER ${name} index)
  if(index EQUAL -1)
    message(FATAL_ERROR "${name} is not in KQLIB_LIBRARIES")
  endif()
  list(SORT stubs_${name})
  string(APPEND asm "\n# Functions of ${shown_${name}} that our code calls (KQLIB_${name}).\n")
  foreach(f ${stubs_${name}})
    string(APPEND asm "\t.text
\t.globl ${f}
\t.type ${f}, @function
${f}:
\t.cfi_startproc
\tjmp *kqlibStub_${f}(%rip)
\t.cfi_endproc
\t.size ${f}, .-${f}
\t.type kqlibThunk_${f}, @function
kqlibThunk_${f}:
\t.cfi_startproc
\tleaq kqlibStub_${f}(%rip), %r11
\tjmp kqlibEnter
\t.cfi_endproc
\t.size kqlibThunk_${f}, .-kqlibThunk_${f}
\t.data
\t.balign 8
\t.type kqlibStub_${f}, @object
kqlibStub_${f}:
\t.quad kqlibThunk_${f}
\t.long ${index}, 0
\t.asciz \"${f}\"
\t.size kqlibStub_${f}, .-kqlibStub_${f}
")
  endforeach()
endforeach()

set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL asm)
  file(WRITE ${OUT} "${asm}")
endif()
if(OBJECT AND (NOT old STREQUAL asm OR NOT EXISTS ${OBJECT}))
  execute_process(COMMAND ${CC} -c ${OUT} -o ${OBJECT} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${OBJECT})
    message(FATAL_ERROR "${CC} -c ${OUT} failed: ${err}")
  endif()
endif()
