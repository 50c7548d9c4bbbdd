/*
 * Finds damage in a PNG and rebuilds the image from the chunks that survive. Inspection and repair
 * take the same path: restore the signature, split the bytes into chunks, parse IHDR, then inflate
 * the IDAT data to see how much of the expected length comes out. Inspection turns the findings
 * into issues, while repair writes a new file in chunk order and logs its changes as action
 * strings. No state passes between the two, so a change to what repair accepts needs the matching
 * change in how inspection sets repairable.
 */
#include "repair/png/engine.h"

#include <zlib.h>

#include <fmt/format.h>

#include "formats/png/png.h"
#include "formats/validate.h"

namespace vl::repair {

using formats::Bytes;
using formats::PngChunk;
using formats::PngHeader;
using formats::check_input_size;
using formats::expected_raw_len;
using formats::inflate_idat;
using formats::kMaxDecodedPixels;
using formats::kPngSignature;
using formats::kPngStopTruncated;
using formats::parse_png_header;
using formats::png_row_bytes;
using formats::read_png_chunks;
using formats::restore_png_signature;
using formats::validate_png;
using formats::validate_structure;
using formats::write_png_chunk;

namespace {

// Bytes of one row's samples, without the filter byte.
uint64_t row_sample_bytes(const PngHeader& h) { return png_row_bytes(h, h.width); }

// Returns a view into the given bytes, not a copy, so it lives only as long as they do. The
// chunk's data range must lie within them.
Bytes chunk_data(Bytes bytes, const PngChunk& c) {
  return bytes.subspan(static_cast<size_t>(c.data_start), static_cast<size_t>(c.data_end - c.data_start));
}

// PNG marks a critical chunk by an uppercase first letter: PLTE is critical, tEXt is not.
bool is_critical(const PngChunk& c) { return c.chunk_type[0] >= 'A' && c.chunk_type[0] <= 'Z'; }

// Whether a chunk before or after the image data is carried over; records why not.
bool keep_chunk(const PngChunk& c, std::vector<std::string>& actions) {
  // This test comes before the CRC test, so a cut chunk is dropped even when it is a palette.
  if (c.truncated) {
    actions.push_back(fmt::format("png.drop_truncated_chunk:{}", c.type_name()));
    return false;
  }
  if (c.crc_ok) return true;
  const uint64_t length = c.data_end - c.data_start;
  // A palette is kept despite a bad CRC if its length is plausible, because an indexed image
  // cannot be shown without one. It holds up to 256 entries of 3 bytes: 768 passes, 767 leaves a
  // remainder of 2 and is dropped.
  if (c.is("PLTE") && length >= 1 && length <= 768 && length % 3 == 0) {
    actions.emplace_back("png.recompute_crc:PLTE");
    return true;
  }
  actions.push_back(fmt::format("png.drop_chunk_bad_crc:{}{}", c.type_name(), is_critical(c) ? "(critical)" : ""));
  return false;
}

[[nodiscard]] Result<std::vector<uint8_t>> zlib_compress(const std::vector<uint8_t>& data) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
  // replaces length with the size really used, and the buffer is cut to it.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::vector<uint8_t> out(length);
  const int rc = compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 6);
  if (rc != Z_OK) return fail(ErrorKind::Internal, fmt::format("zlib compression failed: {}", zError(rc)));
  out.resize(length);
  return out;
}

// Image data of the full length from a stream that the decompressor then finds damaged (a
// wrong checksum, or bad data after the last byte): nothing is missing, but which rows are
// wrong cannot be told.
bool inflates_whole_but_damaged(const formats::IdatData& idat, uint64_t expected) {
  // Both tests are needed: a damaged stream that stops short has rows missing and is reported as
  // truncated instead.
  return idat.damaged && idat.produced == expected;
}

}  // namespace

EngineProbe probe_png_engine(Bytes bytes, std::optional<std::string_view> name) {
  static constexpr FileKind kKinds[] = {FileKind::Png};
  return probe_engine(bytes, name, kKinds, "png");
}

