# SPDX-License-Identifier: MIT
# Run by cpack before it packs: the packages' directories, and the members
# of each .deb, take the modes of the files cpack makes, so a umask other
# than 022 would give packages that other users cannot read, or whose modes
# lintian rejects.
execute_process(COMMAND sh -c umask OUTPUT_VARIABLE mask OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT mask MATCHES "^0*22$")
  message(FATAL_ERROR "cpack runs under umask ${mask}; run it under umask 022, "
                      "for example: (umask 022 && cpack -G DEB)")
endif()
