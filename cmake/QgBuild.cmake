# Build settings shared by every target of the suite.

include(GNUInstallDirs)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# QG_SANITIZE: "" (none), "address" (ASan + UBSan) or "thread" (TSan).
set(QG_SANITIZE "" CACHE STRING "Sanitizer set: '', address or thread")
option(QG_BUILD_TESTS "Build the test programs" ON)
option(QG_BUILD_BENCH "Build the benchmarks" OFF)
set(QG_PYTHON /usr/bin/python3 CACHE FILEPATH "Python of the test peers (Debian's)")
# Test deadlines and CTest's limits stretch by this factor (the Makefile
# raises it on small or busy machines).
set(QG_TIME_FACTOR 1 CACHE STRING "Factor of test deadlines")

find_program(QG_CCACHE ccache)
if(QG_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${QG_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QG_CCACHE})
endif()

# Shared libraries export only what is marked QG_EXPORT.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Installed programs find the suite's libraries in ../lib.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Warnings are errors where "make test" asks for it (it passes -DQG_WERROR=ON
# to its trees), so that a new warning fails the suite; a user's or a
# packager's configure never fails on one, whatever the compiler's release
# or optimisation level finds. This is the one place the flag lives.
# Deprecations stay warnings: OpenSSL 3 marks the engine API the product
# needs, and headers from outside may deprecate what they like between
# releases. The reference peer builds apart with its own flags.
option(QG_WERROR "Warnings are errors (make test turns it on in its trees)" OFF)
# A batch includes its sources, so gcc takes a test's file-local fixture for
# a header's type (subobject-linkage).
if(QG_BUILD_TESTS AND (NOT DEFINED QG_UNITY_BATCH OR QG_UNITY_BATCH GREATER 1))  # batches are the default
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)  # a C++ warning only
endif()
if(QG_BUILD_TESTS AND QG_WERROR)
    # The shared precompiled header may not suit a program built as
    # position-independent (invalid-pch, which costs compile time, not faults).
    add_compile_options(-Werror -Wno-error=deprecated-declarations -Wno-error=invalid-pch)
endif()
# File names in __FILE__ and the debug information are relative to the
# checkout: objects are the same from any clone, and a compiler cache with
# its base folder above the checkout (the Makefile's CCACHE_BASEDIR) serves
# them all.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(NOT QG_SANITIZE STREQUAL "")
    add_compile_options(-O1)  # sanitized tests stay quick enough for CI
