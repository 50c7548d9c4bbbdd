#include "repair/reference_rebuild.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "domain/kind_lookup.h"
#include "formats/detect.h"
#include "formats/validate.h"
#include "repair/copy_decode.h"
#include "repair/copy_writer.h"
#include "repair/output.h"
#include "repair/verdict.h"
#include "safety/destination.h"
#include "safety/output.h"

namespace vl::repair {

using formats::Bytes;
using formats::classify_container;
using formats::validate_structure;

namespace {

constexpr const char* kOverwritesInput = "refusing to overwrite an input";

bool has_action(const std::vector<std::string>& actions, std::string_view action) {
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// The video frames the decoders' report says they decoded ("media.frames_decoded:video <n> ..."),
// or nothing when it does not say.
std::optional<uint64_t> decoded_video_frames(const ValidationReport& decoded) {
  static constexpr std::string_view kPrefix = "media.frames_decoded:video ";
  for (const std::string& issue : decoded.issues) {
    if (!issue.starts_with(kPrefix)) continue;
    uint64_t n = 0;
    const char* first = issue.data() + kPrefix.size();
    const auto [ptr, ec] = std::from_chars(first, issue.data() + issue.size(), n);
    if (ec == std::errc{} && ptr != first) return n;
  }
  return std::nullopt;
}

}  // namespace

bool has_degradation_note(const std::vector<std::string>& notes) {
  for (const auto& n : notes) {
    if (n.starts_with("mp4.audio_dropped") || n.starts_with("mp4.composition_order_unknown") ||
        n.starts_with("mp4.leading_frames_dropped")) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> matching_extension(const std::optional<std::string>& extension, FileKind rebuild_kind) {
  if (!extension) return std::nullopt;
  const FileKind k = kind_from_extension("x." + *extension);
  if (rebuild_kind == FileKind::Mp4 && (k == FileKind::Mp4 || k == FileKind::Mov)) return extension;
  if ((rebuild_kind == FileKind::Jpeg || rebuild_kind == FileKind::Wav) && k == rebuild_kind) return extension;
  return std::nullopt;
}

Result<RepairOutcome> reference_repair_from(const EntryInput& in, const ReferenceInput& ref,
                                            const std::string& damaged_path, const std::string& reference_path,
                                            const std::string& destination, const RepairServices& services,
                                            platform::Executor& executor) {
  const Bytes damaged = in.bytes;
  const platform::MappedFile* damaged_map = in.map;
  const int damaged_fd = in.fd;
  const Bytes reference = ref.bytes;
  // Neither input had a page that could not be read (and was seen as zeros).
  const auto sound = [&]() -> Status {
    VL_TRY_STATUS(in.sound());
    return ref.sound();
  };
  const std::string damaged_name = input_name(damaged_path);
  const FileKind damaged_kind = classify_container(damaged, damaged_name);
  const FileKind reference_kind = classify_container(reference, input_name(reference_path));

  FileKind rebuild = FileKind::Unknown;
  const ReferenceRoutine* routine = nullptr;
  std::string engine_id;
  switch (reference_kind) {
    case FileKind::Mp4:
    case FileKind::Mov:
      rebuild = FileKind::Mp4, routine = &services.mp4_reference, engine_id = "mp4-reference-rebuild";
      break;
    case FileKind::Jpeg:
      rebuild = FileKind::Jpeg, routine = &services.jpeg_reference, engine_id = "jpeg-reference-header";
      break;
    case FileKind::Wav:
      rebuild = FileKind::Wav, routine = &services.wav_reference, engine_id = "wav-reference-header";
      break;
    default:
      return fail(
          ErrorKind::NotSupported,
          fmt::format("reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (reference is {})",
                      extension_of_kind(reference_kind)));
  }
  switch (damaged_kind) {
    case FileKind::Jpeg:
    case FileKind::Wav:
    case FileKind::Mp4:
    case FileKind::Mov: {
      const bool match = (damaged_kind == FileKind::Mp4 || damaged_kind == FileKind::Mov) ? rebuild == FileKind::Mp4
                                                                                          : damaged_kind == rebuild;
      if (!match) {
        return fail(ErrorKind::InvalidData,
                    fmt::format("reference_type_mismatch: the damaged file is {} but the reference is {}",
                                extension_of_kind(damaged_kind), extension_of_kind(reference_kind)));
      }
      break;
    }
    case FileKind::Txt:
    case FileKind::Unknown: break;
    default:
      return fail(
          ErrorKind::NotSupported,
          fmt::format(
              "reference_type_unsupported: reference repair supports JPEG, MP4/MOV and WAV (damaged file is {})",
              extension_of_kind(damaged_kind)));
  }
  const bool own_kind = damaged_kind == FileKind::Jpeg || damaged_kind == FileKind::Mp4 ||
                        damaged_kind == FileKind::Mov || damaged_kind == FileKind::Wav;
  const FileKind check_kind = own_kind ? damaged_kind : reference_kind;
  const CancelFlag& cancel = in.cancel;
  RepairOutcome out;
  out.before = validate_structure(damaged, check_kind, cancel, &executor).status;
  const SplicedReferenceRoutine* spliced_routine = rebuild == FileKind::Mp4   ? &services.mp4_reference_spliced
                                                   : rebuild == FileKind::Wav ? &services.wav_reference_spliced
                                                                              : nullptr;
  const bool spliced = spliced_routine && *spliced_routine;
  if (!spliced && !*routine) return std::unexpected(no_engine_error());
  // Only a rebuild written in pieces takes a file larger than what is held whole.
  if (!spliced && damaged.size() > formats::kMaxRepairInputBytes) return std::unexpected(too_large_error());
  Result<RepairOutput> rebuilt = RepairOutput{};
  Result<SplicedOutput> pieces = SplicedOutput{};
  if (spliced) {
    pieces = (*spliced_routine)(damaged, reference, cancel);
    if (!pieces) return std::unexpected(pieces.error());
    if (!spliced_pieces_valid(*pieces, damaged.size()))
      return fail(ErrorKind::Internal, "rebuilt file pieces out of range");
    // What the rebuild read of the damaged file is not needed again until it is written.
    if (damaged_map) damaged_map->release(0, damaged_map->len());
  } else {
    rebuilt = (*routine)(damaged, reference, cancel);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    // Made from a page of zeros standing in for one that could not be read: not written (the
    // caller reads the file again the ordinary way).
    VL_TRY_STATUS(sound());
  }

  VL_TRY(auto dest, safety::check_destination_directory(destination));
  const std::string cleaned = safety::clean_partial_leftovers(dest);
  const NameParts parts = split_file_name(damaged_name);
  const std::string ext =
      matching_extension(parts.extension, rebuild).value_or(std::string(extension_of_kind(check_kind)));
  const std::string output_name = fmt::format("{}.repaired.{}", parts.stem, ext);
  ValidationReport after;
  CopyDecode decode{services, check_kind, cancel};
  // Frames cut out of the damaged file with the reference's codec settings of which the
  // decoders can play none were coded with other settings: no copy is made of them.
  if (rebuild == FileKind::Mp4 && spliced && has_action(pieces->actions, "mp4.rebuilt_from_reference")) {
    decode.accept = [](const ValidationReport& decoded) -> Status {
      if (decoded_video_frames(decoded) == uint64_t{0}) {
        return fail(ErrorKind::InvalidData,
                    "mp4.reference_incompatible: none of the rebuilt video frames decodes with the reference's codec "
                    "settings (different camera or encoder settings?)");
      }
      return {};
    };
  }
  std::optional<ValidationReport> decoded;
  if (spliced) {
    out.actions = pieces->actions;
    out.output_size = spliced_size(*pieces);
    auto written = write_output_file(
        executor, dest, output_name,
        [&](int fd) { return write_spliced(fd, *pieces, damaged, damaged_map, damaged_fd, cancel); },
        [&](Bytes file) -> Status {
          after = validate_structure(file, check_kind, cancel, &executor);
          // The rebuild's own check of the copy is the same structure check: it judges the
          // report just made instead of reading the copy again.
          const auto& shared = pieces->structure_judge;
          if (shared && shared->judge && after.method == shared->method) {
            VL_TRY(auto judged, shared->judge(after, cancel));
            out.actions.insert(out.actions.end(), judged.begin(), judged.end());
          } else if (pieces->check) {
            VL_TRY(auto judged, pieces->check(file, cancel));
            out.actions.insert(out.actions.end(), judged.begin(), judged.end());
          }
          // A page of either input that could not be read was seen as zeros: the copy cannot
          // be trusted (the caller reads the file again the ordinary way).
          return sound();
        },
        &decode, cancel, {canonical_path(damaged_path), canonical_path(reference_path)}, kOverwritesInput);
    if (!written) return std::unexpected(written.error());
    out.output_path = written->path;
    decoded = std::move(written->decoded);
  } else {
    VL_TRY(auto written,
           write_output_file(executor, dest, output_name, rebuilt->data, &decode, cancel,
                             {canonical_path(damaged_path), canonical_path(reference_path)}, kOverwritesInput));
    after = validate_structure(rebuilt->data, check_kind, cancel, &executor);
    out.output_path = written.path;
    decoded = std::move(written.decoded);
    out.output_size = rebuilt->data.size();
    out.actions = rebuilt->actions;
  }
  if (!cleaned.empty()) out.actions.push_back(cleaned);
  join_decode_report(decoded, after, check_kind);
  out.engine_id = engine_id;
  // The degradation notes of a rebuild (audio left out, frames dropped) are losses too.
  out.outcome = judge_repaired(after, out.actions);
  out.outputs.push_back(RepairOutputFile{*out.output_path, "repaired", check_kind, out.output_size, after, {}});
  out.after = std::move(after);
  return out;
}

}  // namespace vl::repair