ValidationReport check_png_structure(Bytes bytes, const CancelFlag& cancel) {
  return validate_structure(bytes, FileKind::Png, cancel);
}

// Damage becomes an issue in the report. An error is returned only when a step cannot run, such as
// the input size check or a cancelled scan.
Result<InspectReport> inspect_png(Bytes input, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(input));
  std::vector<InspectIssue> issues;
  bool repairable = false;
  const auto fix = restore_png_signature(input);
  if (!fix) {
    issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "png.missing_signature",
                                           "no PNG signature or IHDR chunk found", 0));
  } else {
    if (fix->action) {
      issues.push_back(new_inspect_issue_str(IssueSeverity::Warning, "png.bad_signature",
                                             "signature missing or preceded by garbage", 0));
      repairable = true;
    }
    // From here on, chunk offsets count from the start of these bytes, which can differ from the
    // input when the signature was restored.
    const Bytes bytes = fix->bytes();
    VL_TRY(auto scan, read_png_chunks(bytes, cancel));
    const auto header = parse_png_header(bytes, scan);
    if (!header) {
      // The offset is 8 because the signature takes the first 8 bytes and IHDR must follow it.
      issues.push_back(new_inspect_issue_str(IssueSeverity::Critical, "png.ihdr_invalid",
                                             "IHDR missing or fields out of range", 8));
      // Withdraws the true that a restorable signature may have set: without a usable header there
      // is nothing to rebuild from.
      repairable = false;
    } else {
      for (const PngChunk& c : scan.chunks) {
        if (!c.crc_ok && !c.truncated) {
          issues.push_back(new_inspect_issue(IssueSeverity::Error, "png.crc_mismatch",
                                             fmt::format("CRC mismatch in {}", c.type_name()), c.offset));
          repairable = true;
        }
      }
      // A scan that merely ran out of bytes is not reported as corruption.
      if (scan.stop_text && *scan.stop_text != kPngStopTruncated) {
        issues.push_back(new_inspect_issue(IssueSeverity::Error, "png.corrupt_chunk", *scan.stop_text, scan.stop_offset));
        repairable = true;
      }
      if (!scan.iend_found) {
        issues.push_back(new_inspect_issue_str(IssueSeverity::Error, "png.missing_iend", "IEND chunk missing", bytes.size()));
        repairable = true;
      }
      if (uint64_t{header->width} * header->height <= kMaxDecodedPixels) {
        const uint64_t expected = expected_raw_len(*header);
        VL_TRY(auto idat, inflate_idat(bytes, scan.chunks, expected, false, cancel));
        if (!idat.complete) {
          if (inflates_whole_but_damaged(idat, expected)) {
            issues.push_back(new_inspect_issue(
                IssueSeverity::Error, "png.decode_error",
                fmt::format("image data inflates to all {} bytes, but its compressed stream fails its check", expected),
                std::nullopt));
          } else {
            issues.push_back(new_inspect_issue(IssueSeverity::Error, "png.truncated_idat",
                                               fmt::format("image data inflates to {} of {} bytes", idat.produced, expected),
                                               std::nullopt));
          }
          // Replaces the earlier verdict, since lost image data decides whether repair can work.
          // More than row_sample_bytes means at least one whole row with its filter byte: for 100
          // RGB pixels of 8 bits, 301 bytes pass and 300 do not. That matches the rows == 0
          // refusal in repair_png.
          repairable = header->interlace == 0 && idat.produced > row_sample_bytes(*header);
        }
      }
    }
  }
  // Validates the input as received, not the bytes with the restored signature, so the status
  // describes the file itself.
  const ValidationReport validation = validate_png(input, cancel);
  InspectReport report;
  report.engine_id = std::string(kPngEngineId);
  report.detected_type = FileKind::Png;
  report.file_size = input.size();
  report.status = validation.status;
  // The summary has to be built before the issues are moved into the report.
  report.summary = summarize_issues(issues, repairable);
  report.issues = std::move(issues);
  report.repairable = repairable;
  return report;
}

