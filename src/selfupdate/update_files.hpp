// What the two kinds of launcher update (the executable alone, a whole
// signed bundle) fetch alike: small files beside the launcher, and a
// statement with its signature checked against the update key.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace selfupdate {

// BASE/NAME, whole, within the query's 15-second limit; `what` names it in errors.
core::Result<std::string> fetchSmall(std::stop_token stop, const std::string& baseURL, const char* name,
                                     std::size_t limit, const char* what);

// The bytes of the statement BASE/NAME once its signature BASE/SIGNATURE_NAME,
// fetched first, verifies under `publicKey`.
core::Result<std::string> fetchSignedStatement(std::stop_token stop, const std::string& baseURL, const char* name,
                                               const char* signatureName, const std::string& publicKey);

// "refusing launcher version ..." unless `offered` is newer than `current`.
core::Status checkNewer(std::int64_t offered, std::int64_t current);

}  // namespace selfupdate
