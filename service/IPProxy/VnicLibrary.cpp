/*
 * Keeps the device library's functions in one constant table behind an atomic pointer, so storing
 * another table redirects the calls of everyone who fetches the table afterwards.
 */
#include "VnicLibrary.h"

#include <atomic>

namespace {

// The entries are positional and must follow the member order of VnicLibrary.
const VnicLibrary kReal = {lib_vnic_Init,          lib_vnic_set_option, lib_vnic_open,           lib_vnic_read,
                           lib_vnic_write,         lib_vnic_fd,         lib_vnic_add_route_list, lib_vnic_do_route,
                           lib_vnic_delete_routes, lib_vnic_close,      lib_vnic_final,          lib_vnic_held,
                           lib_vnic_takes_gso,     lib_vnic_write_gso};

std::atomic<const VnicLibrary*> g_lib{&kReal};

}  // namespace

const VnicLibrary& VnicLib() { return *g_lib.load(); }

const VnicLibrary& VnicRealLib() { return kReal; }

void VnicUseLib(const VnicLibrary* lib) { g_lib.store(lib != nullptr ? lib : &kReal); }
