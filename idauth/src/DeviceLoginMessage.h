// The user's text for a failed device login of the password-plus-certificate
// login and the device opening: wrong PIN (with the tries left), locked,
// no device, or unknown.
#ifndef IDAUTH_DEVICELOGINMESSAGE_H
#define IDAUTH_DEVICELOGINMESSAGE_H

#include <string>

// rc: the facade's Login result; retries: the tries it reported left.
std::string DeviceLoginText(int rc, int retries);

#endif
