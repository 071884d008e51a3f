// The texts a measurement records, kept in one place.
#pragma once

#include <string>

namespace korvane::extents {

// Recorded when the time budget or the file cap stops the walk.
inline constexpr const char* kBudgetReached =
    "Measurement budget reached; narrow the selection";
inline constexpr const char* kNotEnumerated = "A path could not be enumerated";
inline constexpr const char* kMetadataUnavailable = "Metadata unavailable";
inline constexpr const char* kCompressed =
    "Compressed data requires a different measurement method";
inline constexpr const char* kGranularityUnavailable =
    "Filesystem block granularity unavailable";
inline constexpr const char* kGranularityUnsupported =
    "Unsupported filesystem block granularity";
inline constexpr const char* kNoPhysicalExtent =
    "Filesystem did not return a physical extent";
// Recorded for a physical range that rounds past the int64 limit, or a next data offset that
// overflows.
inline constexpr const char* kExtentOverflow = "Extent overflow";
// Recorded when one file yields more than kMaxFileExtents extents.
inline constexpr const char* kExtentBudget = "Per-file extent budget reached";
// Recorded when the mapped union differs from the file's 512-byte block count.
inline constexpr const char* kNotReconciled =
    "Mapped extents do not reconcile with file block metadata";
// Recorded when the device, inode, size, mtime or block count differ after mapping.
inline constexpr const char* kFileChanged = "File changed during measurement";
inline constexpr const char* kDirectoryChanged =
    "Directory changed during measurement";

// Reported as the method field of every result, as kScope is its scope field.
inline constexpr const char* kMethod = "physical_extent_union";
inline constexpr const char* kScope =
    "Data extents referenced within this selection, shared extents counted "
    "once. Excludes filesystem metadata; snapshots and references outside the "
    "selection can retain these blocks. Not a deletion saving.";

// The system's text for `err` with its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace korvane::extents
