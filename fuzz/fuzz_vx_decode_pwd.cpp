// Encrypted password texts as an operator or a companion program hands them to the exported
// decoder: the input, cut at its first NUL, is the text.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "vxpasswd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string pwd = "previous";
    const bool ok = vx_decode_pwd(text.c_str(), &pwd);
    // A failure leaves the caller's string alone; a secret is 16 bytes shorter than the
    // plaintext, which is never longer than the decoded text.
    if (!ok) ZZ_FUZZ_CHECK(pwd == "previous");
    if (ok) ZZ_FUZZ_CHECK(pwd.size() <= text.size());
    if (text.c_str()[0] == '\0') ZZ_FUZZ_CHECK(ok && pwd.empty());
    ZZ_FUZZ_CHECK(!vx_decode_pwd(nullptr, &pwd) && !vx_decode_pwd(text.c_str(), nullptr));
    return 0;
}
