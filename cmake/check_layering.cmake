# Fails when a source file includes a folder it may not depend on.
#
#   cmake -DQX_SOURCE_DIR=<source root> -P cmake/check_layering.cmake
#
# Folders form one chain, each depending only on the folders before it:
#   core <- linalg <- cones <- chordal <- solver <- diff <- batch
# activeset sits on core and linalg only. The binding files (python/ and the *_py.cpp / *_py.hpp
# files of any folder) sit on top and may include everything; they alone may include python/,
# <Python.h> and the *_py.hpp headers. A folder that does not exist yet is simply skipped.
#
# Only folder-rooted includes of the project's folders are judged ('#include "solver/x.hpp"');
# includes that climb with "../" are refused, since they would bypass the rule.

if(NOT QX_SOURCE_DIR)
  get_filename_component(QX_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(chain core linalg cones chordal solver diff batch)
set(project_folders ${chain} activeset python)

# allowed_<folder>: the folders a non-binding file of <folder> may include.
set(allowed "")
foreach(folder IN LISTS chain)
  list(APPEND allowed ${folder})
  set(allowed_${folder} ${allowed})
endforeach()
set(allowed_activeset core linalg activeset)

set(violations "")
foreach(folder IN LISTS project_folders)
  if(NOT IS_DIRECTORY "${QX_SOURCE_DIR}/${folder}")
    continue()
  endif()
  file(GLOB_RECURSE files "${QX_SOURCE_DIR}/${folder}/*.cpp" "${QX_SOURCE_DIR}/${folder}/*.hpp"
       "${QX_SOURCE_DIR}/${folder}/*.h")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${QX_SOURCE_DIR}" "${file}")
    set(binding FALSE)
    if(folder STREQUAL "python" OR file MATCHES "_py\\.(cpp|hpp|h)$")
      set(binding TRUE)
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" target "${line}")
      if(target MATCHES "(^|/)\\.\\./")
        list(APPEND violations "${rel}: includes \"${target}\" (use a folder-rooted path)")
        continue()
      endif()
      if(binding)
        continue()
      endif()
      if(target STREQUAL "Python.h" OR target MATCHES "_py\\.(hpp|h)$")
        list(APPEND violations "${rel}: includes \"${target}\" (only binding files may)")
        continue()
      endif()
      if(NOT target MATCHES "/")
        continue()
      endif()
      string(REGEX REPLACE "/.*$" "" included "${target}")
      if(NOT included IN_LIST project_folders)
        continue()
      endif()
      if(NOT included IN_LIST allowed_${folder})
        list(JOIN allowed_${folder} ", " may)
        list(APPEND violations "${rel}: includes \"${target}\" (${folder}/ may include only ${may})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Layering violations:\n  ${text}")
endif()
message(STATUS "Layering check passed")
