// The error of a failed system call on a path, worded the way every layer
// reports one: "<operation> <path>: <system's text>".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace core {

inline Error systemError(const std::string& operation, const std::string& path, int code) {
    return Error(operation + " " + path + ": " + std::strerror(code),
                 code == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace core
