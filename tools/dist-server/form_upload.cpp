// The form upload's requests: refused from the header when they can be,
// the body fed to the form as it arrives, the build published off the
// library's threads.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "http_front.hpp"
#include "release/upload_check.hpp"

namespace distserver {

HttpFront::Result HttpFront::beginUpload(Exchange& e) {
    if (!keys_.accepts(e.header("X-Admin-Key")))
        return refuseEarly(e, 401, "invalid admin key");
    const std::string tooLarge = "upload exceeds the limit of " + std::to_string(options_.maxUploadBytes) + " bytes";
    if (e.declaredLength().value_or(0) > options_.maxUploadBytes) return refuseEarly(e, 413, tooLarge);
    auto boundary = MultipartReader::boundaryOf(e.header(MHD_HTTP_HEADER_CONTENT_TYPE));
    if (!boundary) return refuseEarly(e, 400, "expected a multipart/form-data body");
    e.state<Streaming>()->upload = std::make_unique<Upload>(store_, options_.maxUploadBytes, std::move(*boundary), channels_);
    return MHD_YES;
}

HttpFront::Result HttpFront::continueUpload(Exchange& e, std::string_view data) {
    Upload& upload = *e.state<Streaming>()->upload;
    if (!data.empty()) {
        if (!upload.rate.count(data.size())) return refuse(e, 408, "the upload is too slow");
        if (!upload.form.count(data.size()) || !upload.reader.feed(data)) {
            if (upload.form.failure) return refuse(e, upload.form.failure->first, upload.form.failure->second);
            return refuse(e, 400, "the form is malformed or ended early");
        }
        return MHD_YES;
    }
    // The whole body is in. The form goes with this call, so that a
    // staged file that is not published is gone before the answer leaves.
    const bool finished = upload.reader.finished();
    UploadForm form = std::move(upload.form);
    e.state<Streaming>()->upload.reset();
    if (!finished) return answer(e, 400, "the form is malformed or ended early");
    if (!form.version.present) return answer(e, 400, "missing form field \"version\"");
    if (!form.platform.present) return answer(e, 400, "missing form field \"platform\"");
    if (!form.file) return answer(e, 400, "missing form field \"file\"");
    if (auto problem = versionProblem(form.version.text)) return answer(e, 400, *problem);
    if (!isKnownPlatform(form.platform.text)) return answer(e, 400, kPlatformProblem);
    if (form.statement.present != form.signature.present)
        return answer(e, 400, "a statement and its signature are sent together");
    if (auto target = form.releaseTarget(); !target) return answer(e, 400, target.error().message());
    return publishThenAnswer(e, [this, form = std::make_shared<UploadForm>(std::move(form))] {
        auto result = publishForm(*form);
        // A staged file that is not published is gone before the answer leaves.
        form->file.reset();
        return result;
    });
}

std::pair<PlainAnswer, const char*> HttpFront::publishForm(UploadForm& form) {
    auto text = [](int status, std::string body) {
        return std::pair<PlainAnswer, const char*>{PlainAnswer{.status = status, .headers = {}, .body = std::move(body)},
                                                   httpd::kTextType};
    };
    const auto target = form.releaseTarget();
    if (!target) return text(400, target.error().message());
    if (form.statement.present) {
        // Only the studio's launchers can tell a good signature; the server
        // can tell a statement made for another build.
        auto digest = form.file->seal();
        if (!digest) return text(500, "cannot store the upload: " + digest.error().message());
        const auto uploaded =
            release::uploadedBuild(form.platform.text, form.version.text, *digest, form.file->size(), target->channel,
                                   target->notesSha256());
        if (auto problem = release::uploadStatementProblem(form.statement.text, form.signature.text, uploaded))
            return text(400, *problem);
    }

    auto build = store_.publish(*form.file, form.version.text, form.platform.text, form.statement.text,
                                form.signature.text, *target);
    if (!build) return text(500, "cannot publish the build: " + build.error().message());
    if (options_.accessLog) {
        std::fprintf(stderr, "published %s for %s: %lld bytes, sha256 %s\n", build->version.c_str(),
                     build->platform.c_str(), static_cast<long long>(build->size), build->sha256.c_str());
    }
    return {PlainAnswer{.status = 200, .headers = {}, .body = nlohmann::json{{"status", "ok"}, {"data", *build}}.dump()},
            "application/json"};
}

}  // namespace distserver
