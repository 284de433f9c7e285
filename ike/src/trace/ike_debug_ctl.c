/* Set-up of tracing and the control socket on 127.0.0.1:10500. */
#include "trace/ike_debug_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

/* Datagrams handled per readiness call; the persistent event brings the rest. */
#define IKE_DEBUG_CMDS_PER_CALL 64
#define IKE_DEBUG_SEPARATOR "-------------------------------------------------"

/* Succeeds even if the control socket can't be opened; mgr_fd then stays negative and a later call
   tries again. */
vkr_i32_t ike_debug_init(void)
{
    vkr_i32_t i;
    for (i = MODULE_MIN; i < MODULE_MAX; i++) {
        IKE_DEBUG_SET(debug_module[i], VKR_TRUE);
    }
    /* Guards against opening a second socket when called twice. */
    if (s_debug_mgr.mgr_fd < 0) {
        s_debug_mgr.mgr_fd = ike_debug_open_mgr_socket();
    }
    return 0;
}

void ike_debug_final(void)
{
    IKE_DEBUG_SET(on, VKR_TRUE);
    ike_debug_unregister(DEST_FILE);
    ike_debug_unregister(DEST_NET);
    ike_debug_close_mgr_socket();
}

vkr_socket_t ike_debug_open_mgr_socket(void)
{
    struct sockaddr_in addr;
    int on = 1;
    /* Close-on-exec keeps programs started by this process from inheriting the control socket. */
    vkr_socket_t fd = vkr_socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(IKE_DEBUG_MGR_PORT);
    /* Binding to loopback limits the port to senders on this host. */
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Any failed step closes the descriptor, so the caller gets a bound, non-blocking socket or
       -1. */
    if (vkr_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 || vkr_setnonblocking(fd) != 0 ||
        vkr_bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        vkr_closesocket(fd);
        return -1;
    }
    return fd;
}

void ike_debug_close_mgr_socket(void)
{
    if (s_debug_mgr.mgr_fd >= 0) {
        vkr_closesocket(s_debug_mgr.mgr_fd);
    }
    /* Resetting to -1 makes a second close harmless and lets ike_debug_init open the socket again. */
    s_debug_mgr.mgr_fd = -1;
}

vkr_socket_t ike_debug_get_mgr_socket(void)
{
    return s_debug_mgr.mgr_fd;
}

/* One row of /proc/net/udp or udp6 matches when its local port is the sender's
 * and its local address is the sender's, a wildcard or the v4-mapped form. */
static vkr_bool_t ike_debug_row_matches(const char* local, vkr_u16_t port, vkr_u32_t src)
{
    unsigned int words[4] = {0, 0, 0, 0};
    unsigned int row_port = 0;
    /* Eight address digits, a colon and four port digits make 13 characters. Port 10500 appears as
       2904. The kernel prints the address word as it lies in memory, so it compares with src
       without byte swapping, while the port is in host order. */
    if (strlen(local) == 13 && sscanf(local, "%8x:%4x", &words[0], &row_port) == 2) {
        return row_port == port && (words[0] == src || words[0] == 0);
    }
    /* The IPv6 form has 32 address digits, a colon and four port digits, 37 characters in all. */
    if (strlen(local) == 37 && sscanf(local, "%8x%8x%8x%8x:%4x", &words[0], &words[1], &words[2], &words[3],
                                      &row_port) == 5) {
        vkr_bool_t any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
        /* A v4-mapped address is ::ffff:a.b.c.d: two zero words, the ffff marker in network order,
           then the IPv4 address. */
        vkr_bool_t mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == src;
        return row_port == port && (any || mapped);
    }
    return VKR_FALSE;
}

/* The control port acts for root only: the sending socket's owner is looked up
 * in the kernel's UDP socket tables. Unknown senders count as not root. */
static vkr_bool_t ike_debug_sender_is_root(const struct sockaddr_in* from)
{
    static const char* const tables[] = {"/proc/net/udp", "/proc/net/udp6"};
    vkr_u16_t port = ntohs(from->sin_port);
    vkr_bool_t found = VKR_FALSE;
    size_t t;
    /* Both tables count, because a dual-stack IPv6 socket can send IPv4 datagrams and is listed
       only in udp6. */
    for (t = 0; t < sizeof(tables) / sizeof(tables[0]); t++) {
        char row[512];
        FILE* file = fopen(tables[t], "re");
        /* A table may be absent, for example without IPv6. If neither opens, found stays false and
           the command is refused. */
        if (file == NULL) {
            continue;
        }
        while (fgets(row, sizeof(row), file) != NULL) {
            char local[64];
            unsigned long uid;
            /* Takes the second field, the local address, and the eighth, the owner's uid. The
               heading row has no number in eighth place, so it yields one value and is skipped. */
            if (sscanf(row, " %*s %63s %*s %*s %*s %*s %*s %lu", local, &uid) != 2) {
                continue;
            }
            if (ike_debug_row_matches(local, port, from->sin_addr.s_addr)) {
                /* Several sockets can match one port, so a single owner other than root refuses
                   the command even if a root-owned row was seen before. */
                if (uid != 0) {
                    fclose(file);
                    return VKR_FALSE;
                }
                found = VKR_TRUE;
            }
        }
        fclose(file);
    }
    /* The row exists only while the sender's socket is open, so a sender that closes it at once
       may go unrecognised. */
    return found;
}

