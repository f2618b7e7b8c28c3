// Reading the latest-build answer. The server is outside our control, so the
// rules are strict about types (a wrong type fails the whole answer) and
// lenient about everything else (unknown keys, letter case, trailing bytes).
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/latest_response.hpp"

namespace protocol {
namespace {

using Json = nlohmann::json;

// Compares an object key with a field's lower-case ASCII name, ignoring letter
// case. Besides ASCII, two characters fold onto the letters of our names: the
// Kelvin sign onto "k" and the long s onto "s".
bool foldEquals(std::string_view key, std::string_view name) {
    std::size_t i = 0;
    for (char want : name) {
        if (i >= key.size()) return false;
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if (c != static_cast<unsigned char>(want)) return false;
            ++i;
        } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else {
            return false;
        }
    }
    return i == key.size();
}

// The value of one field as decoded from one object: an exactly named key wins
// over keys that match only without letter case; among equals the last counts.
template <class T>
struct Candidate {
    std::optional<T> exact;
    std::optional<T> folded;
    void offer(T value, bool isExact) { (isExact ? exact : folded) = std::move(value); }
    T pick() const { return exact ? *exact : folded ? *folded : T{}; }
};

enum class Field { None, Status, Data, Version, Platform, Size, SHA256, UploadedAt, IndexSHA256, Statement, Signature, ManifestSHA256, Channel, Notes, ManifestPatchFrom };

const char* fieldName(Field f) {
    namespace k = latest_keys;
    switch (f) {
        case Field::Status: return k::kStatus;
        case Field::Data: return k::kData;
        case Field::Version: return k::kVersion;
        case Field::Platform: return k::kPlatform;
        case Field::Size: return k::kSize;
        case Field::SHA256: return k::kSha256;
        case Field::UploadedAt: return k::kUploadedAt;
        case Field::IndexSHA256: return k::kIndexSha256;
        case Field::Statement: return k::kStatement;
        case Field::Signature: return k::kSignature;
        case Field::ManifestSHA256: return k::kManifestSha256;
        case Field::Channel: return k::kChannel;
        case Field::Notes: return k::kNotes;
        case Field::ManifestPatchFrom: return k::kManifestPatchFrom;
        case Field::None: break;
    }
    return "";
}

struct DataObject {
    Candidate<std::string> version, platform, sha256, uploadedAt, indexSHA256, statement, signature, manifestSHA256,
        manifestPatchFrom;
    Candidate<std::int64_t> size;
    Candidate<std::string> channel, notes;
    LatestInfo pick() const {
        return LatestInfo{version.pick(),     platform.pick(),    size.pick(),      sha256.pick(),
                          uploadedAt.pick(),  indexSHA256.pick(), statement.pick(), signature.pick(),
                          manifestSHA256.pick(), channel.pick(),  notes.pick(), manifestPatchFrom.pick()};
    }
};

// Decodes while parsing, so nothing but the fields is kept, whatever the
// answer's size or nesting.
class LatestDecoder : public nlohmann::json_sax<Json> {
public:
    bool null() override { return scalar("null", [] { return true; }); }
    bool boolean(bool) override { return scalar("a boolean", [] { return false; }); }
    bool number_integer(number_integer_t v) override { return integer(v, std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return integer(std::nullopt, std::to_string(v));
        return integer(static_cast<std::int64_t>(v), std::to_string(v));
    }
    bool number_float(number_float_t, const string_t& text) override { return integer(std::nullopt, text); }
    bool string(string_t& v) override {
        if (skip_ > 0) return true;
        if (depth_ == 0) return typeError("the answer", "a string", "an object");
        Field f = take();
        switch (f) {
            case Field::None: return true;
            case Field::Status: status_.offer(v, exact_); return true;
            case Field::Version: current_.version.offer(v, exact_); return true;
            case Field::Platform: current_.platform.offer(v, exact_); return true;
            case Field::SHA256: current_.sha256.offer(v, exact_); return true;
            case Field::UploadedAt: current_.uploadedAt.offer(v, exact_); return true;
            case Field::IndexSHA256: current_.indexSHA256.offer(v, exact_); return true;
            case Field::Statement: current_.statement.offer(v, exact_); return true;
            case Field::Signature: current_.signature.offer(v, exact_); return true;
            case Field::ManifestSHA256: current_.manifestSHA256.offer(v, exact_); return true;
            case Field::Channel: current_.channel.offer(v, exact_); return true;
            case Field::Notes: current_.notes.offer(v, exact_); return true;
            case Field::ManifestPatchFrom: current_.manifestPatchFrom.offer(v, exact_); return true;
            case Field::Size: return typeError("\"size\"", "a string", "an integer");
            case Field::Data: return typeError("\"data\"", "a string", "an object");
        }
        return true;
    }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        if (depth_ == 0) return depth_ = 1, true;
        Field f = take();
        if (f == Field::None) return skip_ = 1, true;
        if (f == Field::Data) {
            current_ = DataObject{};
            dataExact_ = exact_;
            depth_ = 2;
            return true;
        }
        return typeError(quoted(f), "an object", f == Field::Size ? "an integer" : "a string");
    }
    bool end_object() override {
        if (skip_ > 0) return --skip_, true;
        if (depth_ == 2) data_.offerAll(current_, dataExact_);
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        if (depth_ == 0) return typeError("the answer", "an array", "an object");
        Field f = take();
        if (f == Field::None) return skip_ = 1, true;
        return typeError(quoted(f), "an array", expected(f));
    }
    bool end_array() override { return --skip_, true; }

