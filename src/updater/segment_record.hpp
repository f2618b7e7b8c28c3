// Which bytes of a partial archive are data. A segmented transfer writes the
// file at several offsets at once, so it has holes that read as zeros; the
// record kept beside it ("<partial>.segments") is then the only word on
// which bytes were written. Without a record the partial file is a plain
// prefix of the archive, as a single stream appends it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "updater/byte_spans.hpp"

namespace updater {

std::string segmentRecordPath(const std::string& partialFile);

// The bytes of the partial file of an archive of `size` bytes that are data:
// the record's spans that lie within the file, else the whole file as a
// prefix. Nothing when the file is missing, and nothing either when its
// record cannot be read or was made for another size.
ByteSpans heldBytes(const std::string& partialFile, std::int64_t size);

// Replaces the record whole (by a rename). The caller has made sure the
// bytes it names are on disk first.
core::Status writeSegmentRecord(const std::string& partialFile, std::int64_t size, const ByteSpans& held);

// Turns a recorded partial file back into a plain prefix for a single stream
// to append to: the file is cut where its held prefix ends, then the record
// goes. A crash in between leaves a record that still tells the truth.
core::Status settleToPrefix(const std::string& partialFile, std::int64_t size);

// Removes the partial file, then its record and its validator (in this
// order, so a record never outlives the bytes it names with a new file).
void discardPartial(const std::string& partialFile);

}  // namespace updater