endif()
if(QG_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(QG_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT QG_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QG_SANITIZE must be '', address or thread")
endif()

# Programs not built with the sanitizers (the openssl tool, Python) that load
# a library of this build need the sanitizer runtimes preloaded.
set(QG_SANITIZER_PRELOAD "")
if(QG_SANITIZE STREQUAL "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _qg_asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE _qg_ubsan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QG_SANITIZER_PRELOAD "${_qg_asan_rt}:${_qg_ubsan_rt}")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_CURRENT_LIST_DIR}/AsanTestEnv.cmake)
elseif(QG_SANITIZE STREQUAL "thread")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                    OUTPUT_VARIABLE QG_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# The tests start Python peers and drivers about a thousand times a run:
# their compiled modules are kept in the build tree (not beside the sources),
# also where the environment turns writing them off, so that a start no
# longer compiles its modules anew. Read by ctest before any test starts.
if(QG_BUILD_TESTS)
    file(WRITE ${CMAKE_BINARY_DIR}/PythonTestEnv.cmake
         "set(ENV{PYTHONPYCACHEPREFIX} \"${CMAKE_BINARY_DIR}/pycache\")\nunset(ENV{PYTHONDONTWRITEBYTECODE})\n")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
                 ${CMAKE_BINARY_DIR}/PythonTestEnv.cmake)
endif()

set(QG_INSTALL_ROOT /opt/velmar CACHE PATH "Installation root of the suite")

if(QG_BUILD_TESTS)
    find_package(GTest REQUIRED)
    # Test builds are built often and from cold in CI: line tables are enough
    # for the sanitizers' reports (about a tenth less compile time), and mold
    # (else lld) links the many test programs faster than ld.bfd: mold takes
    # about a third less time than lld for the largest ones. Builds without
    # tests (the installed product) keep the defaults.
    set(QG_TEST_DEBUG_INFO -g1 CACHE STRING "Debug info of test builds (-g for full)")
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:${QG_TEST_DEBUG_INFO}>)
    find_program(QG_MOLD ld.mold)
    find_program(QG_LLD ld.lld)
    if(QG_MOLD)
        add_link_options(-fuse-ld=mold)
    elseif(QG_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

set(QG_NSRUN ${CMAKE_SOURCE_DIR}/testing/nsrun)

# Test programs that load engines or libraries with dlopen. They also run in
# a plain build (label "dlopen", target qg_dlopen_tests): a fault inside
# libcrypto, which the sanitizers do not instrument, only shows there.
set(QG_DLOPEN_TESTS
    skfsmeng_test skfsmeng_tool_test
    rsaskfeng_test rsaskfeng_event_test
    softrsaeng_test softrsaeng_tool_test
    p11smeng_test p11smeng_event_test
    enginehub_test enginehub_engines_test engutil_test
    teuloader_test
    ukey_skf_engine_test ukey_unload_test
    engines_reload_test qgtls_tlcp_engine_test qgtls_device_key_test
    qgsvc_sm_provider_test idauth_test idauth_host_test gmike_engine_tests
    qgsvc_ipsec_test tauthctrl_test)

# Unit tests of small libraries, quick to build and to run: "make test" builds
# and runs them first (label "quick", target qg_quick_tests), for a first
# verdict long before the whole tree is built.
set(QG_QUICK_TESTS
    qgutils_base64_test qgutils_text_test qgutils_config_test qgutils_lock_test qgutils_ringlog_test
    qgjson_tests smalgo_sm3_test smalgo_sm4_test smalgo_sm2_sign_test smalgo_sm2_encrypt_test
    smalgo_sm2_field_test tnfe_rules_test)

# What every test program shares: the test framework and the paths it runs with.
function(qg_test_program_settings name)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads qg_test_paths)
    target_compile_definitions(${name} PRIVATE
        "QG_SOURCE_DIR=qg_testing::SourceDir()"
        "QG_BINARY_DIR=qg_testing::BinaryDir()"
        QG_PYTHON="${QG_PYTHON}")
    # The test programs' own code is compiled at -O0 in every tree, which
    # compiles faster; the libraries under test keep their tree's level (the
    # product's libraries stay optimised in the plain tree, so its optimiser
    # warnings are still seen). The precompiled test header is built with
    # these settings too, so gcc accepts it for the programs.
    target_compile_options(${name} PRIVATE -O0)
endfunction()

# qg_test_paths(TARGET [PRIVATE|PUBLIC|INTERFACE] NAME PATH [NAME PATH ...]):
# each NAME becomes a compile definition that yields PATH at run time (see
# testing/include/qg_testing/TestPaths.h). PATH lies in the checkout or the
# build tree, a built file's generator expression included; the definition
# holds it relative to its root, so that no compile command names the
# checkout's folder and a compiler cache serves any clone (the sources then
# include qg_testing/TestPaths.h).
function(qg_test_paths target)
    set(args ${ARGN})
    set(scope PRIVATE)
    list(GET args 0 first)
    if(first MATCHES "^(PRIVATE|PUBLIC|INTERFACE)$")
        set(scope ${first})
        list(POP_FRONT args)
    endif()
    set(defs "")
    while(args)
        list(POP_FRONT args name path)
        string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_bin)
        string(FIND "${path}" "${CMAKE_SOURCE_DIR}/" in_src)
        if(path MATCHES "^\\$<")
            set(spec "bin:$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>")
        elseif(in_bin EQUAL 0)
            file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${path})
            set(spec "bin:${rel}")
        elseif(in_src EQUAL 0)
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
            set(spec "src:${rel}")
        else()
            set(spec "${path}")
        endif()
        list(APPEND defs "${name}=qg_testing::TestPath(\"${spec}\")")
    endwhile()
    target_compile_definitions(${target} ${scope} ${defs})
    target_link_libraries(${target} ${scope} qg_test_paths)
