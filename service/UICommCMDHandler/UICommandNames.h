// Names of the command codes for the logs.
#ifndef UICOMMANDNAMES_H
#define UICOMMANDNAMES_H

#include <string>

// The code's name, or its decimal text for a code without one.
std::string StrUICommand(int code);

#endif
