/*
 * Walks the body byte by byte through a small state machine kept in the object, so a value may be
 * split between pieces at any byte, even after a backslash. It only balances brackets and quotes;
 * whether the value is valid JSON is not checked. Returned counts are relative to the current
 * piece, not to the whole body.
 */
#include "updater/first_json_value.hpp"

namespace updater {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::size_t> FirstJsonValue::feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        switch (state_) {
            case State::Done:
                // The value ended in an earlier piece, so none of these bytes belong to it.
                return 0;
            case State::Before:
                if (isSpace(c)) break;
                if (c == '{' || c == '[') {
                    state_ = State::Container;
                    depth_ = 1;
                } else if (c == '"') {
                    state_ = State::String;
                } else {
                    state_ = State::Scalar;
                }
                break;
            case State::String:
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    state_ = State::Done;
                    return i + 1;
                }
                break;
            case State::Scalar:
                if (isSpace(c) || c == '{' || c == '[' || c == '"' || c == ',' || c == '}' || c == ']') {
                    state_ = State::Done;
                    // The byte that ends a scalar is not part of it: "12," gives 2, whereas a
                    // closing quote or bracket is counted.
                    return i;
                }
                break;
            case State::Container:
                // Brackets inside strings must not change the depth: {"a":"}"} ends at its ninth
                // byte, not its seventh.
                if (inString_) {
                    if (escaped_) {
                        escaped_ = false;
                    } else if (c == '\\') {
                        escaped_ = true;
                    } else if (c == '"') {
                        inString_ = false;
                    }
                } else if (c == '"') {
                    inString_ = true;
                } else if (c == '{' || c == '[') {
                    ++depth_;
                } else if (c == '}' || c == ']') {
                    // One counter serves both bracket kinds, so either closing bracket lowers it.
                    if (--depth_ == 0) {
                        state_ = State::Done;
                        return i + 1;
                    }
                }
                break;
        }
    }
    return std::nullopt;
}

}  // namespace updater
