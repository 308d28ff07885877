# SPDX-License-Identifier: MIT
# find_package(chacha20 CONFIG) gives the static library target chacha20::chacha20.
include("${CMAKE_CURRENT_LIST_DIR}/chacha20Targets.cmake")
