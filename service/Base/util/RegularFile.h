// Reading a file the process relies on at start without letting the file
// stop it: a pipe or a device would block the open or the read for good, a
// huge file would take the memory.
#ifndef BASE_REGULARFILE_H
#define BASE_REGULARFILE_H

#include <cstddef>
#include <string>

// The descriptor (close-on-exec, blocking) of path when it is a regular
// file; -1 with errno otherwise (EINVAL: there, but no regular file; ELOOP:
// a link, with followLink false). The open itself never blocks.
int OpenRegularFile(const char* path, bool followLink);

// The whole of path into text: 0, or the errno of the failure (ENOENT, the
// ones of OpenRegularFile, EFBIG when larger than maxBytes, EIO).
int ReadRegularFile(const char* path, size_t maxBytes, std::string& text, bool followLink);

#endif
