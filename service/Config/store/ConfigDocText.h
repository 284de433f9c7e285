// What the readers of qg_config.json (the service, the management tool)
// take as its text: bounded in size, a leading UTF-8 byte-order mark
// dropped, one JSON document and nothing after it.
#ifndef CONFIG_CONFIGDOCTEXT_H
#define CONFIG_CONFIGDOCTEXT_H

#include <cstddef>
#include <string>

namespace qgcfg {

// Far above any real configuration (100,000 gateways fit), far below what
// would take the process's memory when parsed.
const size_t kConfDocMaxBytes = 32u << 20;

// Drops a leading UTF-8 byte-order mark.
void DropByteOrderMark(std::string& text);

// Where the first JSON value of text ends (past any white space before it);
// std::string::npos when it does not end.
size_t EndOfFirstValue(const std::string& text);

// "" when nothing but white space follows the first JSON value of text,
// else why the text is refused.
std::string TextAfterDocument(const std::string& text);

}  // namespace qgcfg

#endif
