// Base utilities of the service: descriptors and sockets, name resolution,
// character sets, text, hexadecimal and debug dumps.
#ifndef V4_UTIL_H
#define V4_UTIL_H

#include <cstddef>
#include <string>

// Descriptor and socket options. The flag helpers answer -1 on failure, the
// setsockopt helpers the positive errno value.
int v4_fd_non_block(int fd);
int v4_fd_block(int fd);
int v4_make_socket_closeonexec(int fd);
int v4_fd_keepalive(int fd);
int v4_fd_disable_nagle(int fd, bool on);
int v4_fd_set_sendbuf(int fd, int bytes);
int v4_fd_set_sendtimeout(int fd, int msec);
int v4_fd_set_recvtimeout(int fd, int msec);

// Sockets and errors.
bool v4_peer_closed(int n);
std::string strerror_linux(int err);
int qg_closesocket(int fd);
int qg_socketpair(int domain, int type, int protocol, int fds[2]);
int qg_ersatz_socketpair(int family, int type, int protocol, int fds[2]);

// Platform queries kept for code shared with other platforms.
bool IsOverWindows7System();
bool IsOSWindows10();
int v4_init_network();

// Writes host's IPv4 address as text into out; 1 resolved, 0 host copied instead.
int ParseDomainName(const char* host, char* out, int outlen);

bool v4_startwith(const std::string& s, const std::string& prefix);
bool v4_endwith(const std::string& s, const std::string& suffix);
int v4_strtoint(const std::string& s);
std::string v4_strcut(const char* text, const std::string& begin, const std::string& end, int& pos);
std::string v4_strtrimblank(std::string s);
std::string v4_strtrimblank(const char* s);

int qg_bin2hex(const unsigned char* in, int len, char* out, int* outlen);

void v4_debug_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void v4_buffer_dump(const char* title, const unsigned char* data, int len);
void v4_dumphex(const char* title, const unsigned char* data, int len);

namespace util {

std::string v4_makestring(const char* s);
std::string to_string(int v);
std::string to_string(long v);
std::string to_string(long long v);
std::string to_string(unsigned int v);
std::string to_string(unsigned long v);
std::string to_string(unsigned long long v);
std::string to_string(bool v);

std::string v4_strtoutf8(const char* s);
std::string v4_utf8tostr(const char* s);
std::string v4_utf8toprintstr(const char* s);
std::string v4_gbktoprintstr(const char* s);
bool v4_isutf8(const void* buf, long len);

std::string qg_bintohex(const void* data, size_t len);
int qg_hex2bin(const char* hex, size_t hexlen, char* out, size_t* outlen);
int qg_hex2bin2(int prefixed, const char* hex, size_t hexlen, char* out, size_t* outlen);

}  // namespace util

#endif
