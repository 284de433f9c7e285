/* The three trace destinations and their registration. */
#include "trace/ike_debug_internal.h"

#include "pal/vkr_mem.h"
#include "pal/vkr_string.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Both defaults are joined from string literals at compile time, so the folder macros must
   themselves be literals. */
#define IKE_DEBUG_DEFAULT_FILE IKE_DEBUG_LOG_DIR "/ike.log"
#define IKE_DEBUG_DEFAULT_SOCK IKE_DEBUG_NET_DIR "/ike_debug.sock"

/* One mutex for each destination, set up statically so that tracing works before any init call has
   run. Each guards its record's enable flag and p_param, and is held across p_init, p_final and
   p_write. */
static vkr_mutex_t s_console_mutex = {PTHREAD_MUTEX_INITIALIZER};
static vkr_mutex_t s_file_mutex = {PTHREAD_MUTEX_INITIALIZER};
static vkr_mutex_t s_network_mutex = {PTHREAD_MUTEX_INITIALIZER};

static vkr_i32_t ike_debug_console_init(ike_debug_dest_param_t* p_param);
static void ike_debug_console_final(ike_debug_dest_param_t* p_param);
static void ike_debug_console_write(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param);
static vkr_i32_t ike_debug_file_init(ike_debug_dest_param_t* p_param);
static void ike_debug_file_final(ike_debug_dest_param_t* p_param);
static void ike_debug_file_write(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param);
static vkr_i32_t ike_debug_network_init(ike_debug_dest_param_t* p_param);
static void ike_debug_network_final(ike_debug_dest_param_t* p_param);
static void ike_debug_network_write(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param);

/* The three records start disabled with no parameter; ike_debug_register fills in p_param and
   enable later, while the callbacks and the mutex stay fixed. */
static ike_debug_dest_t s_debug_console = {VKR_FALSE, ike_debug_console_init, ike_debug_console_final,
                                           ike_debug_console_write, NULL, &s_console_mutex};
static ike_debug_dest_t s_debug_file = {VKR_FALSE, ike_debug_file_init, ike_debug_file_final, ike_debug_file_write,
                                        NULL, &s_file_mutex};
static ike_debug_dest_t s_debug_network = {VKR_FALSE, ike_debug_network_init, ike_debug_network_final,
                                           ike_debug_network_write, NULL, &s_network_mutex};

/* Filled by position, so the values must stay in the order of the fields of ike_debug_mgr_st. The
   size limit of 536870912 bytes is 512 MiB. The last array is indexed by the DEST_ constants: slot
   0 holds NULL, and the range checks on type keep callers away from it. */
struct ike_debug_mgr_st s_debug_mgr = {
    -1,
    NULL,
    VKR_TRUE,
    {VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE, VKR_TRUE,
     VKR_FALSE},
    80,
    LEVEL_INFO,
    LEVEL_NONE,
    VKR_TRUE,
    536870912u,
    {NULL, &s_debug_console, &s_debug_file, &s_debug_network},
};

/* Returns a zeroed record with a bounded copy of the path, or NULL when memory runs out. The
   caller owns it until ike_debug_register succeeds; from then on the file or network final
   callback frees it. */
ike_debug_dest_param_t* ike_debug_dest_param_new(vkr_i32_t type, const vkr_i8_t* path)
{
    ike_debug_dest_param_t* param = vkr_calloc(1, sizeof(*param));
    if (param == NULL) {
        return NULL;
    }
    if (type == DEST_FILE && path != NULL) {
        vkr_strlcpy(param->file.path, path, sizeof(param->file.path));
        param->file.file_size = 0;
    } else if (type == DEST_NET && path != NULL) {
        vkr_strlcpy(param->net.path, path, sizeof(param->net.path));
        /* 0 is a valid descriptor, so the zeroed record needs -1 to say that no socket is open. */
        param->net.fd = -1;
    }
    return param;
}

void ike_debug_dest_param_delete(ike_debug_dest_param_t* param)
{
    vkr_free(param);
}

