/* The library's exported entry points: start-up and shut-down, the host's
 * log callback and key source, the engine loader, the HA hooks and the
 * gateway probe. Plain C, shared by the library and its hosts. */
#ifndef IKE_MODULE_H
#define IKE_MODULE_H

#include "ike_dynamic_callback.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tunnel_status_en {
    TUNNEL_NOT_EXIST = 0,
    TUNNEL_PH1_NEGOTIATING = 1,
    TUNNEL_PH2_NEGOTIATING = 2,
    TUNNEL_COMPLETED = 3
} tunnel_status_e;

typedef enum computer_state_en {
    VRRP_STATUS_INACTIVE = 0,
    VRRP_STATUS_MASTER = 1,
    VRRP_STATUS_BACKUP = 2
} computer_state_e;

typedef void (*ike_module_log_callback)(int priority, int code, char* text);
typedef void* (*ike_module_load_key)(void* p_engine, int key_type, void* p_arg);

extern computer_state_e g_computer_state;

int ike_module_set_log_callback(ike_module_log_callback p_log_callback);
int ike_module_set_openssl_engine_ex(void* p_engine, ike_module_load_key p_load_public_key,
                                     ike_module_load_key p_load_private_key, void* p_arg);
void ike_module_enable_cert_verify(int flag);
int ike_module_debug(int enable, int level, char* p_path);
int ike_module_init(char* p_conf_path, dynamic_kernel_callback_t* p_kernel_cb);
int ike_module_final(void);
int ike_module_common_init(char* p_conf_path, dynamic_kernel_callback_t* p_kernel_cb, int handle_signal);
int ike_module_common_final(void);
int ike_vkr_init(void);
int ike_vkr_final(void);
char* ike_module_common_version(void);
/* The IPv4 port-4500 socket the host sends ESP-in-UDP from; -1 while the
 * transport is not open. */
int ike_module_get_nat_socket(void);
/* Phase-1 connections in the table; 0 while not initialised. */
int ike_module_get_total_count(void);
int parse_ike_cfg(void);
/* By child configuration name; -1 before start-up or for an unknown name. */
int ike_module_start_negotiation(char* p_name);
int ike_module_stop_negotiation(char* p_name);
/* Starts the first `num` child configurations of the file (every one for a
 * negative `num`), each through an acquire job for its outbound policy; the
 * children counted `limit`, 2 * `limit`, ... start after `delay`, 2 * `delay`,
 * ... seconds, all others at once. 0, or -1 before start-up or when one
 * cannot be started. */
int ike_module_start_config(int num, int limit, int delay);
/* One child configuration of that peer configuration, after `timeout`
 * seconds; 0 or -1. */
struct peer_cfg_st;
struct child_cfg_st;
int ike_module_start_one_config(struct peer_cfg_st* p_peer_cfg, struct child_cfg_st* p_child_cfg, int timeout);
/* A tunnel_status_e value; -1 before start-up. */
int ike_module_get_tunnel_status(char* p_name);
/* Writes the statistics of both phases to the debug trace from a worker;
 * always 0. */
int ike_module_get_success_count(void);

int ike_module_engine_init(char* p_engine_path, char* p_engine_id);
int ike_module_engine_final(void);
void* tvn_engine_load(const char* pszSOPath, const char* pszEID);
void* ike_module_common_openssl_engine_new(char* p_engine_path, char* p_engine_id);
void ike_module_common_openssl_engine_delete(void* p_engine);
void openssl_locking_function(int mode, int type, const char* file, int line);
void openssl_threadid_function(void* p_id);
unsigned long threadid_function(void);

computer_state_e get_computer_state(void);
void set_computer_state(computer_state_e computer_state);
int process_computer_state(void);
void ha_process(unsigned char msg_type, void* p_data);

/* Sends one first main-mode message from `local` to `remote`:`port` and
 * waits up to 3 seconds for any ISAKMP datagram carrying its cookie: 0 when
 * one came, -1 otherwise. Needs no start-up. */
int ike_module_detect_server(const char* p_local, const char* p_remote, int port);

#ifdef __cplusplus
}
#endif

#endif
