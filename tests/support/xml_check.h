// What a strict XML parser makes of a result document: expat, the parser UniMRCP's own NLSML
// reader is built on.
#pragma once

#include <string>

namespace zz_test {

struct XmlCheck {
    bool well_formed = false;
    std::string error;     // expat's reason and position when not well-formed
    std::string input;     // character data of the first <input> element
    bool has_input = false;
};

// doc parsed as UTF-8 whatever its declaration says. A GBK document (gbk true) is transcoded to
// UTF-8 first, since neither expat nor UniMRCP's NLSML reader knows GBK; bytes that are not
// GBK make it not well-formed.
XmlCheck expat_check(const std::string& doc, bool gbk = false);

}  // namespace zz_test
