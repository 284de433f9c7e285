// The host's side of the browser's message framing on its standard streams:
// a 32-bit length in the host's byte order, then that many bytes of UTF-8
// JSON. Every read and write has a deadline for the whole frame, so a
// browser that stalls cannot keep the host alive.
#ifndef QG_WEBHOST_STDIOFRAME_H
#define QG_WEBHOST_STDIOFRAME_H

#include <cstdint>
#include <string>

// Requests of 1024 bytes or more are refused.
#define QG_WEBHOST_MAX_REQUEST 1024

// 0: the frame's text is in text; -1 the stream ended or failed early, -2
// deadline passed, -3 announced length of QG_WEBHOST_MAX_REQUEST or more
// (announced holds it; nothing more is read).
int ReadRequestFrame(int fd, int timeoutMs, std::string& text, uint32_t& announced);

// Writes one framed response; 0, or -1 when the stream fails or stalls
// past the deadline.
int WriteResponseFrame(int fd, const std::string& text, int timeoutMs);

#endif
