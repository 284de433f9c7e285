// Where an SKF engine may load its SKF library from: a bare file name in
// the installation's library folder, or an absolute path directly inside
// that folder or one of the extra allowed folders; the file must be
// root-owned and not writable by group or others.
#ifndef QG_ENGINE_COMMON_SKFLIBRARYPATH_H
#define QG_ENGINE_COMMON_SKFLIBRARYPATH_H

#include <string>
#include <vector>

// The resolved real path, or empty with a reason.
std::string ResolveSkfLibraryPath(const char* configured, const std::vector<std::string>& extraDirs,
                                  std::string* reason);

#endif
