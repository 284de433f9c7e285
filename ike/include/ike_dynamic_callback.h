/* The host's callback table and its records: the service fills the table,
 * the IKE library calls it. Every record lives on the library's stack for
 * the call only; the host copies what it keeps. Texts are NUL-terminated
 * and cut to fit. Shared by the library and the service: plain C. */
#ifndef IKE_DYNAMIC_CALLBACK_H
#define IKE_DYNAMIC_CALLBACK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Largest IPv6 text with its port suffix, plus NUL. */
#define DYNAMIC_ADDR_TEXT_SIZE 46
#define DYNAMIC_DNS_TEXT_SIZE 33
#define DYNAMIC_PRIVATE_ADDR_SIZE 48

/* An SA: addresses as "10.0.0.1[4500]" or "10.0.0.1[any]". */
typedef struct dynamic_ipsec_sa_id_st {
    char src[DYNAMIC_ADDR_TEXT_SIZE];
    char dst[DYNAMIC_ADDR_TEXT_SIZE];
    unsigned char direction; /* 0 inbound, 1 outbound */
    unsigned short sport;
    unsigned short dport;
    unsigned int spi; /* network byte order, as in the ESP or AH header */
    unsigned char proto; /* 2 AH, 3 ESP */
} dynamic_ipsec_sa_id_st, dynamic_ipsec_sa_id_t;

typedef struct dynamic_ipsec_add_sa_st {
    unsigned int reqid;
    unsigned char mode; /* 1 tunnel, 2 transport, 3 tunnel behind NAT, 4 transport behind NAT */
    unsigned short enc_alg; /* the library's internal cipher id; 0 for AH */
    unsigned char* p_enc_key;
    unsigned int enc_key_len;
    unsigned short int_alg; /* the library's internal integrity id */
    unsigned char* p_int_key;
    unsigned int int_key_len;
    unsigned int lifetime; /* seconds */
    unsigned int lifemegabytes; /* the SA's traffic lifetime, narrowed */
    unsigned char encap; /* 1 with a NAT original address */
} dynamic_ipsec_add_sa_st, dynamic_ipsec_add_sa_t;

/* A policy: selectors as "any", "dynamic" or "192.168.1.0/24", then "[port]" or "[any]". */
typedef struct dynamic_ipsec_policy_id_st {
    unsigned int policy_id;
    unsigned char direction; /* 1 inbound, 2 outbound, 3 forward */
    char src_ts[DYNAMIC_ADDR_TEXT_SIZE];
    char dst_ts[DYNAMIC_ADDR_TEXT_SIZE];
} dynamic_ipsec_policy_id_st, dynamic_ipsec_policy_id_t;

typedef struct dynamic_ipsec_add_policy_st {
    unsigned char policy; /* 0 drop, 1 none, 2 IPsec, 3 entrust, 4 bypass */
    unsigned char mode; /* 0 none, 1 transport, 2 tunnel: not the SA's numbering */
    unsigned char proto; /* 2 AH, 3 ESP, 6 AH and ESP */
    unsigned int priority;
    unsigned int reqid; /* the ESP request id */
    char src[DYNAMIC_ADDR_TEXT_SIZE];
    char dst[DYNAMIC_ADDR_TEXT_SIZE];
    unsigned short sport;
    unsigned short dport;
} dynamic_ipsec_add_policy_st, dynamic_ipsec_add_policy_t;

/* A virtual address with its DNS server, from mode configuration. */
typedef struct dynamic_ipsec_vip_st {
    char vip[DYNAMIC_ADDR_TEXT_SIZE];
    unsigned char prefix;
    char iface[DYNAMIC_ADDR_TEXT_SIZE];
    char local_addr[DYNAMIC_ADDR_TEXT_SIZE];
    char remote_addr[DYNAMIC_ADDR_TEXT_SIZE];
    char dns[DYNAMIC_DNS_TEXT_SIZE];
} dynamic_ipsec_vip_st, dynamic_ipsec_vip_t;

typedef struct ike_module_private_proto_info_st {
    char src_ip_addr[DYNAMIC_PRIVATE_ADDR_SIZE];
    char dest_ip_addr[DYNAMIC_PRIVATE_ADDR_SIZE];
    unsigned short src_port;
    unsigned short dest_port;
    unsigned short msg_type;
} ike_module_private_proto_info_st, ike_module_private_proto_info_t;

/* Any slot may be null; the library then reports -1 and calls nothing. */
typedef struct dynamic_kernel_callback_st {
    int (*dynamic_ipsec_init)(void);
    int (*dynamic_ipsec_final)(void);
    int (*dynamic_ipsec_add_sa)(dynamic_ipsec_sa_id_st* p_id, dynamic_ipsec_add_sa_st* p_sa);
    int (*dynamic_ipsec_delete_sa)(dynamic_ipsec_sa_id_st* p_id);
    int (*dynamic_ipsec_add_sp)(dynamic_ipsec_policy_id_st* p_id, dynamic_ipsec_add_policy_st* p_policy);
    int (*dynamic_ipsec_delete_sp)(dynamic_ipsec_policy_id_st* p_id);
    int (*dynamic_ipsec_flush_sps)(void);
    int (*dynamic_ipsec_bypass_socket)(int fd, int family);
    int (*dynamic_ipsec_enable_udp_decap)(int fd, int family, unsigned short port);
    int (*dynamic_ipsec_write_esp_in_udp_packet)(unsigned char* p_packet, int len);
    int (*dynamic_net_add_vip)(char* vip, int prefix, char* iface);
    int (*dynamic_net_del_vip)(char* vip, int prefix, char* iface);
    int (*dynamic_net_add_route)(char* dst, int prefix, char* gateway, char* src, char* iface);
    int (*dynamic_net_del_route)(char* dst, int prefix, char* gateway, char* src, char* iface);
    int (*dynamic_net_add_vip_dns)(dynamic_ipsec_vip_st* p_vip);
    int (*dynamic_net_del_vip_dns)(dynamic_ipsec_vip_st* p_vip);
    int (*dynamic_conf_get_terminal_code)(char* code, int* len);
    int (*dynamic_private_proto_response)(ike_module_private_proto_info_st* p_info);
    /* The time (seconds since the epoch) a packet last passed under the
     * policy's SAs, 0 for none yet; a null slot reports nothing, so that
     * dead-peer detection counts only IKE messages as signs of life. */
    int (*dynamic_ipsec_query_sp)(dynamic_ipsec_policy_id_st* p_id, unsigned int* p_use_time);
} dynamic_kernel_callback_st, dynamic_kernel_callback_t;

#ifdef __cplusplus
}
#endif

#endif