static void ike_debug_cmd_register(const ike_debug_cmd_param_u* p_param)
{
    vkr_i32_t type = p_param->reg.type;
    ike_debug_dest_param_t* param = NULL;
    /* File and network destinations need a path inside their own folder; other types go to
       ike_debug_register with a null parameter. */
    if (type == DEST_FILE || type == DEST_NET) {
        const char* dir = type == DEST_FILE ? IKE_DEBUG_LOG_DIR : IKE_DEBUG_NET_DIR;
        if (!ike_debug_path_inside(p_param->reg.path, dir)) {
            IKE_TRACE(MODULE_DBG, LEVEL_ERROR, "debug manager refused %s destination outside %s: %s",
                      debug_dest_string(type), dir, p_param->reg.path);
            return;
        }
        param = ike_debug_dest_param_new(type, p_param->reg.path);
        if (param == NULL) {
            return;
        }
    }
    /* A refused parameter is still owned here and must be released; after success it is left to
       the registry. */
    if (ike_debug_register(type, param) != 0) {
        ike_debug_dest_param_delete(param);
    }
}

/* The command number picks the union member to read. Unknown numbers, and IKE_DEBUG_CMD_NONE, do
   nothing. */
static void ike_debug_cmd_run(vkr_u8_t cmd, const ike_debug_cmd_param_u* p_param)
{
    switch (cmd) {
    case IKE_DEBUG_CMD_REG:
        ike_debug_cmd_register(p_param);
        break;
    case IKE_DEBUG_CMD_UNREG:
        ike_debug_unregister(p_param->type);
        break;
    case IKE_DEBUG_CMD_ENABLE_DEBUG:
        ike_debug_enable_debug(p_param->flag != 0);
        break;
    case IKE_DEBUG_CMD_DEBUG_LEVEL:
        ike_debug_set_debug_level(p_param->level);
        break;
    case IKE_DEBUG_CMD_TRACE_LEVEL:
        ike_debug_set_trace_level(p_param->level);
        break;
    case IKE_DEBUG_CMD_ENABLE_DUMP:
        ike_debug_enable_dump(p_param->flag != 0);
        break;
    case IKE_DEBUG_CMD_ENABLE_MODULE:
        ike_debug_enable_module(p_param->module.id, p_param->module.enable != 0);
        break;
    case IKE_DEBUG_CMD_DEBUG_ALIGN:
        ike_debug_set_debug_align(p_param->align);
        break;
    default:
        break;
    }
}

void ike_debug_recv_event_handler(vkr_i32_t fd, vkr_i16_t what, void* arg)
{
    vkr_i32_t round;
    (void)what;
    (void)arg;
    for (round = 0; round < IKE_DEBUG_CMDS_PER_CALL; round++) {
        /* one byte more than a datagram may carry keeps the path terminated */
        vkr_u8_t buf[IKE_DEBUG_CMD_MAX + sizeof(ike_debug_cmd_param_u) + 1];
        struct sockaddr_in from;
        vkr_socklen_t fromlen = sizeof(from);
        vkr_i32_t n;
        /* Clearing each round makes missing parameter bytes read as zero instead of leftovers from
           the previous datagram: the two bytes 7, 3 switch module 3 off, because the enable byte
           is 0. */
        memset(buf, 0, sizeof(buf));
        memset(&from, 0, sizeof(from));
        n = vkr_recvfrom(fd, buf, IKE_DEBUG_CMD_MAX, MSG_DONTWAIT, (struct sockaddr*)&from, &fromlen);
        /* A command needs its number and at least one parameter byte. An empty queue gives -1 and
           ends the loop here too, as does a datagram that is too short. */
        if (n < 2) {
            break;
        }
        IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, IKE_DEBUG_SEPARATOR);
        IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "debug manager recv command: %d", buf[0]);
        /* The sender must be checked before the command runs; a refused one is only traced, and
           the loop goes on to the next datagram. */
        if (from.sin_family != AF_INET || !ike_debug_sender_is_root(&from)) {
            IKE_TRACE(MODULE_DBG, LEVEL_ERROR, "debug manager dropped command %d from unprivileged port %u", buf[0],
                      (unsigned)ntohs(from.sin_port));
        } else {
            /* Index 1 + 257 - 1 = 257 is the last byte of reg.path, so a path that fills the whole
               field is cut to 255 characters and ends inside it. */
            buf[1 + sizeof(ike_debug_cmd_param_u) - 1] = '\0';
            /* Parameters start right after the command byte. */
            ike_debug_cmd_run(buf[0], (const ike_debug_cmd_param_u*)(buf + 1));
        }
        IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, IKE_DEBUG_SEPARATOR);
    }
}
