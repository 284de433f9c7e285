// The USB-key PIN kept for automatic login. It lives only in a root-only
// file next to the configuration (mode 0600, owned by the service's user),
// never in the main configuration.
#ifndef CONFIG_SAVEDPINSTORE_H
#define CONFIG_SAVEDPINSTORE_H

#include <string>

namespace savedpin {

// The store's path in the configuration folder.
std::string Path();
// 0 saved, -1 failure. An empty PIN removes the store.
int Save(const std::string& pin);
// The kept PIN; empty when none is kept or the file is not root-only
// (such a file is refused and logged).
std::string Load();
void Clear();

}  // namespace savedpin

#endif
