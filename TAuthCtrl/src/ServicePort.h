// The service's command port as this process may know it.
#ifndef TAUTHCTRL_SERVICEPORT_H
#define TAUTHCTRL_SERVICEPORT_H

#include <cstddef>

// "commport"."svr_port" of the service's configuration when the file can be
// read (root tools), else 10318. The file is scanned without the JSON
// parser: a program that loads this library need not provide one.
int TacServicePort();
void TacSetConfigPath(const char* path);
// The port in a configuration text, or 0 when it names none in 1..65535.
int TacPortInConfigText(const char* text, size_t len);

#endif
