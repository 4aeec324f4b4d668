/*
 * Holds the request description that Signer reads. Headers go into a set ordered by lower-cased
 * name, so adding a name already present in any case keeps the first value. initHeaders must run
 * before signing, because it completes the header set.
 */
#include "wev_RequestParams.h"

#include <ctime>

#include "wev_constants.h"
#include "wev_utils.h"

RequestParams::RequestParams(const std::string& method, const std::string& host, const std::string& uri,
                             const std::string& queryParams)
    : mMethod(method), mHost(host), mUri(uri), mQueryParams(queryParams)
{
}

RequestParams::RequestParams(const std::string& method, const std::string& host, const std::string& uri,
                             const std::string& queryParams, const std::string& payload)
    : mMethod(method), mHost(host), mUri(uri), mQueryParams(queryParams), mPayload(payload)
{
}

void RequestParams::addHeader(const std::string& key, const std::string& value)
{
    mHeaders.insert(Header(key, value));
}

void RequestParams::addHeader(const Header& header)
{
    mHeaders.insert(header);
}

std::string RequestParams::initHeaders()
{
    // Host is taken from mHost only when the caller has not set it.
    if (mHeaders.find(Header(defaults::host)) == mHeaders.end()) {
        addHeader(defaults::host, mHost);
    }
    const auto date = mHeaders.find(Header(defaults::dateFormat));
    // An X-Sdk-Date that is already set is kept and returned, so the signing time matches the
    // header sent.
    if (date != mHeaders.end()) return date->getValue();
    const std::string now = toISO8601Time(std::time(nullptr));
    addHeader(defaults::dateFormat, now);
    return now;
}
