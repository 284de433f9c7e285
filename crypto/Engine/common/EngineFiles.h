// Files an engine trusts: key files and settings must be root-owned regular
// files that group and others cannot write, never reached through a final
// symlink; key files are replaced whole and kept 0600.
#ifndef QG_ENGINE_COMMON_FILES_H
#define QG_ENGINE_COMMON_FILES_H

#include <string>
#include <utility>
#include <vector>

struct stat;

// True (with a reason) unless a root-owned regular file that group and
// others cannot write.
bool UnsafeFile(const struct stat& st, std::string* reason);

// The descriptor of a trusted file opened for reading, or -1 with a reason.
int OpenTrustedFile(const std::string& path, std::string* reason);

// Reads a trusted file whole when it holds at most maxSize bytes: 0;
// -1 cannot be opened or is not trusted; -2 larger than maxSize or a read
// failed.
int ReadTrustedFile(const std::string& path, size_t maxSize, std::string* data);

// Replaces the file by data (a sibling temporary renamed over it, mode
// 0600): either the old or the new content is left, never a mix. A
// symlink in its place is replaced, not followed. 0 or -1.
int WriteFileAtomic(const std::string& path, const std::string& data);

using SettingList = std::vector<std::pair<std::string, std::string>>;

// "key = value" lines of a trusted settings file ('#' starts a comment), in
// file order. False (list untouched) when the file is absent or untrusted.
bool ReadSettingsFile(const std::string& path, SettingList* values);
// The last value of a key, or fallback.
std::string SettingValue(const SettingList& values, const std::string& key, const std::string& fallback);
// Overwrites every value.
void CleanseSettings(SettingList* values);

// Overwrites a secret before its memory is released.
void CleanseString(std::string* s);

#endif
