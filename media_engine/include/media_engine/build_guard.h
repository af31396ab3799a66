// Included first in every translation unit that sees the media engine headers.
#pragma once

// The WebRTC archive was built with DCHECKs on; several of its classes change
// layout with NDEBUG. Code compiled with NDEBUG against its headers corrupts memory.
#ifdef NDEBUG
#error "NDEBUG must not be defined in code built against the media engine"
#endif
