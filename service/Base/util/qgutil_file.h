// Whole-file helpers: 0 for success, -1 for failure unless stated.
#ifndef QGUTIL_FILE_H
#define QGUTIL_FILE_H

#include <cstdio>

namespace qgutil {

// fopen; the caller closes the stream.
FILE* OpenFile(const char* path, const char* mode);
// The file's size, or -1 when it cannot be opened.
int GetFileSize(const char* path);
int IsFileExsit(const char* path);
// Reads the whole file into buf (sized with GetFileSize); stores the size in *len.
int ReadFile(const char* path, char* buf, unsigned* len);
// Creates or truncates the file and writes size bytes.
int WriteFile(const char* path, const char* data, unsigned size);

}  // namespace qgutil

#endif
