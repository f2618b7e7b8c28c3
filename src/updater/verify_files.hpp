// Checking the installed files against the install record: every file's
// size and SHA-256, every link's target, hashed on a few threads.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "updater/beneath.hpp"
#include "updater/install_record.hpp"

namespace updater {

struct VerifyOutcome {
    std::size_t filesChecked = 0;
    std::vector<std::string> damaged;  // recorded paths that are missing or differ
};

// `onBytes` receives the bytes hashed so far and the total, at most every
// 100 ms and once at the end.
using VerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

core::Result<VerifyOutcome> verifyInstalled(std::stop_token stop, const InstallRoot& root, const InstallRecord& record,
                                            const VerifyProgress& onBytes, unsigned threads = 2);

}  // namespace updater
