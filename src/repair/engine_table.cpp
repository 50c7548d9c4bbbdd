// The engine table: the one place that says which kind is repaired by which engine. The
// services of this build, the engine slots and the reference rebuilds all come from it.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/adapters/tools.h"
#include "formats/ooxml/check.h"
#include "mediacheck/decode_check.h"
#include "repair/jpeg/engine.h"
#include "repair/media/avi.h"
#include "repair/media/mp3.h"
#include "repair/media/mp4_reference.h"
#include "repair/media/mp4_repair.h"
#include "repair/media/wav.h"
#include "repair/pdf/engine.h"
#include "repair/png/engine.h"
#include "repair/salvage/salvage.h"
#include "repair/services.h"
#include "repair/zip/engine.h"

namespace vl::repair {

namespace ooxml = formats::ooxml;
using formats::Bytes;

namespace {

// Ties a kind to the engine that handles it. The pointer is shared and const, so one stateless
// engine object can stand in several rows: a single ZIP engine serves six kinds, from Zip to Hwpx,
// and a single MP4 engine serves Mp4 and Mov.
struct EngineRow {
  FileKind kind;
  std::shared_ptr<const RepairEngine> engine;
};

// The rows are built on the first call, which the language makes safe between threads, and are
// only read afterwards. Each kind must have one row: table_engine takes the first match, while the
// loop in default_repair_services lets a later row overwrite an earlier one, so a duplicate would
// make the two disagree.
const std::vector<EngineRow>& engine_table() {
  static const std::vector<EngineRow> rows = [] {
    const auto zip = std::make_shared<const zip::ZipRepairEngine>();
    const auto mp4 = std::make_shared<const media::Mp4RepairEngine>();
    return std::vector<EngineRow>{
        {FileKind::Zip, zip},
        {FileKind::Docx, zip},
        {FileKind::Xlsx, zip},
        {FileKind::Pptx, zip},
        {FileKind::Odf, zip},
        {FileKind::Hwpx, zip},
        {FileKind::Jpeg, std::make_shared<const JpegRepairEngine>()},
        {FileKind::Png, std::make_shared<const PngRepairEngine>()},
        {FileKind::Pdf, std::make_shared<const pdf::PdfRepairEngine>()},
        {FileKind::Mp4, mp4},
        {FileKind::Mov, mp4},
        {FileKind::Avi, std::make_shared<const media::AviRepairEngine>()},
        {FileKind::Mp3, std::make_shared<const media::Mp3RepairEngine>()},
        {FileKind::Wav, std::make_shared<const media::WavRepairEngine>()},
    };
  }();
  return rows;
}

// Searches the rows in order and gives null for a kind without one.
std::shared_ptr<const RepairEngine> table_engine(FileKind kind) {
  for (const auto& row : engine_table()) {
    if (row.kind == kind) return row.engine;
  }
  return nullptr;
}

// Looks the engine up now, not when the routine is called, and the routine shares its ownership.
// The pointer is used without a null check, so kind must have a row. An engine that does not
// override repair_with_reference makes the routine answer NotSupported.
ReferenceRoutine reference_of(FileKind kind) {
  return [engine = table_engine(kind)](Bytes damaged, Bytes reference, const CancelFlag& cancel) {
    return engine->repair_with_reference(damaged, reference, cancel);
  };
}

// The decode of an MP3 copy given the runs started while it was written.
class WaitingMediaDecode final : public PreparedMediaDecode {
 public:
  WaitingMediaDecode(std::optional<std::string> ffprobe, std::unique_ptr<mediacheck::WaitingDecodeRuns> runs)
      : ffprobe_(std::move(ffprobe)), runs_(std::move(runs)) {}
  std::optional<ValidationReport> decode(const std::string& path, const CancelFlag& cancel) override {
    mediacheck::DecodeCheckOptions options;
    // The options only borrow the runs; this object keeps owning them, so it must outlive the
    // call.
    options.waiting = runs_.get();
    return mediacheck::decode_media_with_ffprobe(ffprobe_, path, FileKind::Mp3, cancel, options);
  }

 private:
  std::optional<std::string> ffprobe_;
  std::unique_ptr<mediacheck::WaitingDecodeRuns> runs_;
};

}  // namespace

// Everything here is set up once, on the first call, including the search for ffprobe. Its result
// is copied into both decode lambdas, so a tool installed later is not noticed until the process
// starts again.
const RepairServices& default_repair_services() {
  static const RepairServices services = [] {
    RepairServices s;
    for (const auto& row : engine_table()) s.engines[row.kind] = row.engine;
    s.jpeg_reference = reference_of(FileKind::Jpeg);
    s.mp4_reference = reference_of(FileKind::Mp4);
    s.mp4_reference_spliced = media::rebuild_mp4_from_reference_spliced;
    s.wav_reference = reference_of(FileKind::Wav);
    s.wav_reference_spliced = media::repair_wav_from_reference_pieces;
    s.check_ooxml_structure = ooxml::check_ooxml_structure;
    s.salvage_document = salvage::salvage_document;
    const auto ffprobe = engine::adapters::locate_tool(engine::adapters::ffprobe_tool_row());
    s.media_decode = [ffprobe](const std::string& path, FileKind kind, const CancelFlag& cancel) {
      return mediacheck::decode_media_with_ffprobe(ffprobe, path, kind, cancel);
    };
    // An MP3's decode runs are started while its copy is written.
    s.prepare_media_decode = [ffprobe](FileKind kind, uint64_t bytes) -> std::unique_ptr<PreparedMediaDecode> {
      if (kind != FileKind::Mp3) return nullptr;
      auto runs = mediacheck::start_waiting_decode_runs(ffprobe, bytes);
      // Null means that nothing is waiting, either because the kind is not MP3 or because no runs
      // could be started.
      if (!runs) return nullptr;
      return std::make_unique<WaitingMediaDecode>(ffprobe, std::move(runs));
    };
    return s;
  }();
  return services;
}

// Asks the table itself, not a RepairServices value, so the answer stays the same when a caller
// passes services with other engines.
bool kind_has_engine_slot(FileKind kind) {
  const auto& rows = engine_table();
  return std::any_of(rows.begin(), rows.end(), [&](const EngineRow& row) { return row.kind == kind; });
}

}  // namespace vl::repair
