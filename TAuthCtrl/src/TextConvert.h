// UTF-8 text to the "UNICODE" character set of iconv.
#ifndef TAUTHCTRL_TEXTCONVERT_H
#define TAUTHCTRL_TEXTCONVERT_H

// 1, or 0 when the converter cannot be opened or the text does not convert
// (out then starts with a NUL). out is NUL-ended within outSize bytes.
int UTF8toStr(char* in, char* out, int outSize);

#endif
