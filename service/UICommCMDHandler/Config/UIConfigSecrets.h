// The configuration as it leaves the service: without the saved password
// and PIN, proxy passwords or application secrets; and an update that
// leaves such a value out keeps the one stored.
#ifndef UICONFIGSECRETS_H
#define UICONFIGSECRETS_H

#include <string>

// The document text without its secret members, compact; empty when the
// text is not JSON.
std::string ConfigWithoutSecrets(const std::string& doc);

// The update text with every secret it leaves out taken from the stored
// document (gateway entries matched by "svr_id", else by position); the
// update unchanged when either text is not JSON.
std::string KeepStoredSecrets(const std::string& stored, const std::string& update);

#endif
