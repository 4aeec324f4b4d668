// Names fixed by the cloud service's "SDK-HMAC-SHA256" request-signing scheme.
#pragma once

#include <string>

namespace defaults {
// Internal linkage on purpose: every source that includes this keeps its own copy, so
// no static-initialisation order between translation units can bite.
static const std::string sdk_signing_algorithm = "SDK-HMAC-SHA256";
// Name of the header that carries the signing time.
static const std::string dateFormat = "X-Sdk-Date";
static const std::string host = "Host";
}  // namespace defaults
