// Every warning and confidence-reason code of the ext driver's own, in one place (the codes
// every driver shares are in fs/common/codes.h). A code with a trailing colon is followed
// by a detail (a count, a sequence or a time).
#pragma once

#include <string_view>

namespace vl::fs::ext::codes {

// Scan warnings.
inline constexpr std::string_view kBadGroupDescriptorsPrefix = "bad_group_descriptors:";
// Kept apart from bitmap_unchecked, which build_ext_candidate puts on each deleted file of a
// bigalloc volume.
inline constexpr std::string_view kBigallocBitmapUnchecked = "bigalloc_bitmap_unchecked";
inline constexpr std::string_view kDirectoryBlockUnreadable = "directory_block_unreadable";
inline constexpr std::string_view kDirectoryInodeUnreadable = "directory_inode_unreadable";
inline constexpr std::string_view kDirectoryMapDamaged = "directory_map_damaged";
inline constexpr std::string_view kDirectoryTruncatedAtCap = "directory_truncated_at_cap";
inline constexpr std::string_view kDirectoryReadLimitReached = "directory_read_limit_reached";
inline constexpr std::string_view kExternalJournalUnsupported = "external_journal_unsupported";
inline constexpr std::string_view kInodeScanTruncatedAtCap = "inode_scan_truncated_at_cap";
inline constexpr std::string_view kJournalInodeUnmapped = "journal_inode_unmapped";
inline constexpr std::string_view kJournalInodeUnreadable = "journal_inode_unreadable";
inline constexpr std::string_view kJournalNeedsRecovery = "journal_needs_recovery";
inline constexpr std::string_view kJournalScanCancelled = "journal_scan_cancelled";
inline constexpr std::string_view kJournalSuperblockInvalid = "journal_superblock_invalid";
inline constexpr std::string_view kJournalTagLimitReached = "journal_tag_limit_reached";
inline constexpr std::string_view kJournalUnreadable = "journal_unreadable";
// Pushed by emit_ext_candidate when a selected file no longer fits under the limit; files of kinds
// not selected never trigger it.
inline constexpr std::string_view kMaxCandidatesReached = "max_candidates_reached";
inline constexpr std::string_view kMaxDirectoriesReached = "max_directories_reached";
inline constexpr std::string_view kMaxDirectoryDepthReached = "max_directory_depth_reached";
inline constexpr std::string_view kNameMapLimitReached = "name_map_limit_reached";

// Block-map warnings, copied to the candidate of a file.
inline constexpr std::string_view kBlockMapTooLarge = "block_map_too_large";
inline constexpr std::string_view kBlockPointerOutOfRange = "block_pointer_out_of_range";
inline constexpr std::string_view kExtentDepthMismatch = "extent_depth_mismatch";
inline constexpr std::string_view kExtentHeaderInvalid = "extent_header_invalid";
inline constexpr std::string_view kExtentIndexOutOfRange = "extent_index_out_of_range";
inline constexpr std::string_view kExtentNodeInvalid = "extent_node_invalid";
inline constexpr std::string_view kExtentNodeUnreadable = "extent_node_unreadable";
inline constexpr std::string_view kExtentOutOfRange = "extent_out_of_range";
inline constexpr std::string_view kExtentTreeLoop = "extent_tree_loop";
inline constexpr std::string_view kExtentTreeTooLarge = "extent_tree_too_large";
inline constexpr std::string_view kIndirectBlockUnreadable = "indirect_block_unreadable";
inline constexpr std::string_view kTooManyExtents = "too_many_extents";

// Candidate warnings.
inline constexpr std::string_view kBitmapUnchecked = "bitmap_unchecked";
// One written block marked in use is enough, however many others are free. It lowers the
// confidence to Low, or leaves it Unknown.
inline constexpr std::string_view kBlocksReallocated = "blocks_reallocated";
// Takes the place of the committed reason and starts the candidate at Low instead of Medium.
inline constexpr std::string_view kExtJournalTransactionUncommitted = "ext.journal_transaction_uncommitted";
// Given only on volumes without the extents feature. The file stays listed, with unknown
// confidence.
inline constexpr std::string_view kExt2CompressionUnsupported = "ext2_compression_unsupported";
inline constexpr std::string_view kExtEncryptedUnsupported = "ext_encrypted_unsupported";
// Raised when the first stored extent ends past the source or its end overflows 64 bits.
inline constexpr std::string_view kExtentBeyondSource = "extent_beyond_source";
// Fewer inline bytes were found than the inode's size claims; the listed size is then the number
// found.
inline constexpr std::string_view kInlineDataTruncated = "inline_data_truncated";
// For a deleted inode without a directory entry. Its path is made from the inode number, as in
// "/<orphan>/ext_inode_12." and an extension for the sniffed kind.
inline constexpr std::string_view kNameUnknown = "name_unknown";
// Covers two cases: a live inode without a directory entry, and a named file, live or deleted,
// whose parents can't be followed up to the root.
inline constexpr std::string_view kParentUnknown = "parent_unknown";

// Confidence reasons.
inline constexpr std::string_view kBlocksFreeInBitmap = "blocks_free_in_bitmap";
// A file whose blocks are mapped gets either this or ext.extent_tree, depending on the extents
// flag of its inode.
inline constexpr std::string_view kExtBlockMap = "ext.block_map";
inline constexpr std::string_view kExtDeletedAtPrefix = "ext.deleted_at:";
inline constexpr std::string_view kExtExtentTree = "ext.extent_tree";
// Never appears together with a bitmap verdict, because the candidate is complete before the
// blocks would be checked.
inline constexpr std::string_view kExtInlineData = "ext.inline_data";
// Stands for an inode listed as deleted from its own record; one taken from the journal gets
// ext.journal_copy instead.
inline constexpr std::string_view kExtInodeMapIntactAfterDelete = "ext.inode_map_intact_after_delete";
inline constexpr std::string_view kExtJournalCopy = "ext.journal_copy";
// Followed by the sequence that also ends the candidate id: "ext.journal_seq:57" goes with an id
// ending in ":j57".
inline constexpr std::string_view kExtJournalSeqPrefix = "ext.journal_seq:";
// A committed copy still starts at Medium, below the High of an inode read from its own place.
inline constexpr std::string_view kExtJournalTransactionCommitted = "ext.journal_transaction_committed";
inline constexpr std::string_view kExtUnwrittenExtentsZeroFilled = "ext.unwritten_extents_zero_filled";
// Marks a candidate that isn't deleted; its blocks are not looked up in the bitmap.
inline constexpr std::string_view kFileInUse = "file_in_use";
inline constexpr std::string_view kNameFromDeletedDirectory = "name_from_deleted_directory";
inline constexpr std::string_view kNameFromDirectorySlack = "name_from_directory_slack";
inline constexpr std::string_view kNameFromJournalDirectoryCopy = "name_from_journal_directory_copy";
inline constexpr std::string_view kSparseHoles = "sparse_holes";

}  // namespace vl::fs::ext::codes
