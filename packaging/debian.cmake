# SPDX-License-Identifier: MIT
# Debian packages, one per install component: `cpack -G DEB` in the build
# directory, configured with -DCMAKE_INSTALL_PREFIX=/usr and
# -DCMAKE_BUILD_TYPE=None and built with the flags of dpkg-buildflags in the
# environment. Dependencies come from dpkg-shlibdeps. A static build gives
# wrapcheck-pathpick and libchacha20-static-dev; a shared build gives
# wrapcheck-pathpick, libchacha20-dev and the shared library's own package,
# libchacha20-2, as Debian ships libraries.
set(CPACK_PACKAGE_NAME wrapcheck-pathpick)
set(CPACK_PACKAGE_VENDOR "The wrapcheck and pathpick authors")
set(CPACK_PACKAGE_CONTACT ${WRAPCHECK_PATHPICK_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs dev)
# The packages' modes are those of the files cpack makes: it must run under
# umask 022, and refuses to run under another.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/check_umask.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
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

# What the library is, in the description of each of its packages.
set(library_description
    "A small C library of the ChaCha20 stream cipher of RFC 8439, with a 32-bit
block counter and a 12-byte nonce, and the original form with a 64-bit
counter in two halves and an 8-byte nonce. It gives secrecy only, no
integrity.")

# Both development packages hold the same header: one replaces the other
# only when apt or dpkg is told to remove it.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_CONFLICTS ${other_dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
if(BUILD_SHARED_LIBS)
  set(dev_contents "This package holds the header, the static library, the link to the
shared one, the pkg-config file and the CMake package.")
else()
  set(dev_contents "This package holds the header, the static library (programs linked
with it need no library to run), the pkg-config file and the CMake
package.")
endif()
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "ChaCha20 stream cipher with a 64-bit-counter form (development files)
${library_description}
.
${dev_contents}")

if(BUILD_SHARED_LIBS)
  set(runtime_package libchacha20-${PROJECT_VERSION_MAJOR})
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
      "ChaCha20 stream cipher with a 64-bit-counter form (shared library)
${library_description}
.
This package holds the shared library.")
  # The shlibs file, and ldconfig run by trigger rather than by scripts.
  # CPack writes a postinst and a postrm that call ldconfig unless the extra
  # control files name files called so; the two named here exist nowhere,
  # so that the package has no maintainer scripts (cpack warns that it
  # cannot add them).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
      ${PROJECT_SOURCE_DIR}/packaging/none/postinst ${PROJECT_SOURCE_DIR}/packaging/none/postrm)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
endif()

include(CPack)
