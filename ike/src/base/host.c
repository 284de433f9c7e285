/*
 * Builds, copies, compares and prints socket addresses that may be IPv4 or IPv6. The constructors
 * from text fill a zeroed sockaddr_storage and hand it to host_new_from_sockaddr, which copies it
 * into a zeroed heap object that the caller releases with host_delete. The family field picks the
 * union member the accessors read, while socklen separately bounds the byte comparison in
 * host_is_equals, so the two have to agree. Printing and address-only comparison reach the raw
 * bytes through host_get_address.
 */
#include "base/host.h"

#include "pal/vkr_debug.h"
#include "pal/vkr_mem.h"
#include "pal/vkr_socket.h"
#include "trace/ike_debug.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#define HOST_SOCKLEN4 ((vkr_i32_t)sizeof(struct sockaddr_in))
#define HOST_SOCKLEN6 ((vkr_i32_t)sizeof(struct sockaddr_in6))
#define HOST_SUBNET_ADDR_MAX 64

host_t* host_new(void)
{
    return vkr_calloc(1, sizeof(host_t));
}

/* The struct holds no pointers, so one free releases the whole host. */
void host_delete(host_t* p_host)
{
    vkr_free(p_host);
}

/* Address and port stay zero from vkr_calloc, which makes this the wildcard of the given family. A
   family other than AF_INET or AF_INET6 is stored too, with length 0. */
host_t* host_new_any(vkr_i32_t family)
{
    host_t* p_host = host_new();
    if (p_host == NULL) {
        return NULL;
    }
    p_host->addr.address.sa_family = (sa_family_t)family;
    p_host->socklen = family == AF_INET ? HOST_SOCKLEN4 : family == AF_INET6 ? HOST_SOCKLEN6 : 0;
    return p_host;
}

/* The bytes are copied, so the caller's sockaddr may go away afterwards. It must be backed by a
   full sockaddr_in6 for AF_INET6 and by a full sockaddr_in for any other family, because that many
   bytes are read. */
host_t* host_new_from_sockaddr(const struct sockaddr* p_sockaddr)
{
    host_t* p_host;
    if (p_sockaddr == NULL) {
        return NULL;
    }
    p_host = host_new();
    if (p_host == NULL) {
        IKE_TRACE(MODULE_OTR, LEVEL_ERROR, "new host_t failed.");
        return NULL;
    }
    if (p_sockaddr->sa_family == AF_INET6) {
        memcpy(&p_host->addr.address6, p_sockaddr, sizeof(struct sockaddr_in6));
        p_host->socklen = HOST_SOCKLEN6;
    } else {
        memcpy(&p_host->addr.address4, p_sockaddr, sizeof(struct sockaddr_in));
        p_host->socklen = HOST_SOCKLEN4;
    }
    return p_host;
}

/* Text that does not parse gives no host: a failed IPv4 parse must never turn
 * into the broadcast address, and text with a ':' is IPv6 even when it holds a
 * dotted tail (::ffff:10.0.0.1). The classic dotted forms keep their meaning. */
host_t* host_new_from_string_and_port(const vkr_i8_t* p_string, vkr_u16_t port)
{
    struct sockaddr_storage ss;
    /* The wildcard names below set only family and port and rely on this zero fill for the
       address. It also clears padding, which host_is_equals compares. */
    memset(&ss, 0, sizeof(ss));
    if (p_string == NULL) {
        return NULL;
    }
    if (strcmp(p_string, "%any") == 0 || strcmp(p_string, "%any4") == 0) {
        struct sockaddr_in* sin = (struct sockaddr_in*)&ss;
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    } else if (strcmp(p_string, "%any6") == 0) {
        struct sockaddr_in6* sin6 = (struct sockaddr_in6*)&ss;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
    } else if (strchr(p_string, ':') != NULL) {
        struct sockaddr_in6* sin6 = (struct sockaddr_in6*)&ss;
        if (vkr_pton(AF_INET6, p_string, &sin6->sin6_addr) != 1) {
            return NULL;
        }
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
    } else if (strchr(p_string, '.') != NULL) {
        struct sockaddr_in* sin = (struct sockaddr_in*)&ss;
        /* inet_aton takes shortened forms as well: "10.1" becomes 10.0.0.1. */
        if (inet_aton(p_string, &sin->sin_addr) == 0) {
            return NULL;
        }
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
    } else {
        return NULL;
    }
    return host_new_from_sockaddr((struct sockaddr*)&ss);
}

