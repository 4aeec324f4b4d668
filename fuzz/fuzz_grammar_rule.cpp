// SRGS grammars as the recognition task parses them for its settings.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "kv_param_grammar_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zz_fuzz::quiet();
    GrammarRule rule;
    rule.invoke(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
