#pragma once

#include "Platform/DnsSd/ServiceInstance.h"
#include "Platform/DnsSd/TxtRecord.h"

#include <optional>

namespace Platform::DnsSd {

// One entry of a browser's result set. The TXT record is there only for a browser made with
// Browser::Records::NamesAndTxt, and only once it has been looked up; it follows changes.
struct BrowseResult {
    ServiceInstance service;
    std::optional<TxtRecord> txt;

    friend bool operator==(const BrowseResult &, const BrowseResult &) = default;
};

} // namespace Platform::DnsSd
