// The configuration file as the plugin loads it at start-up: any TOML text (or anything else)
// is read into a fresh store. Script paths in it resolve like the plugin's own; the loader
// reads regular files only, so a path never blocks on a device.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "kv_param_local_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    static const std::string path = zz_fuzz::scratch_dir() + "/fuzz.toml";
    {
        // A new file each time: ext4 flushes a file that was truncated to zero when it is
        // closed, which would make every run wait for the disk.
        std::remove(path.c_str());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ParamConf conf;
    if (conf.invoke(path)) {
        // A file that loads always leaves the built-in scripts where none was configured, and
        // the defaults of the numeric keys it did not set.
        ZZ_FUZZ_CHECK(!conf.get("xml_result_generate_script_string").to_string().empty());
        ZZ_FUZZ_CHECK(!conf.get("param_adjust_script_string").to_string().empty());
        ZZ_FUZZ_CHECK(!conf.get("recog_chunk_ms").to_string().empty());
        conf.dup();
    }
    return 0;
}
