#include "publish_options.hpp"

#include "core/channel_name.hpp"

namespace publish {

const char* const kPublishUsage =
    "usage: tarvine-publish --server URL --platform PLATFORM (--version VERSION | --version-from-zip)\n"
    "                       [--channel CHANNEL] [--notes FILE] [--sign-key KEY.pem] [--json]\n"
    "                       [--no-resume] [--whole-zip] FILE.zip\n"
    "       tarvine-publish promote ... | rollback ...   (see tarvine-publish promote --help)\n"
    "\n"
    "  --server URL          the distribution server's address, as in the launcher's\n"
    "                        \"dist_server_url\" (for example https://dist.example.com/dist)\n"
    "  --platform PLATFORM   windows, macos, linux or webgl\n"
    "  --version VERSION     the build's version text\n"
    "  --version-from-zip    take the version from the Version.txt inside FILE.zip\n"
    "  --channel CHANNEL     the release channel the build goes live on (default live);\n"
    "                        other channels keep the build they serve\n"
    "  --notes FILE          the build's patch notes: UTF-8 text or a small Markdown\n"
    "                        subset, at most 8192 bytes, shown to players before updating\n"
    "  --sign-key KEY.pem    sign a release statement for the build with this Ed25519\n"
    "                        release key and send it along; launchers that trust\n"
    "                        release keys install only builds signed this way\n"
    "  --json                one JSON object per line on standard output instead of text\n"
    "  --resume              continue an upload of the same file that an earlier run did\n"
    "                        not finish, from where the server stopped receiving (the default)\n"
    "  --no-resume           start the upload afresh\n"
    "  --whole-zip           upload the whole archive, as servers without chunk\n"
    "                        publishing take it, even when the server takes chunks\n"
    "\n"
    "The admin key comes from the environment variable TARVINE_ADMIN_KEY, or else from\n"
    "the credential store entry the launcher keeps. Exit status: 0 when the server\n"
    "accepted the build, 1 when the upload failed, 2 for usage errors, 130 when interrupted.\n"
    "A server that offers resumable uploads gets the file in pieces it confirms: a lost\n"
    "connection is retried, and an interrupted run continues when run again.\n"
    "A server that takes chunks gets only the parts of the build it does not hold yet;\n"
    "one that does not gets the whole archive.\n";

core::Result<PublishOptions> parsePublishOptions(std::span<const std::string_view> args) {
    PublishOptions options;
    bool fromZip = false;
    bool haveServer = false;
    bool havePlatform = false;
    std::optional<std::string> file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::optional<std::string_view> inlineValue;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        auto value = [&]() -> core::Result<std::string> {
            if (inlineValue) return std::string(*inlineValue);
            if (i + 1 >= args.size()) return core::fail(std::string(name) + " needs a value");
            return std::string(args[++i]);
        };
        if (name == "--resume" || name == "--no-resume") {
            if (inlineValue) return core::fail(std::string(name) + " takes no value");
            options.resume = name == "--resume";
        } else if (name == "--json" || name == "--version-from-zip" || name == "--whole-zip") {
            if (inlineValue) return core::fail(std::string(name) + " takes no value");
            (name == "--json" ? options.json : name == "--whole-zip" ? options.wholeZip : fromZip) = true;
        } else if (name == "--server" || name == "--platform" || name == "--version" || name == "--sign-key" ||
                   name == "--channel" || name == "--notes") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            if (name == "--server") {
                options.server = *v;
                haveServer = true;
            } else if (name == "--platform") {
                options.platform = *v;
                havePlatform = true;
            } else if (name == "--channel") {
                if (!core::isChannelName(*v))
                    return core::fail("--channel must be a channel name: a lower-case letter, then up to 31 "
                                      "lower-case letters, digits or '-'");
                options.channel = *v;
            } else if (name == "--notes") {
                if (v->empty()) return core::fail("--notes needs a file");
                options.notesFile = *v;
            } else if (name == "--sign-key") {
                if (v->empty()) return core::fail("--sign-key needs a key file");
                options.signKey = *v;
            } else {
                options.version = *v;
            }
        } else if (name == "--") {
            for (++i; i < args.size(); ++i) {
                if (file) return core::fail("exactly one archive is published at a time");
                file = std::string(args[i]);
            }
        } else if (name.starts_with("-") && name.size() > 1) {
            return core::fail("unknown option " + std::string(name));
        } else {
            if (file) return core::fail("exactly one archive is published at a time");
            file = std::string(name);
        }
    }
    if (!haveServer || options.server.empty()) return core::fail("--server URL is required");
    if (!havePlatform) return core::fail("--platform PLATFORM is required");
    if (options.version && fromZip) return core::fail("give either --version or --version-from-zip, not both");
    if (!options.version && !fromZip) return core::fail("give --version VERSION or --version-from-zip");
    if (!file) return core::fail("no archive given");
    options.file = *file;
    return options;
}

}  // namespace publish
