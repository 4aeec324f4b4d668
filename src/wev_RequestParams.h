// Description of one HTTP request to be signed: method, host, path, query, body, headers.
#pragma once

#include <set>
#include <string>

#include "wev_header.h"

class RequestParams {
public:
    RequestParams() = default;
    RequestParams(const std::string& method, const std::string& host, const std::string& uri,
                  const std::string& queryParams);
    RequestParams(const std::string& method, const std::string& host, const std::string& uri,
                  const std::string& queryParams, const std::string& payload);
    virtual ~RequestParams() = default;

    std::string getMethod() const { return mMethod; }
    std::string getHost() const { return mHost; }
    std::string getUri() const { return mUri; }
    std::string getQueryParams() const { return mQueryParams; }
    std::string getPayload() const { return mPayload; }
    const std::set<Header>& getHeaders() const { return mHeaders; }

    // A header whose name equals an existing one ignoring case is not added: the first stays.
    void addHeader(const std::string& key, const std::string& value);
    void addHeader(const Header& header);

    // Adds "Host" (= the host) and "X-Sdk-Date" (= now) unless present; returns the
    // signing time, which is the value of "X-Sdk-Date" already there if there is one.
    std::string initHeaders();

private:
    std::string mMethod;
    std::string mHost;
    std::string mUri;
    std::string mQueryParams;
    std::string mPayload;
    std::set<Header> mHeaders;   // ordered by lower-cased name
};
