// A configuration file that cannot be used is moved aside whole before the
// defaults replace it: it may hold the user's saved credential, and moving
// needs no read permission. Several are kept, each under its own
// time-stamped name, owner-only, the oldest dropped beyond a bound.
#ifndef CONFIG_CONFIGFILEKEPTASIDE_H
#define CONFIG_CONFIGFILEKEPTASIDE_H

#include <string>

namespace qgcfg {

const int kKeptAsideFiles = 5;

// Moves path to "<path>.bad-YYYYmmdd-HHMMSS-uuuuuu" (local time; "-1" ... added
// when taken);
// the new name, or "" when it could not be moved.
std::string KeepAside(const std::string& path);

}  // namespace qgcfg

#endif
