// The IKE library's module functions as the driver calls them: every call
// goes through one table, which starts out pointing at the library and
// which the tests point at a scripted library.
#ifndef IPSECMODULE_IKEMODULECALLS_H
#define IPSECMODULE_IKEMODULECALLS_H

#include "ike_module.h"

struct IkeModuleApi {
    int (*init)(char* cfgPath, dynamic_kernel_callback_t* cb);
    int (*final)();
    int (*start_negotiation)(char* name);
    int (*stop_negotiation)(char* name);
    int (*get_tunnel_status)(char* name);
    int (*debug)(int enable, int level, char* file);
    int (*set_openssl_engine_ex)(void* engine, ike_module_load_key pub, ike_module_load_key priv, void* arg);
    int (*set_log_callback)(ike_module_log_callback cb);
    int (*get_nat_socket)();
    void (*enable_cert_verify)(int flag);
    int (*detect_server)(const char* local, const char* remote, int port);
    int (*parse_cfg)();
};

// Where the driver takes the key's certificates from (0 encryption, 1
// signing): the engine, or a test's reader.
typedef int (*IkeCertReader)(int type, char* buf, int* len);
IkeCertReader& IkeCertSource();

// The table in use.
IkeModuleApi& IkeModule();
// The library's own functions.
const IkeModuleApi& IkeModuleLibrary();

int _ike_module_init(char* cfg_path, dynamic_kernel_callback_st* cb);
int _ike_module_final();
int _ike_module_start_negotiation(char* name);
int _ike_module_stop_negotiation(char* name);
int _ike_module_get_tunnel_status(char* name);
int _ike_module_debug(int enable, int level, char* file);
int _ike_module_set_openssl_engine_ex(void* engine, ike_module_load_key pub, ike_module_load_key priv, void* arg);
int _ike_module_set_log_callback(ike_module_log_callback cb);
int _ike_module_get_nat_socket();
int _ike_module_enable_cert_verify(int flag);

#endif
