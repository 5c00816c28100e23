# The aarch64 launcher torvel-pack carries beside the one for this build's
# own processor: this source tree configured once more with Debian's cross
# toolchain, building the launcher alone (and the zstd decoder it links).
# It is only carried, never run by this build's tests directly, so it is
# built plain whatever this build's sanitizer or fuzzing options.
find_program(TORVEL_AARCH64_CXX aarch64-linux-gnu-g++)
find_program(TORVEL_AARCH64_CC aarch64-linux-gnu-gcc)
if(NOT TORVEL_AARCH64_CXX OR NOT TORVEL_AARCH64_CC OR NOT EXISTS /usr/aarch64-linux-gnu/lib/libc.a)
  message(FATAL_ERROR "The aarch64 launcher needs Debian's cross toolchain: install the packages "
                      "g++-aarch64-linux-gnu and libc6-dev-arm64-cross (scripts/install-deps installs them)")
endif()

include(ExternalProject)
set(TORVEL_AARCH64_LAUNCHER_DIR ${CMAKE_BINARY_DIR}/launcher-build-aarch64)
set(TORVEL_PREBUILT_AARCH64_LAUNCHER ${TORVEL_AARCH64_LAUNCHER_DIR}/launcher)
ExternalProject_Add(torvel_aarch64_launcher
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${TORVEL_AARCH64_LAUNCHER_DIR}/tree
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DTORVEL_LAUNCHER_ONLY=ON
    -DTORVEL_LAUNCHER_DIR=${TORVEL_AARCH64_LAUNCHER_DIR}
    -DTORVEL_SANITIZE=OFF
    -DTORVEL_FUZZ=OFF
    -DTORVEL_ZSTD_SOURCE_DIR=${TORVEL_ZSTD_SOURCE_DIR}
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target torvel_prebuilt_launcher_file
  # The sub-build's own dependency scan decides what is out of date.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${TORVEL_PREBUILT_AARCH64_LAUNCHER}
  INSTALL_COMMAND "")
