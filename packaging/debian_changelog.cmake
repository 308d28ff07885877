# SPDX-License-Identifier: MIT
# Writes NEWS.md as a Debian changelog, for the packages:
#   cmake -DNEWS=NEWS.md -DOUTPUT=changelog -DPACKAGE=name -DMAINTAINER="Name <address>"
#         -DFIRST=version -P this
# A version's heading "## VERSION (YYYY-MM-DD)" opens an entry; each "- "
# item becomes a "  * " item, its following lines continuing it. The
# packages' history begins with version FIRST, the first that had packages.
# Releases of one day are stamped a minute apart, in their order, as Debian
# wants each entry later than the one before.
file(STRINGS ${NEWS} lines)
set(dates "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## [^ ]+ \\(([0-9-]+)\\)$")
    list(APPEND dates ${CMAKE_MATCH_1})
  endif()
endforeach()
set(entry 0)
set(text "")
set(trailer "")
set(done FALSE)
foreach(line IN LISTS lines)
  if(done AND line MATCHES "^## ")
    break()
  elseif(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
    if(CMAKE_MATCH_1 STREQUAL FIRST)
      set(done TRUE)
    endif()
    string(APPEND text "${trailer}${PACKAGE} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
    # The minute: how many older releases share the day.
    set(day ${CMAKE_MATCH_2})
    math(EXPR entry "${entry} + 1")
    list(SUBLIST dates ${entry} -1 older)
    list(FILTER older INCLUDE REGEX "^${day}$")
    list(LENGTH older minute)
    execute_process(COMMAND date -u -R -d "${day} 00:00:00 UTC + ${minute} minutes"
                    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(trailer "\n -- ${MAINTAINER}  ${stamp}\n\n")
  elseif(line MATCHES "^- (.*)$")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.+)$" AND NOT trailer STREQUAL "")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
file(WRITE ${OUTPUT} "${text}${trailer}")