/* True when the named file's folder resolves to dir or a folder below it. */
vkr_bool_t ike_debug_path_inside(const vkr_i8_t* path, const vkr_i8_t* dir)
{
    char parent[IKE_DEBUG_PATH_SIZE];
    char real_parent[PATH_MAX];
    char real_dir[PATH_MAX];
    const char* slash;
    const char* name;
    size_t n;
    /* Only absolute paths are taken, which also ensures that strrchr below finds a slash. The
       length test leaves room for the terminator in parent. */
    if (path == NULL || dir == NULL || path[0] != '/' || strlen(path) >= sizeof(parent)) {
        return VKR_FALSE;
    }
    slash = strrchr(path, '/');
    name = slash + 1;
    /* The last part must name a file. An ending of "/", "/." or "/.." stands for a folder, and
       ".." would lead out of the folder checked below. */
    if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return VKR_FALSE;
    }
    /* Cuts the path at its last slash: "/a/b.log" gives n = 2 and parent "/a". For "/b.log" n is 0
       and parent would be empty, so one character is kept and set to "/". */
    n = (size_t)(slash - path);
    memcpy(parent, path, n);
    parent[n == 0 ? 1 : n] = '\0';
    if (n == 0) {
        parent[0] = '/';
    }
    /* Links and ".." are resolved on both sides before comparing, as a plain text comparison could
       be misled by them. Only the parent is resolved, so the file need not exist yet, but its
       folder must. */
    if (realpath(parent, real_parent) == NULL || realpath(dir, real_dir) == NULL) {
        return VKR_FALSE;
    }
    /* A prefix match alone is not enough: with dir "/var/log", the parent "/var/logs" shares all 8
       characters but has 's' at index 8 and is refused, while "/var/log" and "/var/log/ike" pass. */
    n = strlen(real_dir);
    return strncmp(real_parent, real_dir, n) == 0 && (real_parent[n] == '\0' || real_parent[n] == '/');
}

/* Nothing has to be opened, so this cannot fail, and a NULL parameter is normal here. */
static vkr_i32_t ike_debug_console_init(ike_debug_dest_param_t* p_param)
{
    (void)p_param;
    return 0;
}

static void ike_debug_console_final(ike_debug_dest_param_t* p_param)
{
    (void)p_param;
}

static void ike_debug_console_write(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param)
{
    (void)p_param;
    fwrite(text, 1, len, stdout);
    /* stdout is fully buffered when it is a pipe or file; the flush makes the line appear at once. */
    fflush(stdout);
}

/* Append-only, created 0600, and never through a link: the service runs as root. */
static FILE* ike_debug_file_open(const vkr_i8_t* path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file;
    struct stat st;
    if (fd < 0) {
        return NULL;
    }
    /* The check uses the open descriptor, so it concerns the very object that was opened. FIFOs,
       devices and other special files are refused. errno is set after close, which could change
       it, because the caller reports it with perror. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return NULL;
    }
    file = fdopen(fd, "a");
    /* On success the stream owns the descriptor and fclose closes it; on failure it is still ours
       to close. */
    if (file == NULL) {
        close(fd);
    }
    return file;
}

/* A NULL parameter counts as success: the destination is then enabled, but its write callback
   drops the text. On failure the record is not freed here and stays with the caller. */
static vkr_i32_t ike_debug_file_init(ike_debug_dest_param_t* p_param)
{
    struct stat st;
    if (p_param == NULL) {
        return 0;
    }
    p_param->file.p_file = ike_debug_file_open(p_param->file.path);
    if (p_param->file.p_file == NULL) {
        perror("fopen error");
        return -1;
    }
    /* The file is appended to, so what it already holds counts towards the size limit. If fstat
       fails, counting starts at 0. */
    p_param->file.file_size = fstat(fileno(p_param->file.p_file), &st) == 0 ? (vkr_i32_t)st.st_size : 0;
    return 0;
}

