// What the host-program tests share: the host's view of the service
// library's records and functions, the library loaded with dlopen, the
// embedded start (once per process) and the records the tests fill.
#ifndef QG_SERVICEHOST_SERVICEHOST_H
#define QG_SERVICEHOST_SERVICEHOST_H

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace servicehosttest {

// The embedded start's record, as the host declares it.
struct SHostInitConf {
    char szModuleDir[256];
    char szConfFileDir[256];
    char szLogDir[256];
    int nConfigFlag;
    char rest[3464 - 3 * 256 - sizeof(int)];
};

// The embedded client's records, as the host declares them.
struct SHostGateway {
    char vpn_id[48];
    char vpn_name[48];
    int nPortocol;
    char szHost[256];
    uint16_t nPort;
    uint8_t ipVersion;
    uint8_t resv;
};
struct SHostCredential {
    int nAuthType;
    char szUserName[32];
    char szPassword[224];
};
struct SHostDestination {
    char strServiceAddr[48];
    uint16_t nServicePort;
    uint8_t nServiceProto;
    uint8_t proxyProto;
};
static_assert(sizeof(SHostGateway) == 360 && sizeof(SHostCredential) == 260 && sizeof(SHostDestination) == 52,
              "record sizes of the interface");

typedef int (*InitFn)(SHostInitConf*);
typedef int (*LoginFn)(SHostGateway*, SHostCredential*, void**);
typedef int (*HandleFn)(void*);
typedef int (*ConnectFn)(void*, SHostDestination*, void**);
typedef int (*ReadFn)(void*, char*, size_t*);
typedef int (*WriteFn)(void*, const char*, int);
typedef int (*DirectFn)(const char*, char*, size_t);
typedef void (*CalcFn)(const char*, char*, int*);
typedef int (*ErrorTextFn)(int, char*, size_t);

class CServiceLibrary {
public:
    CServiceLibrary() { m_handle = dlopen(QG_SERVICE_LIBRARY, RTLD_NOW | RTLD_GLOBAL); }
    // The service's threads may still run: the library stays loaded.
    ~CServiceLibrary() = default;
    void* Handle() const { return m_handle; }
    template <typename T>
    T Get(const char* name) const
    {
        return m_handle ? reinterpret_cast<T>(dlsym(m_handle, name)) : nullptr;
    }

private:
    void* m_handle = nullptr;
};

CServiceLibrary& Library();

// The embedded client's functions, in the order a session uses them.
struct SHostClient {
    LoginFn login;
    HandleFn logout;
    ConnectFn connect;
    ReadFn read;
    WriteFn write;
    HandleFn fd;
    HandleFn close;
};
// Null members where the library lacks a function.
SHostClient HostClient();

// The embedded start runs once per process: every test that needs it asks
// for it here. The host's folders lie below a temporary root, laid out so
// that none of them is what the start would derive from another; two are
// given without the trailing "/" that the start adds. The configuration
// file the host put there names a gateway of its own (kFileGatewayId).
struct SEmbeddedStart {
    int result = -1;
    std::string hostRoot;
    // As the service stores them, each ending in "/".
    std::string moduleDir;
    std::string cfgDir;
    std::string logDir;
};
const SEmbeddedStart& EmbeddedStart();

// The gateway configured only in the host's configuration file, at an
// address where nothing listens.
const char* const kFileGatewayId = "host-file-gw";
const char* const kFileGatewayName = "host-file-gw-alias";

// The software security device as the started service loads it: the SM2
// engine's configured library, the device installed as the default
// module's library. Null when it could not be installed.
void* HostDeviceLibrary();

const int kHostHandleInvalid = -179;
const int kHostParameterInvalid = -180;
const int kHostAlreadyLoggedIn = -111;
const int kHostGatewayRefused = -419;
const char* const kHostPassword = "host-pass-4417";
const char* const kHostPin = "host-pin-80517";

// The service's log in the host's log folder.
std::string HostServiceLog();
// The simulated gateway's arguments: TLCP (empty when its peer was not
// built), and one SM2 test PKI for every gateway of the process, since the
// service keeps the anchors it read first.
std::vector<std::string> HostGatewayArgs();
SHostGateway HostGateway(const char* id, const std::string& host, int port);
SHostCredential HostPassword(const char* password);
SHostDestination HostDestination(const char* addr, int port);

}  // namespace servicehosttest

#endif
