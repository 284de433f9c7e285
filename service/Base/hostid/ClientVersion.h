// The version of the client suite, as the service prints it and reports it
// to the gateway: four dot-separated numbers.
#ifndef BASE_CLIENTVERSION_H
#define BASE_CLIENTVERSION_H

#define QG_CLIENT_VERSION "1.0.0.1"

#endif
