# Read by ctest before any test starts (the build's TEST_INCLUDE_FILES), so
# every test process of the ASan build and everything it starts inherits it.
#
# The leak checker of this compiler's runtime follows the blocks that
# __tls_get_addr hands out for libraries loaded with dlopen. For a block
# whose address lies 16 bytes past a page boundary it guesses a header of an
# old C library in front of it and scans the range that header seems to
# give: on a malloc'd block that range is garbage, and the checker dies at
# exit ("Tracer caught signal 11") after every test passed. Where the block
# lands differs from run to run, so a program that loads the service library
# with dlopen failed about one run in five on a busy machine. The checker
# stops following those blocks; the objects they point to are few, and the
# whole suite reports no leak without them.
if(NOT "$ENV{ASAN_OPTIONS}" MATCHES "intercept_tls_get_addr")
    set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:intercept_tls_get_addr=0")
endif()
