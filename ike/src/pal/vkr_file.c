/*
 * File helpers over stdio and POSIX calls: queries, directory creation, splitting and checking of
 * path names, path clean-up and whole-file reads and writes. The splitting functions work on text
 * alone, and both the checks and the clean-up are built on them. vkr_file_get_abspath joins a
 * relative path to the working directory and leaves the rest to vkr_file_correctpath, which
 * repeats small in-place steps until none applies. Integer results are mostly 0 or -1, and
 * functions returning a pointer give NULL on failure.
 */
#include "pal/vkr_file.h"

#include "pal/vkr_mem.h"
#include "pal/vkr_string.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Returns -1 on failure, so that an empty file's 0 stays distinct. A symbolic link gives the size
   of its target. */
vkr_i64_t vkr_file_getsize(const vkr_i8_t* path)
{
    struct stat st;
    if (path == NULL || stat(path, &st) != 0) {
        return -1;
    }
    return (vkr_i64_t)st.st_size;
}

vkr_bool_t vkr_file_exist(const vkr_i8_t* path)
{
    return (path != NULL && access(path, F_OK) == 0) ? VKR_TRUE : VKR_FALSE;
}

/* remove() also takes empty directories. */
vkr_i32_t vkr_file_remove(const vkr_i8_t* path)
{
    return (path != NULL && remove(path) == 0) ? 0 : -1;
}

vkr_i32_t _vkr_mkdir(const vkr_i8_t* path, mode_t mode)
{
    return mkdir(path, mode) == 0 ? 0 : -1;
}

/* Creates the missing directories from left to right by cutting a copy of the path at one slash
   after another: "/a/b" is tried as "/a", then as "/a/b". Directories that exist are accepted, and
   those made before a failure stay. */
