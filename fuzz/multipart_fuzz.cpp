// The server's streaming form reader. The first byte picks the size of the
// pieces the body arrives in; the same body must read the same whatever they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "multipart_reader.hpp"

namespace {

// Feeds the body in slices of `piece` bytes and flattens what the callbacks report into one text:
// a part opens with its name and filename in brackets ("-" when it has no filename), and its data
// follows. Data chunks are joined without a mark, so where the reader happens to split them does
// not count as a difference.
std::string readAll(std::string_view body, std::size_t piece, bool& ok, bool& finished) {
    std::string seen;
    distserver::MultipartReader reader("XyZ", {.onPart =
                                                   [&](const distserver::MultipartReader::Part& p) {
                                                       seen += "\n[" + p.name + "|" + p.filename.value_or("-") + "]";
                                                       return true;
                                                   },
                                               .onData =
                                                   [&](std::string_view d) {
                                                       seen.append(d);
                                                       return true;
                                                   }});
    ok = true;
    // substr clamps the last slice: 10 bytes in pieces of 4 go in as 4, 4 and 2. A refused piece
    // ends the loop.
    for (std::size_t at = 0; at < body.size() && ok; at += piece) ok = reader.feed(body.substr(at, piece));
    finished = reader.finished();
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // From 1 to 64, never 0, which would keep the loop in readAll from advancing.
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool okWhole = false, finishedWhole = false, okPieces = false, finishedPieces = false;
    const std::string whole = readAll(body, body.size() + 1, okWhole, finishedWhole);
    const std::string pieces = readAll(body, piece, okPieces, finishedPieces);
    // The texts are compared only for accepted bodies, since how much is reported before a refusal
    // may depend on the slicing.
    if (okWhole != okPieces || finishedWhole != finishedPieces || (okWhole && whole != pieces)) std::abort();
    (void)distserver::MultipartReader::boundaryOf(body);
    return 0;
}
