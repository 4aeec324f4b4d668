// The recognizer's side of the "SDK-HMAC-SHA256" handshake signature: rebuild the canonical
// request from what was received and check the HMAC with the secret key of the access key.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace local_recognizer {

struct SignedRequest {
    std::string method = "GET";
    std::string path;    // the request target up to "?"
    std::string query;   // after "?", raw
    // Looks up a received header by name, ignoring case; "" when absent.
    std::function<std::string(const std::string&)> header;
};

// True when the "Authorization" header names a known access key and its signature matches.
// reason says why not.
bool verify_sdk_signature(const SignedRequest& req, const std::map<std::string, std::string>& keys,
                          std::string& reason);

// Reads a credentials file the way the plugin does: access key, "####", secret key (to the
// end of the file). False when the file cannot be read or has no "####".
bool read_credentials_file(const std::string& path, std::string& ak, std::string& sk);

}  // namespace local_recognizer
