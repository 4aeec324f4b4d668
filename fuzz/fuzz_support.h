// What the fuzz programs share: a quiet logger, and one scratch directory per process for the
// targets that need files (removed at exit; nothing is written anywhere else).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "host_log.h"

namespace zz_fuzz {

// Log lines are formatted (the code under test runs its printf work) but never printed.
inline void quiet()
{
    static const bool done = (mrcp_host::log_console_priority_set(-1), true);
    (void)done;
}

// A directory under $TMPDIR (or /tmp) made on first use and removed with its content at exit.
inline const std::string& scratch_dir()
{
    struct Dir {
        std::string path;
        Dir()
        {
            const char* tmp = std::getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zz-fuzz-XXXXXX";
            if (!mkdtemp(tmpl.data())) std::abort();
            path = tmpl;
        }
        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

// A property of the code under test does not hold: stop here, so that the fuzzer keeps the
// input and the replay test fails on it.
#define ZZ_FUZZ_CHECK(cond)                                                                  \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);      \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

}  // namespace zz_fuzz
