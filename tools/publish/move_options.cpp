#include "move_options.hpp"

#include <algorithm>
#include <map>

#include "core/channel_name.hpp"

namespace publish {

const char* const kMoveUsage =
    "usage: tarvine-publish promote --server URL --platform PLATFORM --version VERSION\n"
    "                               --from CHANNEL --to CHANNEL [--sign-key KEY.pem] [--json]\n"
    "       tarvine-publish rollback --server URL --platform PLATFORM --channel CHANNEL\n"
    "                                --to VERSION [--sign-key KEY.pem] [--json]\n"
    "\n"
    "  promote      points channel --to at the build VERSION that channel --from serves now\n"
    "  rollback     points --channel at the build --to, which the server still holds\n"
    "  --sign-key   signs a new release statement for the build on that channel, with a\n"
    "               fresh sequence, so launchers that trust release keys take it as the\n"
    "               newest release\n"
    "\n"
    "Nothing is uploaded. The admin key comes from TARVINE_ADMIN_KEY or the launcher's\n"
    "credential store. Exit status: 0 when the server moved the channel, 1 when it did\n"
    "not, 2 for usage errors.\n";

namespace {

// The values of `names` in `args`, each given once; nothing else allowed but --json.
core::Result<std::map<std::string, std::string>> valuesOf(std::span<const std::string_view> args,
                                                          std::initializer_list<std::string_view> names, bool& json) {
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inlineValue;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "--json") {
            if (inlineValue) return core::fail("--json takes no value");
            json = true;
            continue;
        }
        if (std::find(names.begin(), names.end(), name) == names.end())
            return core::fail("unknown option " + std::string(name));
        std::string value;
        if (inlineValue) {
            value = std::string(*inlineValue);
        } else {
            if (i + 1 >= args.size()) return core::fail(std::string(name) + " needs a value");
            value = std::string(args[++i]);
        }
        if (value.empty()) return core::fail(std::string(name) + " needs a value");
        if (!values.emplace(std::string(name), value).second) return core::fail(std::string(name) + " is given twice");
    }
    return values;
}

core::Status needs(const std::map<std::string, std::string>& values, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!values.contains(name)) return core::fail(std::string(name) + " is required");
    return {};
}

core::Status checkChannel(const std::string& option, const std::string& name) {
    if (core::isChannelName(name)) return {};
    return core::fail(option + " must be a channel name: a lower-case letter, then up to 31 lower-case letters, "
                               "digits or '-'");
}

}  // namespace

core::Result<MoveOptions> parsePromoteOptions(std::span<const std::string_view> args) {
    MoveOptions options;
    auto values = valuesOf(args, {"--server", "--platform", "--version", "--from", "--to", "--sign-key"}, options.json);
    if (!values) return std::unexpected(values.error());
    if (auto st = needs(*values, {"--server", "--platform", "--version", "--from", "--to"}); !st)
        return std::unexpected(st.error());
    auto& v = *values;
    options.server = v["--server"];
    options.platform = v["--platform"];
    options.version = v["--version"];
    options.from = v["--from"];
    options.channel = v["--to"];
    if (auto st = checkChannel("--from", *options.from); !st) return std::unexpected(st.error());
    if (auto st = checkChannel("--to", options.channel); !st) return std::unexpected(st.error());
    if (*options.from == options.channel) return core::fail("--from and --to name the same channel");
    if (v.contains("--sign-key")) options.signKey = v["--sign-key"];
    return options;
}

core::Result<MoveOptions> parseRollbackOptions(std::span<const std::string_view> args) {
    MoveOptions options;
    auto values = valuesOf(args, {"--server", "--platform", "--channel", "--to", "--sign-key"}, options.json);
    if (!values) return std::unexpected(values.error());
    if (auto st = needs(*values, {"--server", "--platform", "--channel", "--to"}); !st) return std::unexpected(st.error());
    auto& v = *values;
    options.server = v["--server"];
    options.platform = v["--platform"];
    options.channel = v["--channel"];
    options.version = v["--to"];
    if (auto st = checkChannel("--channel", options.channel); !st) return std::unexpected(st.error());
    if (v.contains("--sign-key")) options.signKey = v["--sign-key"];
    return options;
}

}  // namespace publish