host_t* host_new_from_subnet(const vkr_i8_t* p_string)
{
    char address[HOST_SUBNET_ADDR_MAX];
    const char* slash;
    size_t len;
    if (p_string == NULL || (slash = strchr(p_string, '/')) == NULL) {
        return NULL;
    }
    len = (size_t)(slash - p_string);
    /* One byte is kept for the terminator, so at most 63 characters may precede the slash. */
    if (len >= sizeof(address)) {
        return NULL;
    }
    memcpy(address, p_string, len);
    address[len] = '\0';
    return host_new_from_string_and_port(address, 0);
}

host_t* host_clone(const host_t* p_this)
{
    host_t* p_host;
    if (p_this == NULL) {
        VKR_ASSERT_NOT_NULL(p_this, __func__);
        return NULL;
    }
    p_host = host_new();
    if (p_host != NULL) {
        /* A flat copy is a full clone, since all state, port and socklen included, lies inside the
           struct. */
        memcpy(p_host, p_this, sizeof(*p_host));
    }
    return p_host;
}

struct sockaddr* host_get_sockaddr(host_t* p_host)
{
    return p_host != NULL ? &p_host->addr.address : NULL;
}

/* A missing host reports AF_INET, so the result alone does not prove that a host exists. */
vkr_i32_t host_get_family(const host_t* p_host)
{
    return p_host != NULL ? p_host->addr.address.sa_family : AF_INET;
}

/* Changes the family only. To turn a host into the other family, call host_set_socklen as well, or
   its stored length still describes the old one. */
vkr_i32_t host_set_family(host_t* p_host, vkr_i32_t family)
{
    if (p_host == NULL || (family != AF_INET && family != AF_INET6)) {
        return -1;
    }
    p_host->addr.address.sa_family = (sa_family_t)family;
    return 0;
}

vkr_i32_t host_get_socklen(const host_t* p_host)
{
    return p_host != NULL ? p_host->socklen : 0;
}

vkr_i32_t host_set_socklen(host_t* p_host, vkr_i32_t family)
{
    if (p_host == NULL || (family != AF_INET && family != AF_INET6)) {
        return -1;
    }
    p_host->socklen = family == AF_INET ? HOST_SOCKLEN4 : HOST_SOCKLEN6;
    return 0;
}

/* The port is returned in host byte order; 0 stands for no port, an unknown family or a missing
   host. */
vkr_u16_t host_get_port(const host_t* p_host)
{
    if (p_host == NULL) {
        return 0;
    }
    if (p_host->addr.address.sa_family == AF_INET) {
        return ntohs(p_host->addr.address4.sin_port);
    }
    if (p_host->addr.address.sa_family == AF_INET6) {
        return ntohs(p_host->addr.address6.sin6_port);
    }
    return 0;
}

/* For a family other than the two IP ones nothing is stored, yet the result is still 0. */
vkr_i32_t host_set_port(host_t* p_host, vkr_u16_t port)
{
    if (p_host == NULL) {
        return -1;
    }
    if (p_host->addr.address.sa_family == AF_INET) {
        p_host->addr.address4.sin_port = htons(port);
    } else if (p_host->addr.address.sa_family == AF_INET6) {
        p_host->addr.address6.sin6_port = htons(port);
    }
    return 0;
}

/* The result points into the host itself: it must not be freed and is valid only as long as the
   host lives. Its length is 4 or 16, or 0 when there is no IP address. */
vchar_t host_get_address(const host_t* p_host)
{
    vchar_t v = vchar_empty;
    if (p_host == NULL) {
        return v;
    }
    if (p_host->addr.address.sa_family == AF_INET) {
        v.p_data = (void*)&p_host->addr.address4.sin_addr;
        v.len = 4;
    } else if (p_host->addr.address.sa_family == AF_INET6) {
        v.p_data = (void*)&p_host->addr.address6.sin6_addr;
        v.len = 16;
    }
    return v;
}

/* Sets family, address and socklen together, so they stay in step. p_address must hold 4 or 16 raw
   bytes in network order, according to the family. */
