// What the harness's sources share: the process-wide UniMRCP objects and the host's log source.
#pragma once

#include <string>
#include <vector>

#include <mpf_codec_manager.h>
#include <mrcp_resource_factory.h>

#include "host_log.h"
#include "mrcp_host.h"

namespace mrcp_host {

// Made once by process_init() from a pool that lives as long as the process; read-only after.
struct Process {
    apr_pool_t* pool = nullptr;
    mrcp_resource_factory_t* resources = nullptr;   // every resource UniMRCP knows, for parsing
    mpf_codec_manager_t* codecs = nullptr;          // the codecs a server's media engine offers
    apt_log_source_t* host_source = nullptr;        // "MRCP-HOST"
};
const Process& process();

// While alive on a thread, also records the lines that thread logs at warning or above
// (the engine loader says why a load failed only in its log).
class ThreadLogCollector {
public:
    ThreadLogCollector();
    ~ThreadLogCollector();
    ThreadLogCollector(const ThreadLogCollector&) = delete;
    ThreadLogCollector& operator=(const ThreadLogCollector&) = delete;
    const std::vector<std::string>& lines() const { return _lines; }
    void add(const std::string& line) { _lines.push_back(line); }

private:
    ThreadLogCollector* _outer;
    std::vector<std::string> _lines;   // this thread only
};

}  // namespace mrcp_host

#define HOST_LOG(prio, ...) apt_log(::mrcp_host::process().host_source, "mrcp_host.cpp", __LINE__, prio, __VA_ARGS__)