endfunction()

# The test framework's header, parsed once per build tree instead of once per
# test source (about a second of each one's compile). The host program has the
# test programs' settings, so that gcc accepts its precompiled header for
# them; ccache needs the sloppiness below to cache such compiles.
function(qg_use_gtest_pch name)
    target_precompile_headers(${name} REUSE_FROM qg_gtest_pch)
    qg_pch_launcher(${name})
endfunction()

# A test program of several sources compiles them in batches, one compiler
# run per batch: the headers they share are parsed once. File-local helpers
# of test sources therefore need names of their own file. A program whose
# sources cannot share a run sets its UNITY_BUILD property to OFF.
# Sources from other folders (fixtures shared by several programs, whose
# headers need not agree with this program's) are compiled on their own;
# product sources built into a test program (outside the test folders and
# testing/) are compiled without the test header, and at -O1 (the plain
# tree's product build compiles them again, optimised).
set(QG_UNITY_BATCH 8 CACHE STRING "Sources per compiler run in test programs (1: off)")
function(qg_test_sources name)
    if(QG_UNITY_BATCH GREATER 1)
        set_target_properties(${name} PROPERTIES UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${QG_UNITY_BATCH})
    endif()
    foreach(src ${ARGN})
        get_filename_component(path ${src} ABSOLUTE)
        string(FIND "${path}" "${CMAKE_CURRENT_SOURCE_DIR}/" at)
        if(NOT at EQUAL 0)
            set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
        # Test folders, and the test fixtures' tree, hold the test code.
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
        if(NOT rel MATCHES "(^|/)([^/]*tests?|testing)/")
            set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                COMPILE_OPTIONS -O1)
        endif()
    endforeach()
endfunction()

