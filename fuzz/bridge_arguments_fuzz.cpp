// A bridge call's arguments as the page (or anything posing as it) sends
// them: the first byte picks an operation of a representative signature, the
// rest is the JSON array. Nothing may escape as an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/binding_table.hpp"

namespace {

const bridge::BindingTable& table() {
    static const bridge::BindingTable t = [] {
        bridge::BindingTable b;
        b.bindFunction("None", [] {});
        b.bindFunction("Text", [](const std::string& s) { return s; });
        b.bindFunction("Flag", [](bool v) { return !v; });
        b.bindFunction("Count", [](int v) { return v; });
        b.bindFunction("Size", [](std::int64_t v) { return v; });
        b.bindFunction("Unsigned", [](std::uint32_t v) { return v; });
        b.bindFunction("Ratio", [](double v) { return v; });
        b.bindFunction("Three", [](const std::string& a, std::int64_t b, bool c) { return a + std::to_string(b) + (c ? "y" : "n"); });
        b.bindFunction("Fails", [](const std::string& s) -> core::Result<std::string> { return core::fail(s); });
        return b;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const names[] = {"None", "Text", "Flag", "Count", "Size", "Unsigned", "Ratio", "Three", "Fails", "Missing"};
    const std::string name = names[data[0] % (sizeof names / sizeof names[0])];
    const auto outcome = table().invoke(name, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    (void)outcome.toJson();
    return 0;
}
