# SPDX-License-Identifier: MIT
# Removes what an install wrote, as its manifest lists it (a path a line,
# spaces and all), then each of the project's own directories (OWN_DIRS,
# paths relative to the prefix) that holds nothing more. Directories that
# other programs share (bin, share/man/man1, lib/pkgconfig, ...) stay.
#   cmake -DMANIFEST=FILE "-DOWN_DIRS=share/pathpick;..." -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build")
endif()
# Read as bytes: file(STRINGS) would split a path at its first byte outside
# ASCII.
file(READ "${MANIFEST}" manifest)
string(REGEX MATCHALL "[^\n]+" installed "${manifest}")
set(parents)
foreach(file IN LISTS installed)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(parent "${file}" DIRECTORY)
  list(APPEND parents "${parent}")
endforeach()
list(REMOVE_DUPLICATES parents)
foreach(parent IN LISTS parents)
  foreach(own IN LISTS OWN_DIRS)
    string(LENGTH "/${own}" own_length)
    string(LENGTH "${parent}" parent_length)
    if(parent_length LESS_EQUAL own_length)
      continue()
    endif()
    math(EXPR from "${parent_length} - ${own_length}")
    string(SUBSTRING "${parent}" ${from} -1 tail)
    # The directory's own path taken as it is, not as a pattern.
    string(REGEX REPLACE "([][*?])" "[\\1]" literal "${parent}")
    file(GLOB left LIST_DIRECTORIES true "${literal}/*" "${literal}/.*")
    if(tail STREQUAL "/${own}" AND IS_DIRECTORY "${parent}" AND NOT left)
      message(STATUS "Removing ${parent}")
      file(REMOVE_RECURSE "${parent}")
    endif()
  endforeach()
endforeach()