/* Closes the stream and frees the record, so p_param must not be used after this call. */
static void ike_debug_file_final(ike_debug_dest_param_t* p_param)
{
    if (p_param == NULL) {
        return;
    }
    if (p_param->file.p_file != NULL) {
        fclose(p_param->file.p_file);
        p_param->file.p_file = NULL;
    }
    ike_debug_dest_param_delete(p_param);
}

/* Moves the file to "<path>.old" (rename replaces a link there, never its
 * target) and opens a fresh one at the path. */
static void ike_debug_file_rotate(ike_debug_file_param_t* p_file)
{
    /* The 8 extra bytes leave room for the 4 characters of ".old". */
    char old[IKE_DEBUG_PATH_SIZE + 8];
    fclose(p_file->p_file);
    p_file->p_file = NULL;
    snprintf(old, sizeof(old), "%s.old", p_file->path);
    /* An earlier ".old" is replaced, so one previous file is kept. */
    rename(p_file->path, old);
    /* If this open fails, p_file stays NULL and later writes return early until the destination is
       registered again. */
    p_file->p_file = ike_debug_file_open(p_file->path);
    p_file->file_size = 0;
}

static void ike_debug_file_write(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param)
{
    ike_debug_file_param_t* p_file;
    size_t written;
    if (p_param == NULL || p_param->file.p_file == NULL) {
        return;
    }
    p_file = &p_param->file;
    written = fwrite(text, 1, len, p_file->p_file);
    if (written == len) {
        p_file->file_size += (vkr_i32_t)len;
        fflush(p_file->p_file);
        /* Checked after the write, so a text is not split between two files and the old file may
           end past the limit: at 536870900 bytes, a 20-byte line brings it to 536870920 and then
           it rotates. */
        if ((vkr_u32_t)p_file->file_size >= IKE_DEBUG_GET(file_size_limit)) {
            ike_debug_file_rotate(p_file);
        }
    } else {
        char error[256];
        size_t n;
        /* Formatted before the rotation, whose fclose, rename and open can change errno. The
           message goes to stderr and then becomes the first line of the fresh file. */
        snprintf(error, sizeof(error), "ike_debug_file_write error: %s\n", strerror(errno));
        fputs(error, stderr);
        ike_debug_file_rotate(p_file);
        if (p_file->p_file == NULL) {
            return;
        }
        n = strlen(error);
        if (fwrite(error, 1, n, p_file->p_file) != n) {
            perror("fwrite");
        } else {
            p_file->file_size += (vkr_i32_t)n;
            fflush(p_file->p_file);
        }
    }
}

