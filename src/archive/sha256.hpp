// The archive code's name for the shared SHA-256.
#pragma once

#include "crypto/sha256.hpp"

namespace archive {

using Sha256 = crypto::Sha256;

}  // namespace archive
