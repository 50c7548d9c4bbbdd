// Every warning and confidence-reason code the NTFS driver writes, in one place. A code
// with a trailing colon is followed by a detail (a count or a time).
#pragma once

#include <string_view>

namespace vl::fs::ntfs::codes {

// Scan warnings.
inline constexpr std::string_view kBootSectorBackupUsed = "boot_sector_backup_used";
inline constexpr std::string_view kBootSectorReconstructed = "boot_sector_reconstructed";
inline constexpr std::string_view kVolumeTruncated = "volume_truncated";
inline constexpr std::string_view kMftMirrorUsed = "mft_mirror_used";
inline constexpr std::string_view kMftAttributeListUnresolved = "mft_attribute_list_unresolved";
inline constexpr std::string_view kBitmapUnavailable = "bitmap_unavailable";
inline constexpr std::string_view kMaxCandidatesReached = "max_candidates_reached";
inline constexpr std::string_view kTooManyConsecutiveReadErrors = "too_many_consecutive_read_errors";
inline constexpr std::string_view kUsnJournalUnreadable = "usn_journal_unreadable";
inline constexpr std::string_view kI30SlackSkippedNameLimit = "i30_slack_skipped_name_limit";
inline constexpr std::string_view kIndexScanLimitReached = "index_scan_limit_reached";
inline constexpr std::string_view kBadFixupRecordsPrefix = "bad_fixup_records:";
inline constexpr std::string_view kBaadRecordsPrefix = "baad_records:";
inline constexpr std::string_view kCorruptRecordsPrefix = "corrupt_records:";

// Damage found in a FILE record; each becomes a confidence reason of its candidate.
inline constexpr std::string_view kBytesUsedExceedsRecord = "bytes_used_exceeds_record";
// Like the other codes of this group, it also brings the candidate down to low confidence.
inline constexpr std::string_view kAttributeWalkCorrupt = "attribute_walk_corrupt";
inline constexpr std::string_view kAttributeLimitReached = "attribute_limit_reached";
inline constexpr std::string_view kResidentValueOutOfBounds = "resident_value_out_of_bounds";
inline constexpr std::string_view kFileNameCorrupt = "file_name_corrupt";
inline constexpr std::string_view kAttributeNameCorrupt = "attribute_name_corrupt";
inline constexpr std::string_view kNamedAttributeLimitReached = "named_attribute_limit_reached";
inline constexpr std::string_view kNonResidentHeaderCorrupt = "non_resident_header_corrupt";
inline constexpr std::string_view kDataRunsInvalid = "data_runs_invalid";

// Candidate warning: the record read well in the record pass and not when it was read again
// for the candidate, which holds only what the pass saw (its kind and whether it was in use).
inline constexpr std::string_view kMftRecordUnreadable = "mft_record_unreadable";

// Confidence reasons.
inline constexpr std::string_view kNoFileName = "no_file_name";
// Lowers the confidence to low, and is what keeps a record without a data attribute from being
// dropped.
inline constexpr std::string_view kAttributeListUnresolved = "attribute_list_unresolved";
inline constexpr std::string_view kMftRecordIntact = "mft_record_intact";
// Such a candidate gets no bitmap reason, because its clusters are rightly marked as used.
inline constexpr std::string_view kFileInUse = "file_in_use";
// Set when resident data carries the compressed or encrypted flag; confidence becomes unknown
// although the bytes are kept.
inline constexpr std::string_view kNtfsResidentFlagsUnsupported = "ntfs_resident_flags_unsupported";
// The data came from the record itself and is in inline_data, so there are no extents.
inline constexpr std::string_view kResidentData = "resident_data";
// Not given to encrypted files or to compressed ones over the size limit, whose runs are not used.
inline constexpr std::string_view kDataRunsDecoded = "data_runs_decoded";
// Says only that the file is compressed and within the size limit. The result of decompression is
// added later as one of the lznt1 or budget codes.
inline constexpr std::string_view kNtfsCompressed = "ntfs_compressed";
// Lowers the confidence to low, for plain and compressed files alike.
inline constexpr std::string_view kDataRunsDiscontinuous = "data_runs_discontinuous";
// Does not stand alone: the code added right after it gives the cause, either the file's size or
// the spent budget.
inline constexpr std::string_view kNtfsCompressedUnsupported = "ntfs_compressed_unsupported";
inline constexpr std::string_view kCompressedFileTooLarge = "compressed_file_too_large";
// Goes with unknown confidence and integrity, and with a candidate that has a size but no data.
inline constexpr std::string_view kNtfsEncryptedUnsupported = "ntfs_encrypted_unsupported";
// The runs end before the data size is reached; the extents that do exist are still kept.
inline constexpr std::string_view kRunsShorterThanSize = "runs_shorter_than_size";
// Comes from the attribute's flag or from a sparse extent found in the runs. It informs and leaves
// the confidence alone.
inline constexpr std::string_view kSparseRuns = "sparse_runs";
// Added at most once, however many extents pass the end of the source.
inline constexpr std::string_view kExtentBeyondSource = "extent_beyond_source";
inline constexpr std::string_view kDataAttributeInvalid = "data_attribute_invalid";
// Appears only together with the unresolved attribute list code, since other records without data
// give no candidate.
inline constexpr std::string_view kDataNotFound = "data_not_found";
// This code and the next two exclude each other: a bitmap check adds exactly one of them.
inline constexpr std::string_view kBitmapUnchecked = "bitmap_unchecked";
// One cluster in use is enough, and caps the confidence at low.
inline constexpr std::string_view kClustersReallocated = "clusters_reallocated";
inline constexpr std::string_view kClustersFreeInBitmap = "clusters_free_in_bitmap";
inline constexpr std::string_view kParentUnknown = "parent_unknown";
inline constexpr std::string_view kNameFromUsnJournal = "name_from_usn_journal";
inline constexpr std::string_view kUsnDeleteEvent = "usn_delete_event";
inline constexpr std::string_view kUsnDeletedAtPrefix = "usn_deleted_at:";
inline constexpr std::string_view kIndexSlackNameOnly = "index_slack_name_only";
inline constexpr std::string_view kFoundInI30Slack = "found_in_i30_slack";
inline constexpr std::string_view kFileReferenceOverwritten = "file_reference_overwritten";
inline constexpr std::string_view kMftRecordReused = "mft_record_reused";
inline constexpr std::string_view kStaleIndexBlock = "stale_index_block";
// Depends on the order of the files, since those handled earlier have used up the shared budget.
inline constexpr std::string_view kDecompressionBudgetExhausted = "decompression_budget_exhausted";
inline constexpr std::string_view kLznt1Decompressed = "lznt1_decompressed";
// Covers any failure on the way, including unusable runs and failed cluster reads, not just bad
// LZNT1 data.
inline constexpr std::string_view kLznt1DecompressFailed = "lznt1_decompress_failed";

}  // namespace vl::fs::ntfs::codes
