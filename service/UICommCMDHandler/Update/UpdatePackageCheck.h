// The service's own check of a staged update package, before anything runs
// it: the note staged beside it ("<copy>.verify", from the upgrade tool)
// names its SHA-256 and the update key's signature over that digest; the
// package must match both and carry a version newer than the service's own.
// A note of an MD5 and a signature over it is taken only when the key
// settings say "update_accept_md5=1".
#ifndef UPDATEPACKAGECHECK_H
#define UPDATEPACKAGECHECK_H

#include <string>

namespace update {

// 0 accepts the copy; -1 refuses it (logged with the reason).
int CheckStagedPackage(const std::string& copy);

// Dotted versions compared as numbers, a missing component as 0: <0, 0, >0.
int CompareVersions(const std::string& a, const std::string& b);
// Whether s ends with tail.
bool EndsWith(const std::string& s, const char* tail);

// The version the package itself declares (dpkg-deb -f, rpm -qp); empty when
// it cannot be read.
std::string PackageVersion(const std::string& copy);

// The root-owned settings file that holds the update key.
std::string KeySettingsPath();
// The named value of that file; empty when absent, or when the file is not
// root-owned and closed to other writers.
std::string KeySetting(const std::string& name);

}  // namespace update

#endif
