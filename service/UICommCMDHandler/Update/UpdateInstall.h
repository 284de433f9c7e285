// Installing an update package handed to the service: the package is
// copied by descriptor into a root-only folder of the data folder, checked
// there, and installed by a script of fixed text in that folder, started
// outside the service's unit so that stopping the service does not end it.
#ifndef UPDATEINSTALL_H
#define UPDATEINSTALL_H

#include <string>

namespace update {

// Checks the staged copy (signature, checksum, version); 0 accepts it.
typedef int (*PackageCheck)(const std::string& copy);

// The check in force; until the upgrade tool's package check is connected
// every package is refused.
void SetPackageCheck(PackageCheck check);
int CheckPackage(const std::string& copy);

// The upgrade tool's note of checksum and signature beside a package.
std::string NotePath(const std::string& package);

// The root-only folder of the update ("<data folder>update/").
std::string Folder();

// A package handed over, opened at once: what is copied later is the file
// that was checked here, whatever happens to its name meanwhile.
struct HandedPackage {
    int fd = -1;
    int noteFd = -1;  // the upgrade tool's note beside it, when there is one
    bool rpm = false;
    std::string path;
};
// The largest package taken: "update_max_bytes" of the key settings, else
// 512 MiB.
unsigned long long MaxPackageBytes();
// Opens the package at path: named *.deb or *.rpm, a regular file (links,
// devices and fifos are refused) no larger than MaxPackageBytes(). 0, or -1
// with a log line.
int OpenPackage(const char* path, HandedPackage* package);
void ClosePackage(HandedPackage* package);
// Copies the opened package into the folder as "package.deb" or
// "package.rpm", with its note; 0, or -1 with a log line.
int StagePackage(const HandedPackage& package, std::string* copy);
// The update steps for the staged copy, with the service's own paths.
std::string ScriptText(const std::string& copy);
// Writes the script (0700) into the folder; 0 or -1.
int WriteScript(const std::string& text, std::string* script);
// Starts the script outside the service's control group: under
// systemd-run where systemd runs, else in a session of its own. 0 or -1.
int StartScript(const std::string& script);

}  // namespace update

#endif
