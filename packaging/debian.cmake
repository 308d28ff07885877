# SPDX-License-Identifier: MIT
# Debian packages, one per install component: `cpack -G DEB` in the build
# directory, configured with -DCMAKE_INSTALL_PREFIX=/usr and built with the
# flags of dpkg-buildflags in the environment. Dependencies come from
# dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME wrapcheck-pathpick)
set(CPACK_PACKAGE_VENDOR "The wrapcheck and pathpick authors")
set(CPACK_PACKAGE_CONTACT ${WRAPCHECK_PATHPICK_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs dev)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME wrapcheck-pathpick)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "one-line directory picker and a ChaCha20 counter self-test
pathpick lets you pick a directory in a terminal on one line that is redrawn
after every key: Up and Down cycle through the subdirectories, Right enters
one, Left goes to the parent, Enter prints the chosen path. The shell
function pcd, for bash, zsh, dash, mksh and fish, changes into it.
.
wrapcheck checks the extended 64-bit-counter form of the ChaCha20 cipher
across the 32-bit counter boundary and prints a report.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libchacha20-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "ChaCha20 stream cipher with a 64-bit-counter form (static library)
A small C library of the ChaCha20 stream cipher of RFC 8439, with a 32-bit
block counter and a 12-byte nonce, and the original form with a 64-bit
counter in two halves and an 8-byte nonce. It gives secrecy only, no
integrity.
.
This package holds the header, the static library, the pkg-config file and
the CMake package.")

include(CPack)
