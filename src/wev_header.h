// One HTTP header of a request to be signed.
#pragma once

#include <string>

class Header {
public:
    explicit Header(const std::string& key);
    Header(const std::string& key, const std::string& value);

    std::string getKey() const { return mKey; }
    const std::string& getValue() const { return mValues; }
    void setValue(const std::string& value) { mValues = value; }

    // HTTP header names are case-insensitive: names that differ only in case compare
    // equal, so a set of headers holds at most one of them.
    bool operator<(const Header& other) const;

private:
    std::string mKey;      // name, in the case it was added with
    std::string mValues;   // value
};
