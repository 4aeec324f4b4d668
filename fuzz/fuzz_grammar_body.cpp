// Request bodies as the channel loads them: session references, inline grammars, URI lists
// with the "$$$$" extension (file:// only; nothing is fetched over the network).
#include <cstdint>
#include <string>

#include "grammar_file_load.h"
#include "host_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (mrcp_host::log_console_priority_set(-1), true);
    (void)quiet;
    std::string body(reinterpret_cast<const char*>(data), size);
    // Keep the fuzzer off the network: a URI list that names a URL is only split, not fetched.
    std::string userid;
    GrammarFile split;
    split.get_url_remove_uid(body, userid);
    split.spilt_param_ex(body);

    auto vals = std::make_shared<ParamBase>();
    vals->set("content-length", std::to_string(body.size()));
    vals->set("content-type", body.find("http") == std::string::npos ? "text/uri-list" : "application/srgs+xml");
    vals->set("content-id", "g1");
    vals->set("fetch-timeout", 10);
    GrammarFile file;
    std::string xml;
    if (body.find("http") == std::string::npos || body.compare(0, 8, "session:") == 0) file.load(vals, body, xml);
    return 0;
}
