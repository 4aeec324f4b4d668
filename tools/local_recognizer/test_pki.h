// Certificates for tests and benchmarks, made at run time with the openssl program in a
// directory the caller owns: a CA, a server certificate for 127.0.0.1 / localhost, and one
// from the same CA for another host name (to see host name verification refuse it).
#pragma once

#include <string>

namespace local_recognizer {

struct TestPki {
    std::string ca_file;           // the test CA's certificate (PEM)
    std::string cert_file;         // server certificate for IP 127.0.0.1 and DNS localhost
    std::string key_file;
    std::string other_cert_file;   // issued by the same CA for DNS elsewhere.invalid only
    std::string other_key_file;
};

// Makes dir (with its parents) when it does not exist. False with a reason in err when it
// cannot be made, or openssl is missing or fails.
bool make_test_pki(const std::string& dir, TestPki& out, std::string& err);

}  // namespace local_recognizer