# Libraries that the sanitized trees rebuild from cold in CI and that take
# the longest there: batched like the test programs (one compiler run parses
# the headers a batch shares). Builds without sanitizers, the product's
# included, compile them one by one.
# qg_batch_in_sanitized_trees(TARGET ... [ALONE SOURCE ...]): the sources
# after ALONE keep a compiler run of their own (their file-local names
# repeat those of another source of the library).
function(qg_batch_in_sanitized_trees)
    cmake_parse_arguments(B "" "" "ALONE" ${ARGN})
    if(QG_BUILD_TESTS AND NOT QG_SANITIZE STREQUAL "" AND QG_UNITY_BATCH GREATER 1)
        foreach(name ${B_UNPARSED_ARGUMENTS})
            if(TARGET ${name})  # fuzz replays exist only in test builds
                set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                    UNITY_BUILD_BATCH_SIZE ${QG_UNITY_BATCH})
            endif()
        endforeach()
        if(B_ALONE)
            set_source_files_properties(${B_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endif()
endfunction()

function(qg_pch_launcher name)
    if(QG_CCACHE)
        set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER
            "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${QG_CCACHE}")
    endif()
endfunction()

# qg_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [NAMESPACE mount|net|both]
#              [TIMEOUT s] [ENV VAR=VALUE ...])
# One test program, run by CTest as one test. NAMESPACE runs it inside a
# private mount namespace (tmpfs at the installation root) and/or a fresh
# network namespace. The label "threads" also builds it in the
# ThreadSanitizer build (target qg_tsan_tests).
function(qg_add_gtest name)
    if(NOT QG_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "NAMESPACE;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(name IN_LIST QG_DLOPEN_TESTS)
        list(APPEND T_LABELS dlopen)
    endif()
    if(name IN_LIST QG_QUICK_TESTS)
        list(APPEND T_LABELS quick)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    qg_test_program_settings(${name})
    qg_use_gtest_pch(${name})
    qg_test_sources(${name} ${T_SOURCES})
    set(cmd $<TARGET_FILE:${name}>)
    if(T_NAMESPACE STREQUAL "mount")
        set(cmd ${QG_NSRUN} --mount -- ${cmd})
    elseif(T_NAMESPACE STREQUAL "net")
        set(cmd ${QG_NSRUN} --net -- ${cmd})
    elseif(T_NAMESPACE STREQUAL "both")
        set(cmd ${QG_NSRUN} --mount --net -- ${cmd})
    elseif(T_NAMESPACE)
        message(FATAL_ERROR "${name}: NAMESPACE must be mount, net or both")
    endif()
    add_test(NAME ${name} COMMAND ${cmd})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${QG_TIME_FACTOR}")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_ENV)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
    endif()
    if("threads" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY QG_TSAN_TESTS ${name})
    endif()
    if("dlopen" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY QG_DLOPEN_BUILT ${name})
    endif()
    if("quick" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY QG_QUICK_BUILT ${name})
    endif()
    set_property(GLOBAL APPEND PROPERTY QG_ALL_TESTS ${name})
endfunction()

# Called once at the end of the top-level list: the aggregate targets.
function(qg_finish_test_targets)
    get_property(all GLOBAL PROPERTY QG_ALL_TESTS)
    get_property(tsan GLOBAL PROPERTY QG_TSAN_TESTS)
    get_property(dlopen GLOBAL PROPERTY QG_DLOPEN_BUILT)
    get_property(quick GLOBAL PROPERTY QG_QUICK_BUILT)
    add_custom_target(qg_all_tests)
    add_custom_target(qg_quick_tests)
    if(quick)
        add_dependencies(qg_quick_tests ${quick})
    endif()
    add_custom_target(qg_tsan_tests)
    add_custom_target(qg_dlopen_tests)
    if(all)
        add_dependencies(qg_all_tests ${all})
    endif()
    if(tsan)
        add_dependencies(qg_tsan_tests ${tsan})
    endif()
    if(dlopen)
        add_dependencies(qg_dlopen_tests ${dlopen})
    endif()
    # A fresh tree starts the known long tests first (see testing/test_costs.txt).
    set(costs ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
    if(QG_BUILD_TESTS AND NOT EXISTS ${costs})
        file(STRINGS ${CMAKE_SOURCE_DIR}/testing/test_costs.txt lines REGEX "^[A-Za-z]")
        set(text "")
        foreach(line ${lines})
            string(REGEX REPLACE "^([^ ]+) +([0-9]+)$" "\\1 1 \\2" entry "${line}")
            string(APPEND text "${entry}\n")
        endforeach()
        file(WRITE ${costs} "${text}---\n")
    endif()
    # A renamed test would silently leave the plain-build run.
    if(QG_BUILD_TESTS)
        foreach(t ${QG_DLOPEN_TESTS} ${QG_QUICK_TESTS})
            if(NOT t IN_LIST all)
                message(FATAL_ERROR "QG_DLOPEN_TESTS or QG_QUICK_TESTS names ${t}, which is not a test program")
            endif()
        endforeach()
    endif()
endfunction()

# qg_shared_library(NAME SOURCES ...): a deliverable shared library named
# lib<NAME>.so, hidden by default, installed in lib/.
function(qg_shared_library name)
    add_library(${name} SHARED ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    target_link_libraries(${name} PRIVATE qg_export)
    install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

find_package(Threads REQUIRED)

# Benchmarks that reuse a test's fixtures find their files as tests do.
if(QG_BUILD_TESTS OR QG_BUILD_BENCH)
    add_library(qg_test_paths STATIC ${CMAKE_SOURCE_DIR}/testing/TestPaths.cpp)
    target_include_directories(qg_test_paths PUBLIC ${CMAKE_SOURCE_DIR}/testing/include)
endif()
if(QG_BUILD_TESTS)
    file(WRITE ${CMAKE_BINARY_DIR}/qg_gtest_pch.cpp "int main() { return 0; }\n")
    add_executable(qg_gtest_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/qg_gtest_pch.cpp)
    qg_test_program_settings(qg_gtest_pch)
    target_precompile_headers(qg_gtest_pch PRIVATE <gtest/gtest.h>)
    qg_pch_launcher(qg_gtest_pch)
endif()

# The export marker every shared library uses for its interface.
add_library(qg_export INTERFACE)
target_include_directories(qg_export INTERFACE ${CMAKE_SOURCE_DIR}/cmake/include)

# qg_add_bench(NAME [COMPILE_ONLY] SOURCES ... [LIBS ...]): a benchmark
# program, built with QG_BUILD_BENCH and run by "make bench" (target
# qg_run_benches). It compares us with a reference in the same run and prints
# the ratio. A tree with the tests builds every benchmark too, without running
# it, so that a changed interface a benchmark calls fails "make test" rather
# than the next "make bench": the plain tree of "make test" builds them, the
# sanitized trees define them (their own code at -O0, as the test programs'
# is) but leave them out of their build (qg_finish_bench_targets).
# COMPILE_ONLY (for a test tree that lacks the benchmark's reference)
# compiles the sources without linking them.
function(qg_add_bench name)
    cmake_parse_arguments(B "COMPILE_ONLY" "" "SOURCES;LIBS" ${ARGN})
    if(QG_BUILD_BENCH AND NOT B_COMPILE_ONLY)
        add_executable(${name} ${B_SOURCES})
        set_property(GLOBAL APPEND PROPERTY QG_BENCHES ${name})
    elseif(QG_BUILD_TESTS)
        if(B_COMPILE_ONLY)
            add_library(${name} OBJECT ${B_SOURCES})
        else()
            add_executable(${name} ${B_SOURCES})
        endif()
        if(NOT QG_SANITIZE STREQUAL "")
            target_compile_options(${name} PRIVATE -O0)
        endif()
    else()
        return()
    endif()
    target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads qg_test_paths)
    # Found at run time, as the tests find it: no compile command names the checkout.
    target_compile_definitions(${name} PRIVATE "QG_SOURCE_DIR=qg_testing::SourceDir()")
endfunction()

# qg_add_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS dir): a libFuzzer target
# (LLVMFuzzerTestOneInput). With QG_FUZZ (clang) it builds the fuzzer; in
# the test build the same source replays the corpus as a test.
option(QG_FUZZ "Build libFuzzer targets (clang only)" OFF)
# The code under test is instrumented too: without it the fuzzer sees the
# coverage of its harness alone, and ASan does not watch the parser's reads.
if(QG_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
function(qg_add_fuzzer name)
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(QG_FUZZ)
        add_executable(${name} ${F_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_libraries(${name} PRIVATE ${F_LIBS})
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
        set_property(GLOBAL APPEND PROPERTY QG_FUZZERS ${name})
        set_property(GLOBAL APPEND PROPERTY QG_FUZZER_LINES "${name} ${F_CORPUS}")
    elseif(QG_BUILD_TESTS)
        # The corpus reader is the same for every replay: compiled once.
        if(NOT TARGET qg_fuzz_replay_main)
            add_library(qg_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/testing/FuzzReplayMain.cpp)
        endif()
        add_executable(${name}_replay ${F_SOURCES} $<TARGET_OBJECTS:qg_fuzz_replay_main>)
        target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
        add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
        set_property(GLOBAL APPEND PROPERTY QG_ALL_TESTS ${name}_replay)
    endif()
endfunction()

# qg_folders_below(OUT DIR): DIR and every folder added below it.
function(qg_folders_below out dir)
    set(found "")
    set(dirs ${dir})
    while(dirs)
        list(POP_FRONT dirs dir)
        list(APPEND found ${dir})
        get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subs})
    endwhile()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list: the target qg_product, every
# program and library of the product, the benchmarks among them, and none of
# the test code: the test programs and fuzz replays, whatever is defined in a
# test folder or under testing/, and libraries whose sources all lie there
# (fixtures defined beside the code they serve). The plain tree of "make test"
# builds it and the test programs it runs (qg_dlopen_tests): every product
# source then meets the optimiser's warnings, and no test program is compiled
# at -O3 only to run nowhere.
function(qg_finish_product_target)
    set(test_code "(^|/)([^/]*tests?|testing|fuzz)(/|$)")
    set(found "")
    qg_folders_below(dirs ${CMAKE_SOURCE_DIR})
    foreach(dir ${dirs})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
        if(rel MATCHES "${test_code}")
            continue()
        endif()
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(t ${targets})
            get_target_property(type ${t} TYPE)
            get_target_property(aside ${t} EXCLUDE_FROM_ALL)
            if(type MATCHES "^(UTILITY|INTERFACE_LIBRARY)$" OR aside)
                continue()
            endif()
            get_target_property(sources ${t} SOURCES)
            set(own 0)
            set(in_tests 0)
            foreach(src ${sources})
                if(src MATCHES "^\\$<")  # objects of another target
                    continue()
                endif()
                math(EXPR own "${own} + 1")
                get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
                file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${path})
                if(path MATCHES "${test_code}")
                    math(EXPR in_tests "${in_tests} + 1")
                endif()
            endforeach()
            if(own GREATER 0 AND own EQUAL in_tests)
                continue()
            endif()
            list(APPEND found ${t})
        endforeach()
    endforeach()
    add_custom_target(qg_product)
    if(found)
        add_dependencies(qg_product ${found})
    endif()
endfunction()

function(qg_finish_bench_targets)
    # The sanitized trees of "make test" define the benchmarks but leave
    # them out of their build: the plain tree builds them (qg_product), and
    # built here too they ran nowhere and checked what it checks again.
    if(QG_BUILD_TESTS AND NOT QG_SANITIZE STREQUAL "" AND EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
        qg_folders_below(dirs ${CMAKE_SOURCE_DIR}/bench)
        foreach(dir ${dirs})
            get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
            foreach(t ${targets})
                get_target_property(type ${t} TYPE)
                if(NOT type MATCHES "^(UTILITY|INTERFACE_LIBRARY)$")
                    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
                endif()
            endforeach()
        endforeach()
    endif()
    get_property(benches GLOBAL PROPERTY QG_BENCHES)
    add_custom_target(qg_run_benches)
    foreach(b ${benches})
        add_custom_command(TARGET qg_run_benches POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E echo "== ${b}"
            COMMAND $<TARGET_FILE:${b}>
            WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
        add_dependencies(qg_run_benches ${b})
    endforeach()
    get_property(fuzzers GLOBAL PROPERTY QG_FUZZERS)
    get_property(lines GLOBAL PROPERTY QG_FUZZER_LINES)
    list(JOIN lines "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${text}\n")
    add_custom_target(qg_fuzzers)
    if(fuzzers)
        add_dependencies(qg_fuzzers ${fuzzers})
    endif()
endfunction()

# set_tests_properties for tests added with add_test: a TIMEOUT given here
# stretches by QG_TIME_FACTOR, as the tests' own deadlines do. Each argument
# is passed on quoted, so an ENVIRONMENT list stays one value.
function(qg_set_tests_properties)
    set(code "set_tests_properties(")
    set(prev "")
    math(EXPR last "${ARGC} - 1")
    foreach(k RANGE 0 ${last})
        set(a "${ARGV${k}}")
        if(prev STREQUAL "TIMEOUT")
            math(EXPR a "${a} * ${QG_TIME_FACTOR}")
        endif()
        set(prev "${a}")
        string(REPLACE "\\" "\\\\" a "${a}")
        string(REPLACE "\"" "\\\"" a "${a}")
        string(REPLACE "$" "\\$" a "${a}")
        string(APPEND code " \"${a}\"")
    endforeach()
    cmake_language(EVAL CODE "${code})")
endfunction()
