// Who this process is to its peers: the liveness probe of a process id, the agent id made
// from a product type, and the access token drawn at every registration. Pure functions
// over the operating system; any thread.
#pragma once

#include <string>

#include "base/random.h"

namespace korvane {

// Whether a process with this id exists. An id of 0 or below is dead. Sends the null
// signal, so the probed process is never disturbed; a refusal for lack of permission still
// counts as alive.
bool is_process_alive(long pid);

// This process's id.
long current_pid();

// The product type, a hyphen and the first eight lower-case hex digits of a fresh UUID4
// drawn from `random` ("vscode-1a2b3c4d").
std::string make_agent_id(const std::string& product_type, Random& random);

// 32 bytes from the secure source as URL-safe Base64 without padding (43 characters).
// Drawn from the operating system's source directly, never through a replaceable seam.
// Throws CryptoError when the source fails.
std::string new_access_token();

// URL-safe Base64 without padding ("-" and "_" for "+" and "/"). Pure.
std::string base64_url_nopad(const unsigned char* data, size_t n);

}  // namespace korvane
