// The multipart form upload (POST of the build API's upload address): the
// form taken in as it arrives, the file straight to a staged file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api_routes.hpp"
#include "build_store.hpp"
#include "channel_set.hpp"
#include "multipart_reader.hpp"
#include "upload_rate.hpp"

namespace distserver {

inline constexpr std::size_t kFieldMaxBytes = 4096;

// The multipart form of an upload, taken in as it arrives: small fields in
// memory, the file straight to a staged file in the data directory.
class UploadForm {
public:
    UploadForm(BuildStore& store, std::uint64_t limit, const ChannelSet& channels)
        : store_(store), limit_(limit), channels_(&channels) {}

    bool onPart(const MultipartReader::Part& part) {
        if (Field* named = textField(part.name)) {
            Field& field = *named;
            if (field.present) return fail(400, "duplicate form field \"" + part.name + "\"");
            field.present = true;
            current_ = &field;
            inFile_ = false;
            return true;
        }
        current_ = nullptr;
        inFile_ = false;
        if (part.name != "file") return true;  // unknown fields are skipped
        if (file) return fail(400, "duplicate form field \"file\"");
        // Fields sent before the file are checked now, so a mistake costs no transfer.
        if (version.present) {
            if (auto problem = versionProblem(version.text)) return fail(400, *problem);
        }
        if (platform.present && !isKnownPlatform(platform.text)) return fail(400, kPlatformProblem);
        if (auto target = releaseTarget(); !target) return fail(400, target.error().message());
        auto staged = store_.stage();
        if (!staged) return fail(500, "cannot store the upload: " + staged.error().message());
        file = std::move(*staged);
        inFile_ = true;
        return true;
    }

    bool onData(std::string_view data) {
        if (inFile_) {
            if (auto st = file->write({data.data(), data.size()}); !st)
                return fail(500, "cannot store the upload: " + st.error().message());
        } else if (current_) {
            if (current_ == &notes) {
                if (notes.text.size() + data.size() > kMaxNotesBytes)
                    return fail(400, "the notes are longer than " + std::to_string(kMaxNotesBytes) + " bytes");
            } else if (current_->text.size() + data.size() > kFieldMaxBytes) {
                return fail(400, "a form field is too long");
            }
            current_->text.append(data);
        }
        return true;
    }

    // Counts body bytes against the limit, before they are parsed.
    bool count(std::size_t size) {
        received_ += size;
        if (received_ > limit_) return fail(413, "upload exceeds the limit of " + std::to_string(limit_) + " bytes");
        return true;
    }

    struct Field {
        bool present = false;
        std::string text;
    };
    Field version;
    Field platform;
    Field statement;  // base64 release statement and signature, sent together or not at all
    Field signature;
    Field channel;  // the release channel, "live" when absent
    Field notes;    // patch notes, UTF-8
    std::unique_ptr<StagedUpload> file;

    // The channel and notes the fields name, or why they cannot be published.
    core::Result<ReleaseTarget> releaseTarget() const {
        auto given = [](const Field& f) { return f.present ? std::optional<std::string>(f.text) : std::nullopt; };
        return releaseTargetOf(*channels_, given(channel), given(notes));
    }
    std::optional<std::pair<int, std::string>> failure;

private:
    Field* textField(const std::string& name) {
        if (name == "version") return &version;
        if (name == "platform") return &platform;
        if (name == "statement") return &statement;
        if (name == "signature") return &signature;
        if (name == "channel") return &channel;
        if (name == "notes") return &notes;
        return nullptr;
    }
    bool fail(int status, std::string reason) {
        failure.emplace(status, std::move(reason));
        return false;
    }

    BuildStore& store_;
    std::uint64_t limit_;
    const ChannelSet* channels_;
    std::uint64_t received_ = 0;
    Field* current_ = nullptr;
    bool inFile_ = false;
};

struct Upload {
    Upload(BuildStore& store, std::uint64_t limit, std::string boundary, const ChannelSet& channels)
        : form(store, limit, channels),
          reader(std::move(boundary), {.onPart = [this](const MultipartReader::Part& p) { return form.onPart(p); },
                                       .onData = [this](std::string_view d) { return form.onData(d); }}) {}
    UploadForm form;
    MultipartReader reader;
    UploadRate rate;
};

}  // namespace distserver
