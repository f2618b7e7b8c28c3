// The table of operations the page can call: each entry turns a JSON array of
// arguments into the C++ arguments of one function, and its result or error
// back into JSON. App fills it and the shell calls it; neither links the other.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace bridge {

// What a call gives the page: a JSON result, or an error text.
struct CallOutcome {
    bool ok = true;
    nlohmann::json result;  // null when the operation returns nothing
    std::string error;

    static CallOutcome success(nlohmann::json value) { return {true, std::move(value), {}}; }
    static CallOutcome failure(std::string text) { return {false, nullptr, std::move(text)}; }

    // {"result": ...} or {"error": "..."}: the form both shell backends hand to the page.
    std::string toJson() const {
        nlohmann::json body = ok ? nlohmann::json{{"result", result}} : nlohmann::json{{"error", error}};
        return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

namespace binding_detail {

template <class T>
struct Argument;

template <>
struct Argument<std::string> {
    static constexpr const char* kKind = "a string";
    static std::optional<std::string> from(const nlohmann::json& j) {
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    }
};

template <>
struct Argument<bool> {
    static constexpr const char* kKind = "a boolean";
    static std::optional<bool> from(const nlohmann::json& j) {
        if (!j.is_boolean()) return std::nullopt;
        return j.get<bool>();
    }
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Argument<T> {
    static constexpr const char* kKind = "an integer";
    static std::optional<T> from(const nlohmann::json& j) {
        if (j.is_number_unsigned()) {
            const auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            const auto v = j.get<std::int64_t>();
            if (!std::in_range<T>(v)) return std::nullopt;
            return static_cast<T>(v);
        }
        // JavaScript has one number type: 3.0 is a whole number.
        if (j.is_number_float()) {
            const double v = j.get<double>();
            if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
            if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
                v >= std::ldexp(1.0, std::numeric_limits<T>::digits))
                return std::nullopt;
            return static_cast<T>(v);
        }
        return std::nullopt;
    }
};

template <std::floating_point T>
struct Argument<T> {
    static constexpr const char* kKind = "a number";
    static std::optional<T> from(const nlohmann::json& j) {
        if (!j.is_number()) return std::nullopt;
        return j.get<T>();
    }
};

template <>
struct Argument<nlohmann::json> {
    static constexpr const char* kKind = "JSON";
    static std::optional<nlohmann::json> from(const nlohmann::json& j) { return j; }
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, core::Error>> : std::true_type {};

template <class R>
CallOutcome toOutcome(R&& value) {
    using T = std::remove_cvref_t<R>;
    if constexpr (IsResult<T>::value) {
        if (!value) return CallOutcome::failure(value.error().message());
        if constexpr (std::is_void_v<typename T::value_type>) return CallOutcome::success(nullptr);
        else return CallOutcome::success(nlohmann::json(*value));
    } else {
        return CallOutcome::success(nlohmann::json(std::forward<R>(value)));
    }
}

inline std::string plural(std::size_t n) { return n == 1 ? "argument" : "arguments"; }

template <class... A, std::size_t... I>
std::optional<std::string> convertArguments(const std::string& name, const nlohmann::json& args,
                                            std::tuple<std::optional<A>...>& out, std::index_sequence<I...>) {
    std::optional<std::string> error;
    [[maybe_unused]] auto one = [&]<std::size_t K, class T>() {
        if (error) return;
        std::get<K>(out) = Argument<T>::from(args[K]);
        if (!std::get<K>(out))
            error = name + ": argument " + std::to_string(K + 1) + " must be " + Argument<T>::kKind + ", got " +
                    args[K].type_name();
    };
    (one.template operator()<I, A>(), ...);
    return error;
}

// Adapts `fn(A...) -> R` to the table's handler signature.
template <class R, class... A>
std::function<CallOutcome(const nlohmann::json&)> adapt(std::string name, std::function<R(A...)> fn) {
    return [name = std::move(name), fn = std::move(fn)](const nlohmann::json& args) -> CallOutcome {
        constexpr std::size_t count = sizeof...(A);
        if (args.size() != count)
            return CallOutcome::failure(name + " expects " + std::to_string(count) + " " + plural(count) + ", got " +
                                        std::to_string(args.size()));
        std::tuple<std::optional<std::remove_cvref_t<A>>...> converted;
        if (auto error = convertArguments<std::remove_cvref_t<A>...>(name, args, converted,
                                                                     std::index_sequence_for<A...>{}))
            return CallOutcome::failure(*error);
        auto invoke = [&]() -> R {
            return std::apply([&](auto&... a) -> R { return fn(*a...); }, converted);
        };
        if constexpr (std::is_void_v<R>) {
            invoke();
            return CallOutcome::success(nullptr);
        } else {
            return toOutcome(invoke());
        }
    };
}

}  // namespace binding_detail

class BindingTable {
public:
    using Handler = std::function<CallOutcome(const nlohmann::json& args)>;

    // Binds a member function of `object` under `name`; the object must outlive the table.
    template <class C, class R, class... A>
    void bind(std::string name, C& object, R (C::*method)(A...)) {
        bindFunction(name, std::function<R(A...)>([&object, method](A... a) -> R {
                         return (object.*method)(std::forward<A>(a)...);
                     }));
    }
    template <class C, class R, class... A>
    void bind(std::string name, const C& object, R (C::*method)(A...) const) {
        bindFunction(name, std::function<R(A...)>([&object, method](A... a) -> R {
                         return (object.*method)(std::forward<A>(a)...);
                     }));
    }
    template <class R, class... A>
    void bindFunction(std::string name, std::function<R(A...)> fn) {
        handlers_[name] = binding_detail::adapt(name, std::move(fn));
    }
    template <class F>
    void bindFunction(std::string name, F fn) {
        bindFunction(std::move(name), std::function(std::move(fn)));
    }

    bool contains(const std::string& name) const { return handlers_.contains(name); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, handler] : handlers_) out.push_back(name);
        return out;
    }

    // Runs one call on the calling thread. Nothing the page sends can make this
    // throw: every fault becomes an error text.
    CallOutcome invoke(const std::string& name, std::string_view argumentsJson) const {
        auto it = handlers_.find(name);
        if (it == handlers_.end()) return unknown(name);
        nlohmann::json args = nlohmann::json::parse(argumentsJson, nullptr, false);
        if (args.is_discarded()) return CallOutcome::failure(name + ": the arguments are not valid JSON");
        return run(name, it->second, args);
    }
    CallOutcome invokeParsed(const std::string& name, const nlohmann::json& arguments) const {
        auto it = handlers_.find(name);
        if (it == handlers_.end()) return unknown(name);
        return run(name, it->second, arguments);
    }

private:
    static CallOutcome unknown(const std::string& name) {
        return CallOutcome::failure("unknown operation \"" + name + "\"");
    }
    static CallOutcome run(const std::string& name, const Handler& handler, const nlohmann::json& args) {
        if (!args.is_array()) return CallOutcome::failure(name + ": the arguments must be a JSON array");
        try {
            return handler(args);
        } catch (const std::exception& e) {
            return CallOutcome::failure(name + " failed: " + e.what());
        } catch (...) {
            return CallOutcome::failure(name + " failed");
        }
    }

    std::map<std::string, Handler> handlers_;
};

}  // namespace bridge
