// The work-mode verification code of this terminal: the challenge is the
// terminal identifier, the code comes from the work-mode library, which
// issues and checks codes for every program of the suite alike.
#ifndef RUNTIME_WORKMODECODE_H
#define RUNTIME_WORKMODECODE_H

#include <VerifyCode.h>

#include <string>

std::string get_device_uuid();

#endif