vkr_i32_t vkr_mkdirp(const vkr_i8_t* path, mode_t mode)
{
    vkr_i8_t* copy;
    vkr_i8_t* p;
    vkr_i32_t result = 0;
    if (path == NULL) {
        return -1;
    }
    copy = vkr_strdup(path);
    if (copy == NULL) {
        return -1;
    }
    p = copy;
    /* Leading slashes are skipped, as cutting at the first one would leave an empty name. */
    while (*p == '/') {
        p++;
    }
    for (;;) {
        struct stat st;
        vkr_i8_t* slash = strchr(p, '/');
        if (slash != NULL) {
            *slash = '\0';
        }
        if (stat(copy, &st) != 0) {
            if (_vkr_mkdir(copy, mode) != 0) {
                result = -1;
                break;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            /* stat() succeeded and set no error, so the reason is supplied here. */
            errno = ENOTDIR;
            result = -1;
            break;
        }
        if (slash == NULL) {
            break;
        }
        *slash = '/';
        p = slash + 1;
        /* A trailing slash leaves no further name to create. */
        if (*p == '\0') {
            break;
        }
    }
    vkr_free(copy);
    return result;
}

vkr_i32_t vkr_file_makedir(const vkr_i8_t* dir, vkr_bool_t recursive)
{
    if (dir == NULL) {
        return -1;
    }
    return recursive ? vkr_mkdirp(dir, 0755) : _vkr_mkdir(dir, 0755);
}

vkr_i32_t vkr_file_getfilename(const vkr_i8_t* path, vkr_i8_t* out, vkr_u32_t max)
{
    const vkr_i8_t* slash;
    if (path == NULL || out == NULL) {
        return -1;
    }
    slash = strrchr(path, '/');
    /* A path ending in a slash names a directory and has no file part. */
    if (slash != NULL && slash[1] == '\0') {
        return -1;
    }
    vkr_strlcpy(out, slash != NULL ? slash + 1 : path, max);
    return 0;
}

/* Gives the part before the last slash, without it: "/a/b" becomes "/a". Both "b" and "/b" give an
   empty string, and the clean-up step relies on this when it appends a rest that starts with a
   slash. A long result is cut to max - 1 characters. */
vkr_i32_t vkr_file_getpath(const vkr_i8_t* path, vkr_i8_t* out, vkr_u32_t max)
{
    const vkr_i8_t* slash;
    vkr_u32_t len;
    if (path == NULL || out == NULL || max == 0) {
        return -1;
    }
    slash = strrchr(path, '/');
    len = (slash == NULL || slash == path) ? 0 : (vkr_u32_t)(slash - path);
    if (len >= max) {
        len = max - 1;
    }
    memmove(out, path, len); /* out may be path itself */
    out[len] = '\0';
    return 0;
}

/* Returns the extension in lower case without the dot, so "Pic.JPG" gives "jpg". It fails if there
   is no dot, if the length is outside 1 to VKR_FILEEXT_MAX or if the first character is not
   alphanumeric. */
vkr_i32_t vkr_file_getext(const vkr_i8_t* path, vkr_i8_t* out, vkr_u32_t max)
{
    vkr_i8_t name[VKR_FILENAME_MAX];
    const vkr_i8_t* dot;
    size_t len;
    if (path == NULL || out == NULL || vkr_file_getfilename(path, name, sizeof(name)) != 0) {
        return -1;
    }
    dot = strrchr(name, '.');
    if (dot == NULL) {
        return -1;
    }
    len = strlen(dot + 1);
    if (len < 1 || len > VKR_FILEEXT_MAX || !isalnum((unsigned char)dot[1])) {
        return -1;
    }
    vkr_strlcpy(out, dot + 1, max);
    vkr_strlower(out);
    return 0;
}

static vkr_bool_t vkr_file_free_of(const vkr_i8_t* text, const char* forbidden)
{
    return strpbrk(text, forbidden) == NULL ? VKR_TRUE : VKR_FALSE;
}

vkr_bool_t vkr_file_checkpath(const vkr_i8_t* path)
{
    if (path == NULL || strlen(path) >= VKR_PATH_MAX) {
        return VKR_FALSE;
    }
    return vkr_file_free_of(path, "*?\"<>|");
}

vkr_bool_t vkr_file_checkfilename(const vkr_i8_t* name)
{
    size_t len;
    if (name == NULL) {
        return VKR_FALSE;
    }
    len = strlen(name);
    if (len < 1 || len >= VKR_FILENAME_MAX) {
        return VKR_FALSE;
    }
    /* Stricter than the path check: backslash and colon are refused here as well. */
    return vkr_file_free_of(name, "\\:*?\"<>|");
}

vkr_bool_t vkr_file_checkfilepath(const vkr_i8_t* path)
{
    vkr_i8_t dir[VKR_PATH_MAX];
    vkr_i8_t name[VKR_FILENAME_MAX];
    vkr_i8_t ext[VKR_FILEEXT_MAX + 1];
    if (path == NULL || vkr_file_getpath(path, dir, sizeof(dir)) != 0 ||
        vkr_file_getfilename(path, name, sizeof(name)) != 0) {
        return VKR_FALSE;
    }
    /* A missing extension is allowed and counts as empty. */
    if (vkr_file_getext(path, ext, sizeof(ext)) != 0) {
        ext[0] = '\0';
    }
    /* The name needs something before the dot: ".txt" has 4 characters against 3 + 1 and fails,
       while "a.txt" with 5 passes. */
    if (strlen(name) <= strlen(ext) + 1) {
        return VKR_FALSE;
    }
    return (vkr_file_checkpath(dir) && vkr_file_checkfilename(name)) ? VKR_TRUE : VKR_FALSE;
}

static vkr_bool_t vkr_ends_with(const vkr_i8_t* s, size_t len, const char* tail)
{
    size_t tlen = strlen(tail);
    return (len >= tlen && strcmp(s + len - tlen, tail) == 0) ? VKR_TRUE : VKR_FALSE;
}

/* One normalisation step; false when the path was already normal. */
static vkr_bool_t vkr_file_correct_step(vkr_i8_t* path)
{
    vkr_i8_t* up;
    size_t len = strlen(path);
    /* Double slashes and "/./" go before "/../" is looked at, so that the segment cut off there is
       a real name and not an empty one or a dot. */
    if (strstr(path, "//") != NULL) {
        return vkr_strreplace("sr", path, "//", "/") != NULL;
    }
    if (strstr(path, "/./") != NULL) {
        return vkr_strreplace("sr", path, "/./", "/") != NULL;
    }
    up = strstr(path, "/../");
    if (up == path) {
        /* Nothing lies above the root, so the leading "/.." is dropped. For "/../a" the 5 - 2 = 3
           bytes moved are "/a" and its terminator. */
        memmove(path, path + 3, len - 2);
        return VKR_TRUE;
    }
    if (up != NULL) {
        /* The rest keeps its slash: "/a/b/../c" is split into "/a/b" and "/c", the first is cut to
           "/a", and joining them gives "/a/c". */
        vkr_i8_t* rest = up + 3;
        *up = '\0';
        vkr_file_getpath(path, path, (vkr_u32_t)len + 1);
        memmove(path + strlen(path), rest, strlen(rest) + 1);
        return VKR_TRUE;
    }
    /* The length test keeps a lone "/" intact. */
    if (len > 1 && path[len - 1] == '/') {
        path[len - 1] = '\0';
        return VKR_TRUE;
    }
    if (len > 2 && vkr_ends_with(path, len, "/.")) {
        path[len - 2] = '\0';
        return VKR_TRUE;
    }
    /* A trailing "/.." takes the name before it along: "/a/b/.." is cut to "/a/b" and then to
       "/a". */
    if (len >= 4 && vkr_ends_with(path, len, "/..")) {
        path[len - 3] = '\0';
        vkr_file_getpath(path, path, (vkr_u32_t)len + 1);
        return VKR_TRUE;
    }
    return VKR_FALSE;
}

/* Edits path in place and needs no buffer size, since the steps shorten the text; this also ends
   the loop. "/a//b/./../c" becomes "/a/b/./../c", then "/a/b/../c", then "/a/c". The disk is not
   consulted, so symbolic links are not resolved. */
vkr_i8_t* vkr_file_correctpath(vkr_i8_t* path)
{
    if (path == NULL) {
        return NULL;
    }
    vkr_strtrim(path);
    while (vkr_file_correct_step(path)) {
    }
    return path;
}

vkr_i8_t* vkr_file_get_abspath(const vkr_i8_t* path, vkr_i8_t* buf, vkr_u32_t size)
{
    if (path == NULL || buf == NULL || size == 0) {
        return NULL;
    }
    if (path[0] == '/') {
        vkr_strlcpy(buf, path, size);
    } else {
        if (getcwd(buf, size) == NULL) {
            return NULL;
        }
        /* If the working directory is "/" this makes a double slash, which the clean-up below
           merges. */
        vkr_strncat(buf, size, buf, "/");
        vkr_strncat(buf, size, buf, path);
    }
    return vkr_file_correctpath(buf);
}

/* Reads a whole file behind spare unset bytes at the front of the buffer, which the caller has to
   free. An empty file counts as a failure, and out_len is written only on success. */
static vkr_u8_t* vkr_read_file(const vkr_i8_t* path, vkr_u32_t spare, vkr_u32_t* out_len)
{
    FILE* f;
    long size;
    vkr_u8_t* buf;
    if (path == NULL || out_len == NULL) {
        return NULL;
    }
    f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    /* The size is the position at the end of the file. The limit keeps size plus spare within 32
       bits, so that the allocation size cannot wrap. */
    if (fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) <= 0 || (unsigned long)size > 0xFFFFFFFFul - spare ||
        fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return NULL;
    }
    buf = vkr_malloc((vkr_u32_t)size + spare);
    if (buf == NULL) {
        perror("malloc");
        fclose(f);
        return NULL;
    }
    if (fread(buf + spare, 1, (size_t)size, f) != (size_t)size) {
        perror("read");
        vkr_free(buf);
        fclose(f);
        return NULL;
    }
    fclose(f);
    *out_len = (vkr_u32_t)size + spare;
    return buf;
}

vkr_u8_t* read_binary_from_file(const vkr_i8_t* path, vkr_u32_t* out_len)
{
    return vkr_read_file(path, 0, out_len);
}

/* Leaves 16 bytes in front for the caller to fill. A 100-byte file gives a length of 116, with its
   contents starting at index 16. */
vkr_u8_t* read_binary_from_md5file(const vkr_i8_t* path, vkr_u32_t* out_len)
{
    return vkr_read_file(path, 16, out_len);
}

/* Replaces an existing file, whose old contents are gone as soon as it is opened, even if the
   write then fails. */
vkr_i32_t write_binary_to_file(const vkr_i8_t* path, const vkr_u8_t* data, vkr_i32_t len)
{
    FILE* f;
    size_t written;
    if (path == NULL || data == NULL || len < 1) {
        return -1;
    }
    f = fopen(path, "wb");
    if (f == NULL) {
        return -1;
    }
    written = fwrite(data, 1, (size_t)len, f);
    /* fclose comes first in the test so that it runs in either case. Its result counts too,
       because buffered data may reach the disk only then, and fail there. */
    if (fclose(f) != 0 || written != (size_t)len) {
        return -1;
    }
    return 0;
}
