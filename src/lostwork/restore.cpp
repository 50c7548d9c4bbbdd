/*
 * Restores one found item into a destination folder in two steps. The source functions describe
 * where an item's content comes from, or why it is refused; stage_item then writes it, and
 * settle_staged records how the final commit went. Single files stay uncommitted between the
 * steps, so a caller can stage first and commit later, while restore_item does both at once. A
 * tree is copied without a staged output and has nothing to settle.
 */
#include "lostwork/restore.h"

#include "domain/file_kind.h"
#include "lostwork/copy.h"
#include "lostwork/files.h"
#include "safety/naming.h"

namespace vl::lostwork {

StagedItem stage_item(const std::string& destination, const RestoreSource& source, const CancelFlag& cancel) {
  StagedItem staged;
  RestoredItem& out = staged.restored;
  // A refused source passes this test, so its own reason is reported even after a cancel.
  if (source.way != RestoreSource::Way::Refused && cancel.is_cancelled()) {
    out.error = cancelled_error();
    return staged;
  }
  switch (source.way) {
    case RestoreSource::Way::File: {
      // A failed copy leaves nothing: no output, no bytes.
      auto copied = stage_item_file(destination, source.path, source.name, cancel);
      if (copied) {
        out.bytes = copied->bytes;
        out.files = 1;
        staged.output = std::move(copied->output);
      } else {
        out.error = copied.error();
      }
      break;
    }
    case RestoreSource::Way::Tree: {
      uint64_t files = 0, bytes = 0;
      auto copied = copy_item_tree(destination, source.path, source.name, files, bytes, 0, cancel);
      // The counters are taken over before the result is looked at, so a copy that failed midway
      // still reports what they had reached.
      out.files = files;
      out.bytes = bytes;
      // The item's folder is named whether or not the copy went through whole, and also when
      // it failed before its first file: that is where the item belongs, and where what was
      // written of it lies.
      out.output_path = join_path(destination, safety::safe_relative_path(source.name));
      if (!copied) out.error = copied.error();
      break;
    }
    case RestoreSource::Way::Bytes: {
      auto content = source.produce(out.notes);
      if (!content) {
        out.error = content.error();
        break;
      }
      auto written = stage_new_file(destination, source.name, *content);
      if (!written) {
        out.error = written.error();
        break;
      }
      // The size must be read before content is moved into produced below.
      out.bytes = content->size();
      out.files = 1;
      out.produced = std::move(*content);
      staged.output = std::move(*written);
      break;
    }
    case RestoreSource::Way::Refused: out.error = source.refusal; break;
  }
  return staged;
}

// Expects the result of the commit. Until then bytes and files describe a file that has no final
// name yet, so a failed commit has to take them back along with the produced bytes and notes.
void settle_staged(RestoredItem& restored, Result<std::string> named) {
  if (named) {
    restored.output_path = std::move(*named);
    return;
  }
  // The commit removed the partial: nothing of the item is left.
  restored.output_path.reset();
  restored.bytes = 0;
  restored.files = 0;
  restored.produced.clear();
  restored.notes.clear();
  restored.error = named.error();
}

RestoredItem restore_item(const std::string& destination, const RestoreSource& source, const CancelFlag& cancel) {
  StagedItem staged = stage_item(destination, source, cancel);
  // Trees, refusals and failed stagings carry no output and are returned as stage_item left them.
  if (staged.output) settle_staged(staged.restored, staged.output->commit());
  return std::move(staged.restored);
}

RestoreSource recycle_restore_source(const RecycleEntry& entry, const std::string& relative_name) {
  RestoreSource s;
  s.name = relative_name;
  if (!entry.data_path) {
    s.refusal = DomainError(ErrorKind::SourceReadError, "recycle_data_missing");
    return s;
  }
  s.way = entry.is_directory ? RestoreSource::Way::Tree : RestoreSource::Way::File;
  s.path = *entry.data_path;
  return s;
}

// The produce function keeps a reference to entry, so the entry must outlive the returned source.
// Repeated endings are all cut from the name: a.db.db gives the stem a.
RestoreSource thumbnail_restore_source(const ThumbnailEntry& entry) {
  RestoreSource s;
  s.way = RestoreSource::Way::Bytes;
  std::string stem = entry.db_name;
  while (stem.ends_with(".db")) stem.resize(stem.size() - 3);
  s.name = stem + "_" + entry.cache_hash + "." + std::string(extension_of_kind(entry.file_type));
  s.produce = [&entry](std::vector<std::string>&) { return extract_thumbnail(entry); };
  return s;
}

// As with thumbnails, produce refers to the item itself, which must stay alive and in place until
// the restore has run.
RestoreSource unsaved_restore_source(const UnsavedItem& item) {
  RestoreSource s;
  s.name = safety::sanitize_file_name(item.suggested_name);
  s.path = item.path;
  switch (item.transform) {
    case UnsavedTransform::Copy: s.way = RestoreSource::Way::File; break;
    case UnsavedTransform::NotepadTab:
    case UnsavedTransform::VscodeBackup:
      s.way = RestoreSource::Way::Bytes;
      s.produce = [&item](std::vector<std::string>& notes) -> Result<std::vector<uint8_t>> {
        // The content is read when produce is called, not when the source is built, so a read
        // error shows up in stage_item.
        VL_TRY(UnsavedContent content, read_unsaved_item(item.path, item.transform));
        // A tab's text read as far as it could be: edits may be missing from it.
        if (!content.whole) notes.emplace_back(kNotepadTextBestEffort);
        return std::move(content.bytes);
      };
      break;
    case UnsavedTransform::Tree: s.way = RestoreSource::Way::Tree; break;
    case UnsavedTransform::None:
      s.refusal = DomainError(ErrorKind::NotSupported, "recent_missing_use_deleted_file_scan");
      break;
  }
  return s;
}

}  // namespace vl::lostwork