    bool key(string_t& k) override {
        if (skip_ > 0) return true;
        pending_ = Field::None;
        static constexpr Field top[] = {Field::Status, Field::Data};
        static constexpr Field inner[] = {Field::Version,    Field::Platform,    Field::Size,
                                          Field::SHA256,     Field::UploadedAt,  Field::IndexSHA256,
                                          Field::Statement,  Field::Signature,   Field::ManifestSHA256,
                                          Field::Channel,    Field::Notes,       Field::ManifestPatchFrom};
        std::span<const Field> fields = depth_ == 1 ? std::span<const Field>(top) : std::span<const Field>(inner);
        for (Field f : fields) {
            if (k == fieldName(f)) {
                pending_ = f;
                exact_ = true;
                return true;
            }
        }
        for (Field f : fields) {
            if (foldEquals(k, fieldName(f))) {
                pending_ = f;
                exact_ = false;
                return true;
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The library prefixes its messages with an identifier like "[json.exception.parse_error.101] ".
        std::string text = e.what();
        if (auto close = text.find("] "); text.starts_with("[json.exception") && close != std::string::npos)
            text.erase(0, close + 2);
        return fail(text);
    }

    apiResponse result() const { return apiResponse{status_.pick(), dataPick()}; }
    const std::string& error() const { return error_; }

private:
    // All data objects of the envelope, one candidate each.
    struct DataCandidates {
        std::optional<LatestInfo> exact, folded;
        void offerAll(const DataObject& d, bool isExact) { (isExact ? exact : folded) = d.pick(); }
    };

    LatestInfo dataPick() const { return data_.exact ? *data_.exact : data_.folded ? *data_.folded : LatestInfo{}; }

    Field take() {
        Field f = pending_;
        pending_ = Field::None;
        return f;
    }
    static std::string quoted(Field f) { return std::string("\"") + fieldName(f) + "\""; }
    static const char* expected(Field f) {
        return f == Field::Size ? "an integer" : f == Field::Data ? "an object" : "a string";
    }

    // A scalar other than a string or a number; `accepts` says whether a field takes it.
    template <class Accepts>
    bool scalar(const char* what, Accepts accepts) {
        if (skip_ > 0) return true;
        if (depth_ == 0) return accepts() ? true : typeError("the answer", what, "an object");
        Field f = take();
        if (f == Field::None || accepts()) return true;
        return typeError(quoted(f), what, expected(f));
    }
    bool integer(std::optional<std::int64_t> value, const std::string& text) {
        if (skip_ > 0) return true;
        if (depth_ == 0) return typeError("the answer", "a number", "an object");
        Field f = take();
        if (f == Field::None) return true;
        if (f != Field::Size) return typeError(quoted(f), "a number", expected(f));
        if (!value) return fail("\"size\" must be a 64-bit integer, not " + text);
        current_.size.offer(*value, exact_);
        return true;
    }
    bool typeError(const std::string& what, const char* got, const char* want) {
        return fail(what + " must be " + want + ", not " + got);
    }
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    int depth_ = 0;  // 1 inside the envelope, 2 inside a "data" object
    int skip_ = 0;   // nesting inside a value that no field takes
    Field pending_ = Field::None;
    bool exact_ = false;
    bool dataExact_ = false;
    Candidate<std::string> status_;
    DataObject current_;     // the "data" object being read
    DataCandidates data_;    // one candidate per "data" object of the envelope
    std::string error_;
};

}  // namespace

core::Result<apiResponse> parseLatestResponse(std::string_view body) {
    LatestDecoder decoder;
    const bool ok = Json::sax_parse(body.begin(), body.end(), &decoder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/false);
    if (!ok) return core::fail(decoder.error().empty() ? std::string("malformed JSON") : decoder.error());
    return decoder.result();
}

}  // namespace protocol
