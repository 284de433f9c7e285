# The root service QuillGateService: its runtime (start-up, stop, crash
# handler), the core hub of event loops, the gateway sessions (UserAuth/:
# client service, gateways, login methods), gateway policies (Policy/:
# runtime objects and index; exchange/: requests, downloads and heartbeat;
# stores/: the downloaded documents), the identity-server session, its login
# method and the identity libraries' entry (UasModule/), channels and their
# TLS contexts and trusted certificates (ClientConn/), proxies, the IPSec gateway
# session and the driver of the IKE library (IPSecModule/), and the network
# filter's headers (Seams/).
# The software key of the runtime library signs with the SM algorithm library.
if(TARGET qgsvc_base AND TARGET libsmalgo)
    target_link_libraries(qgsvc_base PUBLIC libsmalgo)
endif()

if(NOT TARGET qgsvc_base OR NOT TARGET qgsvc_config)
    return()
endif()

find_package(OpenSSL REQUIRED)

# The command handlers by concern: the channel (with the keep-alive),
# sessions, service control, configuration, the read-only queries of rules
# and addresses, updates, the browser API, identity and key commands. The
# factory, the handler base and the code-99 re-dispatcher (which runs any
# action's handler, logins and configuration changes too) sit above them.
set(QGSVC_COMMAND_FOLDERS)
foreach(sub Channel Session Control Config Queries Update BrowserApi Identity KeyCert)
    list(APPEND QGSVC_COMMAND_FOLDERS ${CMAKE_CURRENT_LIST_DIR}/UICommCMDHandler/${sub})
    list(APPEND QGSVC_COMMAND_SOURCES ${CMAKE_CURRENT_LIST_DIR}/UICommCMDHandler/${sub}/*.cpp)
endforeach()

file(GLOB QGSVC_PROGRAM_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/Runtime/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IPSecModule/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UasModule/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UserAuth/client/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UserAuth/gateways/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UserAuth/methods/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IPProxy/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientComm/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UICommCMDHandler/*.cpp
    ${QGSVC_COMMAND_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/ClientConn/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Domain/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AppProxy/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AppProxy/Reverse/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Policy/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Policy/exchange/*.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Policy/stores/*.cpp)
add_library(qgsvc_program STATIC
    ${QGSVC_PROGRAM_SOURCES}
    ${CMAKE_CURRENT_LIST_DIR}/VelMarCoreService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbEventCommand.cpp)
qg_batch_in_sanitized_trees(qgsvc_program)
target_include_directories(qgsvc_program PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/UserAuth/client ${CMAKE_CURRENT_LIST_DIR}/UserAuth/gateways
    ${CMAKE_CURRENT_LIST_DIR}/UserAuth/methods
    ${CMAKE_CURRENT_LIST_DIR}/IPSecModule ${CMAKE_CURRENT_LIST_DIR}/Seams ${CMAKE_CURRENT_LIST_DIR}/UasModule
    ${CMAKE_CURRENT_LIST_DIR}/IPProxy
    ${CMAKE_CURRENT_LIST_DIR}/ClientConn ${CMAKE_CURRENT_LIST_DIR}/Domain ${CMAKE_CURRENT_LIST_DIR}/AppProxy
    ${CMAKE_CURRENT_LIST_DIR}/UICommCMDHandler ${QGSVC_COMMAND_FOLDERS} ${CMAKE_CURRENT_LIST_DIR}/Policy
    ${CMAKE_CURRENT_LIST_DIR}/Policy/exchange ${CMAKE_CURRENT_LIST_DIR}/Policy/stores)
# The SM crypto provider and the IKE key loaders work through OpenSSL's
# engine and HMAC calls, deprecated in 3.0 but the way to the loaded
# engine's algorithms and keys.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Runtime/SmCryptoProvider.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Runtime/SmCryptoContext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IPSecModule/IkeCallbacks.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-deprecated-declarations)
# The IKE library is linked in whole (its static form): the service carries
# it, nothing more is installed for it.
target_link_libraries(qgsvc_program PUBLIC qgsvc_base qgsvc_config libqgutils libterminfo libqgmodehelper libtnfe libTvnLog libqgtls libvnic
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads libidauth qg_idauth_host libcertpairsvc gmike_core)

# The service as a shared library (glibc loads no position-independent
# program with dlopen): the program's objects whole, linked from the same
# archive the test programs use (nothing is compiled twice), exporting only
# what a host program calls -- the program's entry, the host entry
# functions, the embedded gateway client -- and what the libraries the
# service loads take from their host: the JSON functions and the identity
# library's pinned-certificate hook.
set(QGSVC_LIBRARY_EXPORTS
    QuillGateServiceMain IdAuthHostIsPinnedCert
    SetTunFD CloseTunFD resetTunFD UpdateConfig SetServerInfo SetServerSpecialConfInfo SetAPPDataPath
    SetDeviceInfo GetOauth2Code CalcInputData HandleUICommandDirect createPKCS10 UpdateServerStateToSuccess
    ResetVNICFunC NativeLibraryCrashedCallback
    qg_init qg_login qg_logout qg_tls_connect qg_tls_read qg_tls_write qg_get_fd qg_tls_close qg_get_error_desp
    ${QGJSON_HOST_EXPORTS})
list(JOIN QGSVC_LIBRARY_EXPORTS ";\n    " _qgsvc_exports)
set(QGSVC_LIBRARY_MAP ${CMAKE_CURRENT_BINARY_DIR}/QuillGateService.map)
file(WRITE ${QGSVC_LIBRARY_MAP} "{\n  global:\n    ${_qgsvc_exports};\n"
    "    extern \"C++\" { \"SocksTreat(SSocksReq&, CChannelBase*)\"; };\n  local: *;\n};\n")
add_library(QuillGateServiceLib SHARED ${CMAKE_CURRENT_LIST_DIR}/ServiceMain.cpp)
set_target_properties(QuillGateServiceLib PROPERTIES OUTPUT_NAME quillgateservice LINK_DEPENDS ${QGSVC_LIBRARY_MAP})
target_link_libraries(QuillGateServiceLib PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qgsvc_program>" qgjson)
foreach(sym ${QGSVC_LIBRARY_EXPORTS})
    target_link_options(QuillGateServiceLib PRIVATE "LINKER:--undefined=${sym}")
endforeach()
target_link_options(QuillGateServiceLib PRIVATE "LINKER:--version-script=${QGSVC_LIBRARY_MAP}" "LINKER:--no-undefined")
install(TARGETS QuillGateServiceLib LIBRARY DESTINATION lib)

add_executable(QuillGateService ${CMAKE_CURRENT_LIST_DIR}/QuillGateService.cpp)
target_link_libraries(QuillGateService PRIVATE QuillGateServiceLib)
install(TARGETS QuillGateService RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/TvnAuthService.service DESTINATION lib/systemd)

if(QG_BUILD_TESTS)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/program-tests)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/UserAuth/tests ${CMAKE_CURRENT_BINARY_DIR}/userauth-tests)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/ClientConn/tests ${CMAKE_CURRENT_BINARY_DIR}/clientconn-tests)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/AppProxy/tests ${CMAKE_CURRENT_BINARY_DIR}/appproxy-tests)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/UICommCMDHandler/tests ${CMAKE_CURRENT_BINARY_DIR}/uicmd-tests)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/Policy/tests ${CMAKE_CURRENT_BINARY_DIR}/policy-tests)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/IPProxy/tests ${CMAKE_CURRENT_BINARY_DIR}/ipproxy-tests)
endif()

# The IPSec module reads the IKE library's callback records.
target_include_directories(qgsvc_program PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../ike/include)
if(QG_BUILD_TESTS)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/IPSecModule/tests ${CMAKE_CURRENT_BINARY_DIR}/ipsec-tests)
endif()
qg_add_fuzzer(qgsvc_esp_unpack_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/IPSecModule/fuzz/EspUnpackFuzz.cpp
    LIBS qgsvc_program
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/IPSecModule/fuzz/esp_corpus)