static vkr_i32_t ike_debug_network_init(ike_debug_dest_param_t* p_param)
{
    struct sockaddr_un addr;
    if (p_param == NULL) {
        return 0;
    }
    /* Zeroing supplies the terminator of sun_path, since the memcpy below leaves it out. */
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    /* ">=" keeps one byte for that terminator: with the 108-byte sun_path of Linux, the longest
       accepted path has 107 characters. */
    if (strlen(p_param->net.path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        perror("vkr_connect error");
        return -1;
    }
    memcpy(addr.sun_path, p_param->net.path, strlen(p_param->net.path));
    p_param->net.fd = vkr_socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (p_param->net.fd < 0) {
        perror("vkr_socket error");
        return -1;
    }
    /* Connecting fixes the peer, so the write callback can send without an address. It fails when
       no socket is bound at the path, so the receiver has to be up first. */
    if (vkr_connect(p_param->net.fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        perror("vkr_connect error");
        vkr_closesocket(p_param->net.fd);
        p_param->net.fd = -1;
        return -1;
    }
    return 0;
}

static void ike_debug_network_final(ike_debug_dest_param_t* p_param)
{
    if (p_param == NULL) {
        return;
    }
    if (p_param->net.fd >= 0) {
        vkr_closesocket(p_param->net.fd);
    }
    ike_debug_dest_param_delete(p_param);
}

static void ike_debug_network_write(const vkr_i8_t* text, vkr_u32_t len, ike_debug_dest_param_t* p_param)
{
    /* The empty text must stop here: len is unsigned, and len - 1 would wrap round to 4294967295. */
    if (p_param == NULL || p_param->net.fd < 0 || len == 0) {
        return;
    }
    /* the receiver gets the line without its final line feed */
    (void)vkr_send(p_param->net.fd, text, len - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

/* Under the destination's mutex: finalises a registered destination and
 * releases its parameter record. */
static void ike_debug_dest_release(ike_debug_dest_t* dest)
{
    if (dest->enable) {
        dest->p_final(dest->p_param);
    }
    /* The file and network final callbacks have freed the record, so the pointer must not survive
       them. */
    dest->p_param = NULL;
    dest->enable = VKR_FALSE;
}

/* On 0 the destination has taken over p_param; on -1 it still belongs to the caller. The previous
   registration is released before the new init runs, so a failed init leaves the destination off
   rather than back on its old target. */
vkr_i32_t ike_debug_register(vkr_i32_t type, ike_debug_dest_param_t* p_param)
{
    ike_debug_dest_t* dest;
    vkr_i32_t rc = 0;
    if (type <= DEST_MIN || type >= DEST_MAX) {
        return -1;
    }
    /* Traced before the mutex is taken, because a trace line that reaches ike_debug_write needs
       the same mutex. */
    IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_register: %s", debug_dest_string(type));
    dest = s_debug_mgr.p_debug_dest[type];
    vkr_mutex_take(dest->p_mutex, -1);
    ike_debug_dest_release(dest);
    if (dest->p_init(p_param) != 0) {
        rc = -1;
    } else {
        dest->p_param = p_param;
        dest->enable = VKR_TRUE;
    }
    vkr_mutex_give(dest->p_mutex);
    return rc;
}

/* Harmless on a destination that is not registered: the release then skips the final callback. */
void ike_debug_unregister(vkr_i32_t type)
{
    ike_debug_dest_t* dest;
    if (type <= DEST_MIN || type >= DEST_MAX) {
        return;
    }
    IKE_TRACE(MODULE_DBG, LEVEL_DEBUG, "ike_debug_unregister: %s", debug_dest_string(type));
    dest = s_debug_mgr.p_debug_dest[type];
    vkr_mutex_take(dest->p_mutex, -1);
    ike_debug_dest_release(dest);
    vkr_mutex_give(dest->p_mutex);
}

vkr_i32_t ike_debug_register_default_destination(vkr_i32_t type)
{
    ike_debug_dest_param_t* param = NULL;
    if (type == DEST_FILE) {
        param = ike_debug_dest_param_new(DEST_FILE, IKE_DEBUG_DEFAULT_FILE);
    } else if (type == DEST_NET) {
        param = ike_debug_dest_param_new(DEST_NET, IKE_DEBUG_DEFAULT_SOCK);
    } else if (type != DEST_CON) {
        return -1;
    }
    /* The console runs without a record; for the other two NULL means that the allocation failed. */
    if (type != DEST_CON && param == NULL) {
        return -1;
    }
    if (ike_debug_register(type, param) != 0) {
        /* The failed registration left the record with us, so it is freed here. */
        ike_debug_dest_param_delete(param);
        return -1;
    }
    return 0;
}

/* Offers the text to the destinations in turn, holding one mutex at a time. enable is read under
   that mutex, so a concurrent register or unregister cannot free the record during p_write. */
void ike_debug_write(const vkr_i8_t* text, vkr_u32_t len)
{
    vkr_i32_t type;
    for (type = DEST_CON; type < DEST_MAX; type++) {
        ike_debug_dest_t* dest = s_debug_mgr.p_debug_dest[type];
        vkr_mutex_take(dest->p_mutex, -1);
        if (dest->enable) {
            dest->p_write(text, len, dest->p_param);
        }
        vkr_mutex_give(dest->p_mutex);
    }
}
