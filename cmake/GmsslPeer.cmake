# The independent national-cryptography peer (GmSSL 3), built from the source
# laid beside the project into this build tree, for tests and benchmarks only.
# Nothing installed links it.
#
#   QG_GMSSL_FOUND   the peer's source is there
#   gmssl_peer       imported shared library (include/gmssl/*.h)
#   gmssl_peer_build the target that builds it; depend on it before running
#   QG_GMSSL_BIN     path of the `gmssl` command-line tool (tlcp_server, ...)
#
# Targets that need the peer check QG_GMSSL_FOUND and skip themselves with a
# clear message when it is false. A tree with the tests refuses to configure
# without the peer unless QG_WITHOUT_PEERS is on (as a CMake variable or in
# the environment): a clone on its own must not look as if the whole suite
# ran.

include(ExternalProject)

set(QG_GMSSL_SOURCE "${CMAKE_SOURCE_DIR}/../shared/peers/gmssl" CACHE PATH
    "Source of the GmSSL reference peer")
get_filename_component(QG_GMSSL_SOURCE "${QG_GMSSL_SOURCE}" ABSOLUTE)

set(QG_GMSSL_FOUND FALSE)
if(EXISTS "${QG_GMSSL_SOURCE}/CMakeLists.txt" AND EXISTS "${QG_GMSSL_SOURCE}/include/gmssl/tls.h")
    set(QG_GMSSL_FOUND TRUE)
endif()

# The peer is built the same way for every build tree: trees built one after
# another (make test) share one folder instead of building it three times.
set(QG_GMSSL_BUILD_DIR ${CMAKE_BINARY_DIR}/peers/gmssl CACHE PATH "Build folder of the GmSSL peer")

if(QG_GMSSL_FOUND AND NOT TARGET gmssl_peer)
    set(_dir ${QG_GMSSL_BUILD_DIR})
    set(QG_GMSSL_BIN ${_dir}/bin/gmssl)
    set(_lib ${_dir}/bin/libgmssl.so.3)
    find_program(_qg_ninja ninja)
    set(_gen "")
    if(_qg_ninja)
        set(_gen -G Ninja)
    endif()
    # Release, without our sanitizer flags: the peer is measured and trusted
    # as it ships. Only the library and the tool are built (not its tests).
    ExternalProject_Add(gmssl_peer_build
        SOURCE_DIR ${QG_GMSSL_SOURCE}
        BINARY_DIR ${_dir}
        CMAKE_COMMAND ${CMAKE_COMMAND}
        CMAKE_GENERATOR Ninja
        CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
                   -DCMAKE_C_COMPILER_LAUNCHER=${QG_CCACHE}
                   -DCMAKE_C_FLAGS=-ffile-prefix-map=${QG_GMSSL_SOURCE}/=
                   -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=${_dir}/bin
                   -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${_dir}/bin
        BUILD_COMMAND ${CMAKE_COMMAND} --build ${_dir} --target gmssl gmssl-bin
        BUILD_BYPRODUCTS ${_lib} ${QG_GMSSL_BIN}
        INSTALL_COMMAND ""
        TEST_COMMAND ""
        EXCLUDE_FROM_ALL TRUE
        LOG_CONFIGURE TRUE LOG_BUILD TRUE LOG_OUTPUT_ON_FAILURE TRUE)
    add_library(gmssl_peer SHARED IMPORTED GLOBAL)
    set_target_properties(gmssl_peer PROPERTIES
        IMPORTED_LOCATION ${_lib}
        INTERFACE_INCLUDE_DIRECTORIES ${QG_GMSSL_SOURCE}/include
        # The peer's headers change their structures with the options it was
        # built with; these are the header-visible ones of its default build.
        INTERFACE_COMPILE_DEFINITIONS
            "ENABLE_AES;ENABLE_AES_CCM;ENABLE_KYBER;ENABLE_LMS;ENABLE_SECP256R1;ENABLE_SECP384R1;ENABLE_SHA1;ENABLE_SHA2;ENABLE_SM4_CCM;ENABLE_SM4_CFB;ENABLE_SM4_ECB;ENABLE_SM4_FF1;ENABLE_SM4_OFB;ENABLE_SM4_XTS;ENABLE_SM9;ENABLE_SPHINCS;ENABLE_XMSS")
    add_dependencies(gmssl_peer gmssl_peer_build)
    set(QG_GMSSL_BIN ${QG_GMSSL_BIN} CACHE INTERNAL "")
elseif(NOT QG_GMSSL_FOUND)
    if(DEFINED ENV{QG_WITHOUT_PEERS} AND NOT DEFINED QG_WITHOUT_PEERS)
        set(QG_WITHOUT_PEERS "$ENV{QG_WITHOUT_PEERS}")
    endif()
    if(QG_BUILD_TESTS AND NOT QG_WITHOUT_PEERS)
        message(FATAL_ERROR
            "The reference peer's source is missing: ${QG_GMSSL_SOURCE}\n"
            "The tests check the project's TLCP against GmSSL 3, built from that folder. It comes in "
            "the shared folder laid beside the checkout (../shared/peers/gmssl, GmSSL 3 at upstream "
            "commit 24ae4827; see ../shared/peers/README.md): put that folder there, or give "
            "-DQG_GMSSL_SOURCE=<a GmSSL 3 source>.\n"
            "To build and run the other tests without it: QG_WITHOUT_PEERS=1 make test "
            "(the tests against the peer, the end-to-end tests and the journeys are left out).")
    endif()
    if(QG_BUILD_TESTS)
        message(WARNING "GmSSL peer source not found at ${QG_GMSSL_SOURCE}: QG_WITHOUT_PEERS is on, so the "
                        "tests against it, the end-to-end tests and the journeys are left out")
    else()
        message(STATUS "GmSSL peer source not found at ${QG_GMSSL_SOURCE}: benchmarks against it are skipped")
    endif()
endif()
