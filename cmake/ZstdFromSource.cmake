# zstd, built from the source of Debian's own package (unpacked by
# scripts/install-deps) with threads: Debian's libzstd.a has none, and
# torvel-pack is linked static yet compresses on every processor. The
# launcher and the tests use the same library; the launcher calls only
# its decoder, so no thread code reaches a launcher.
set(TORVEL_ZSTD_SOURCE_DIR /usr/local/src/torvel-onefile/libzstd CACHE PATH
    "The zstd source scripts/install-deps unpacks")
if(NOT EXISTS ${TORVEL_ZSTD_SOURCE_DIR}/lib/zstd.h)
  message(FATAL_ERROR "zstd's source is not in ${TORVEL_ZSTD_SOURCE_DIR}: run scripts/install-deps "
                      "(or set TORVEL_ZSTD_SOURCE_DIR)")
endif()
find_package(Threads REQUIRED)

set(TORVEL_ZSTD_LIB ${TORVEL_ZSTD_SOURCE_DIR}/lib)
# A build of the launcher alone needs the decoder alone.
if(TORVEL_LAUNCHER_ONLY)
  set(TORVEL_ZSTD_PARTS common decompress)
else()
  set(TORVEL_ZSTD_PARTS common compress decompress)
endif()
list(TRANSFORM TORVEL_ZSTD_PARTS PREPEND ${TORVEL_ZSTD_LIB}/ OUTPUT_VARIABLE TORVEL_ZSTD_DIRS)
list(TRANSFORM TORVEL_ZSTD_DIRS APPEND /*.c OUTPUT_VARIABLE TORVEL_ZSTD_GLOBS)
file(GLOB TORVEL_ZSTD_SOURCES CONFIGURE_DEPENDS ${TORVEL_ZSTD_GLOBS} ${TORVEL_ZSTD_LIB}/decompress/*.S)
add_library(torvel_zstd STATIC ${TORVEL_ZSTD_SOURCES})
target_include_directories(torvel_zstd SYSTEM PUBLIC ${TORVEL_ZSTD_LIB})
# As zstd's own build makes its library (-O3, the xxhash namespace), each
# function in a section of its own for the launcher's --gc-sections. Not
# instrumented: the sanitizers and the fuzzer look at this project's code.
target_compile_definitions(torvel_zstd PRIVATE ZSTD_MULTITHREAD XXH_NAMESPACE=ZSTD_ DEBUGLEVEL=0)
target_compile_options(torvel_zstd PRIVATE -O3 -w -ffunction-sections -fdata-sections
  $<$<OR:$<BOOL:${TORVEL_SANITIZE}>,$<BOOL:${TORVEL_FUZZ}>>:-fno-sanitize=all>)
target_link_libraries(torvel_zstd PUBLIC Threads::Threads)