vkr_i32_t host_set_address(host_t* p_host, const vkr_void_t* p_address, vkr_u16_t family)
{
    if (p_host == NULL || p_address == NULL) {
        return -1;
    }
    if (family == AF_INET) {
        p_host->addr.address4.sin_family = AF_INET;
        memcpy(&p_host->addr.address4.sin_addr, p_address, 4);
        p_host->socklen = HOST_SOCKLEN4;
    } else if (family == AF_INET6) {
        p_host->addr.address6.sin6_family = AF_INET6;
        memcpy(&p_host->addr.address6.sin6_addr, p_address, 16);
        p_host->socklen = HOST_SOCKLEN6;
    } else {
        return -1;
    }
    return 0;
}

vkr_u32_t host_get_addrlen_by_sockaddr(const struct sockaddr* p_sockaddr)
{
    if (p_sockaddr == NULL) {
        return 0;
    }
    return p_sockaddr->sa_family == AF_INET ? 4 : p_sockaddr->sa_family == AF_INET6 ? 16 : 0;
}

static vkr_bool_t host_raw_is_zero(const host_t* p_host)
{
    static const vkr_u8_t zeros[16];
    vchar_t raw = host_get_address(p_host);
    /* The length test keeps a host without an IP family from passing as the wildcard. */
    return raw.len > 0 && memcmp(raw.p_data, zeros, raw.len) == 0;
}

vkr_bool_t host_is_anyaddr(const host_t* p_host)
{
    if (p_host == NULL) {
        VKR_ASSERT_NOT_NULL(p_host, __func__);
        return VKR_FALSE;
    }
    return host_raw_is_zero(p_host);
}

vkr_bool_t host_is_ip_equals(const host_t* p_this, const host_t* p_that)
{
    if (!VKR_CHECK_PAIR(p_this, p_that, __func__)) {
        return VKR_FALSE;
    }
    if (p_this->addr.address.sa_family != p_that->addr.address.sa_family) {
        return host_raw_is_zero(p_this) && host_raw_is_zero(p_that);
    }
    return host_get_address(p_this).len > 0 && vchar_cmp(host_get_address(p_this), host_get_address(p_that)) == 0;
}

/* Compares the socket address byte for byte, so the port counts, and for IPv6 the flow information
   and scope id as well. */
vkr_bool_t host_is_equals(const host_t* p_this, const host_t* p_that)
{
    if (!VKR_CHECK_PAIR(p_this, p_that, __func__)) {
        return VKR_FALSE;
    }
    /* Equal lengths within the union are required before memcmp, which keeps the read inside both
       hosts. Two hosts of length 0 compare equal. */
    if (p_this->socklen != p_that->socklen || p_this->socklen < 0 ||
        p_this->socklen > (vkr_i32_t)sizeof(p_this->addr)) {
        return VKR_FALSE;
    }
    return memcmp(&p_this->addr, &p_that->addr, (size_t)p_this->socklen) == 0;
}

vkr_i8_t* host_ip_string(const host_t* p_host, vkr_i8_t* p_buf, vkr_u32_t size)
{
    vchar_t raw = host_get_address(p_host);
    if (p_host == NULL || p_buf == NULL || raw.len == 0) {
        return NULL;
    }
    if (vkr_ntop(p_host->addr.address.sa_family, raw.p_data, p_buf, size) == NULL) {
        return NULL;
    }
    return p_buf;
}

vkr_i8_t* host_string(const host_t* p_host, vkr_i8_t* p_buf, vkr_u32_t size)
{
    char ip[INET6_ADDRSTRLEN];
    vkr_u16_t port;
    if (p_buf == NULL || size == 0 || host_ip_string(p_host, ip, sizeof(ip)) == NULL) {
        return NULL;
    }
    port = host_get_port(p_host);
    if (port == 0) {
        snprintf(p_buf, size, "%s[any]", ip);
    } else {
        snprintf(p_buf, size, "%s[%d]", ip, port);
    }
    return p_buf;
}

vkr_i8_t* host_pair_string(const host_t* p_host_left, const host_t* p_host_right, vkr_i8_t* p_buf, vkr_u32_t size)
{
    /* The longest side fits: 45 address characters, 7 for "[65535]" and the terminator make 53 of
       the 62 bytes. */
    char left[HOST_STRING_SIZE] = "";
    char right[HOST_STRING_SIZE] = "";
    if (p_buf == NULL || size == 0 || host_string(p_host_left, left, sizeof(left)) == NULL ||
        host_string(p_host_right, right, sizeof(right)) == NULL) {
        return NULL;
    }
    snprintf(p_buf, size, "%s-%s", left, right);
    return p_buf;
}
