/*
 * Passes the driver's calls on to the IKE library through a table of function pointers. The table
 * in use starts as a copy of the constant library table, and the wrappers look it up at each call,
 * so an exchanged entry takes effect from the next call on. Only the NAT-T socket query takes a
 * lock here.
 */
#include "IkeModuleCalls.h"

#include <TvnLog.h>
#include <qg_lock.h>

#include "LockGuard.h"

namespace {

int LibraryEngine(void* engine, ike_module_load_key pub, ike_module_load_key priv, void* arg)
{
    return ike_module_set_openssl_engine_ex(engine, pub, priv, arg);
}

// Filled by position, so the order must follow the fields of IkeModuleApi; swapping start and stop
// would still compile, as their signatures agree.
const IkeModuleApi kLibrary = {
    ike_module_init, ike_module_final, ike_module_start_negotiation, ike_module_stop_negotiation,
    ike_module_get_tunnel_status, ike_module_debug, LibraryEngine, ike_module_set_log_callback,
    ike_module_get_nat_socket, ike_module_enable_cert_verify, ike_module_detect_server, parse_ike_cfg,
};

// Serialises the calls that read the library's NAT-T socket.
CMyMutex& IkeMutex()
{
    // Never deleted, so the mutex outlives the static objects destroyed at exit.
    static CMyMutex* m = new CMyMutex();
    return *m;
}

}  // namespace

IkeModuleApi& IkeModule()
{
    // A separate writable copy: changing it leaves kLibrary intact for restoring.
    static IkeModuleApi api = kLibrary;
    return api;
}

const IkeModuleApi& IkeModuleLibrary() { return kLibrary; }

int _ike_module_init(char* cfg_path, dynamic_kernel_callback_st* cb)
{
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::_ike_module_init called!");
    return IkeModule().init(cfg_path, cb);
}

int _ike_module_final()
{
    TvnWriteLog(V4LOG_INFO, "IKEModule ike::ike_module_final called!");
    return IkeModule().final();
}

int _ike_module_start_negotiation(char* name) { return IkeModule().start_negotiation(name); }

int _ike_module_stop_negotiation(char* name) { return IkeModule().stop_negotiation(name); }

int _ike_module_get_tunnel_status(char* name) { return IkeModule().get_tunnel_status(name); }

int _ike_module_debug(int enable, int level, char* file) { return IkeModule().debug(enable, level, file); }

int _ike_module_set_openssl_engine_ex(void* engine, ike_module_load_key pub, ike_module_load_key priv, void* arg)
{
    return IkeModule().set_openssl_engine_ex(engine, pub, priv, arg);
}

int _ike_module_set_log_callback(ike_module_log_callback cb) { return IkeModule().set_log_callback(cb); }

int _ike_module_get_nat_socket()
{
    V4Lock_Guard g(IkeMutex());
    return IkeModule().get_nat_socket();
}

int _ike_module_enable_cert_verify(int flag)
{
    IkeModule().enable_cert_verify(flag);
    // The table's entry returns nothing, so 0 only says that the call was made.
    return 0;
}