// Builds the copy in memory and returns it with the list of actions. Each early failure discards
// whatever was written so far.
Result<RepairOutput> repair_png(Bytes input, const CancelFlag& cancel) {
  VL_TRY_STATUS(check_input_size(input));
  const auto fix = restore_png_signature(input);
  if (!fix) return fail(ErrorKind::NotSupported, "png.missing_signature: no IHDR found");
  RepairOutput out;
  std::vector<std::string>& actions = out.actions;
  if (fix->action) actions.push_back(*fix->action);
  const Bytes bytes = fix->bytes();

  VL_TRY(auto scan, read_png_chunks(bytes, cancel));
  const std::vector<PngChunk>& chunks = scan.chunks;
  // The rest relies on this check: IHDR is taken from the front and the copy loop starts at index
  // 1.
  if (chunks.empty() || !chunks.front().is("IHDR")) return fail(ErrorKind::InvalidData, "png.ihdr_missing");
  const auto header = parse_png_header(bytes, scan);
  if (!header) return fail(ErrorKind::InvalidData, "png.ihdr_invalid: fields not sane");
  // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass the limit.
  if (uint64_t{header->width} * header->height > kMaxDecodedPixels) {
    return fail(ErrorKind::LimitExceeded, "png.dimensions_exceed_limit");
  }
  const PngChunk& ihdr = chunks.front();
  if (!ihdr.crc_ok) actions.emplace_back("png.recompute_crc:IHDR");
  if (scan.stop_text && *scan.stop_text != kPngStopTruncated) {
    actions.push_back(fmt::format("png.drop_chunks_after_corruption:{}", scan.stop_offset));
  }

  std::vector<uint8_t>& png = out.data;
  png.assign(kPngSignature.begin(), kPngSignature.end());
  write_png_chunk(png, "IHDR", chunk_data(bytes, ihdr));

  std::optional<size_t> first_idat, last_idat;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (!chunks[i].is("IDAT")) continue;
    if (!first_idat) first_idat = i;
    last_idat = i;
  }

  bool plte_written = false;
  // Without any IDAT the loop covers all chunks, and the missing image data is refused after the
  // palette check.
  const size_t before_end = first_idat.value_or(chunks.size());
  for (size_t i = 1; i < before_end; ++i) {
    VL_TRY_STATUS(check_cancelled(cancel));
    const PngChunk& c = chunks[i];
    if (c.is("IDAT") || c.is("IEND")) continue;
    if (!keep_chunk(c, actions)) continue;
    write_png_chunk(png, c.type_name(), chunk_data(bytes, c));
    if (c.is("PLTE")) plte_written = true;
  }
  // Color type 3 stores palette indexes as pixels, so a palette that keep_chunk dropped ends the
  // repair here.
  if (header->color_type == 3 && !plte_written) {
    return fail(ErrorKind::NotSupported, "png.missing_plte: palette image without intact palette");
  }
  if (!first_idat) return fail(ErrorKind::NotSupported, "png.no_image_data");

  const uint64_t expected = expected_raw_len(*header);
  // This pass only measures the stream. The decoded bytes are taken from a second pass, and only
  // if the data must be encoded again.
  VL_TRY(auto idat, inflate_idat(bytes, chunks, expected, false, cancel));
  bool idat_truncated = false, idat_bad_crc = false;
  for (const PngChunk& c : chunks) {
    if (!c.is("IDAT")) continue;
    idat_truncated = idat_truncated || c.truncated;
    idat_bad_crc = idat_bad_crc || !c.crc_ok;
  }
  // The compressed data is copied unchanged only if it inflates fully and no IDAT chunk was cut. A
  // bad CRC alone does not matter, as the chunk is written with a new one.
  if (idat.complete && !idat_truncated) {
    if (idat_bad_crc) actions.emplace_back("png.recompute_crc:IDAT(data inflates cleanly)");
    for (const PngChunk& c : chunks) {
      if (c.is("IDAT")) write_png_chunk(png, "IDAT", chunk_data(bytes, c));
    }
  } else {
    if (expected > kMaxPartialPngImageBytes) return fail(ErrorKind::LimitExceeded, "png.partial_recovery_too_large");
    const bool complete = idat.complete;
    // Interlaced data is stored in passes with rows of different lengths, so a partial stream
    // cannot be cut into whole image rows by one row length.
    if (!complete && header->interlace != 0) {
      return fail(ErrorKind::NotSupported, "png.truncated_idat: partial recovery of interlaced images not supported");
    }
    VL_TRY(auto kept, inflate_idat(bytes, chunks, expected, true, cancel));
    std::vector<uint8_t> raw = std::move(kept.data);
    if (raw.size() > expected) raw.resize(static_cast<size_t>(expected));
    const uint64_t row_length = 1 + row_sample_bytes(*header);
    // The division drops an unfinished last row. With rows of 301 bytes and 1000 bytes decoded, 3
    // rows remain.
    uint64_t rows = complete ? header->height : raw.size() / row_length;
    if (header->interlace == 0) {
      for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t at = r * row_length;
        if (at >= raw.size()) break;
        // PNG defines filter types 0 to 4. A larger value means the data is already wrong at this
        // row, so it and all later rows are given up.
        if (raw[static_cast<size_t>(at)] > 4) {
          rows = r;
          break;
        }
      }
    }
    if (rows == 0) return fail(ErrorKind::InvalidData, "png.truncated_idat: no complete image row recoverable");
    if (header->interlace == 0) raw.resize(static_cast<size_t>(std::min<uint64_t>(rows * row_length, raw.size())));
    // Zeros fill the image back to its full length, so the header's height stays valid. A zero
    // filter byte means no filter, so the added rows decode to zero samples. With 3 of 10 rows of
    // 301 bytes kept, 903 bytes grow to 3010.
    raw.resize(static_cast<size_t>(expected), 0);
    VL_TRY(auto compressed, zlib_compress(raw));
    const Bytes z(compressed);
    for (size_t at = 0; at < z.size(); at += kRepairedIdatChunkBytes) {
      write_png_chunk(png, "IDAT", z.subspan(at, std::min(kRepairedIdatChunkBytes, z.size() - at)));
    }
    if (!complete) {
      // Rows decoded from a stream known to be damaged are kept as they are, and said to be so.
      const char* kept_rows =
          inflates_whole_but_damaged(idat, expected) ? "png.rows_kept_from_damaged_data" : "png.partial_rows_recovered";
      actions.push_back(fmt::format("{}:{}/{}", kept_rows, rows, header->height));
      if (rows < header->height) actions.emplace_back("png.fill_missing_rows_with_zero");
    } else {
      actions.emplace_back("png.reencode_idat");
    }
  }

  // last_idat is set here, because an image without IDAT was refused above. PLTE is skipped since
  // PNG requires it before the image data.
  for (size_t i = *last_idat + 1; i < chunks.size(); ++i) {
    const PngChunk& c = chunks[i];
    if (c.is("IHDR") || c.is("PLTE") || c.is("IDAT") || c.is("IEND")) continue;
    if (keep_chunk(c, actions)) write_png_chunk(png, c.type_name(), chunk_data(bytes, c));
  }
  if (scan.iend_found) {
    if (scan.end_offset < bytes.size()) actions.push_back(fmt::format("png.cut_trailing_data:{}", bytes.size() - scan.end_offset));
  } else {
    actions.emplace_back("png.append_iend");
  }
  // IEND is skipped by both copy loops and written once here, so it ends the file whether or not
  // the input had one.
  write_png_chunk(png, "IEND", {});
  if (actions.empty()) actions.emplace_back(kNoChangesNeeded);
  return out;
}

}  // namespace vl::repair
