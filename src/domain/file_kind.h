// The table of file kinds: names, canonical extensions, MIME types and categories.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// Declared in table order (jpeg first, unknown last); the JSON form is always the name.
enum class FileKind : uint8_t {
  Jpeg,
  Png,
  Gif,
  Bmp,
  Webp,
  Tiff,
  Heic,
  Pdf,
  Zip,
  Docx,
  Xlsx,
  Pptx,
  Odf,
  Hwp,
  Hwpx,
  Doc,
  Xls,
  Ppt,
  Rar,
  SevenZip,
  Gzip,
  Mp4,
  Mov,
  Avi,
  Mkv,
  Mp3,
  Wav,
  Flac,
  Sqlite,
  Rtf,
  Txt,
  Exe,
  Cr2,
  Cr3,
  Nef,
  Arw,
  Dng,
  Orf,
  Rw2,
  Raf,
  Psd,
  Ico,
  Pst,
  Msg,
  Eml,
  Dbx,
  Eps,
  Ps,
  Epub,
  Dwg,
  Indd,
  Wmv,
  Flv,
  Mpg,
  Mts,
  ThreeGp,
  Wma,
  M4a,
  Ogg,
  Aac,
  Aiff,
  Mid,
  Iso,
  Cab,
  Bz2,
  Xz,
  Tar,
  Vhd,
  Vhdx,
  Vmdk,
  Unknown,
};

inline constexpr size_t kFileKindCount = 71;

enum class FileCategory : uint8_t { Image, Document, Video, Audio, Archive, Other };

struct FileKindInfo {
  std::string_view name;
  std::string_view extension;
  std::string_view mime_type;
  FileCategory category;
  std::initializer_list<std::string_view> recognised_extensions;
};

// Row of the kind table.
const FileKindInfo& file_kind_info(FileKind kind);
// Every kind in table order.
const std::array<FileKind, kFileKindCount>& all_file_kinds();

std::string_view file_kind_name(FileKind kind);
std::string_view extension_of_kind(FileKind kind);
std::string_view mime_type_of_kind(FileKind kind);
FileCategory category_of_kind(FileKind kind);
// "image", "document", "video", "audio", "archive", "other"
std::string_view file_category_name(FileCategory category);

// The media whose frames are coded so that only a decode shows damage inside them: every video
// kind, and sound coded with AAC or WMA. A walk of their boxes, elements, packets or frame
// headers reads none of the coded data, so one is sound only when every frame decodes: a check
// of its structure (or a probe of it, or of its keyframes alone) never makes it Validated. MP3
// frames, PCM sound and Ogg pages (whose CRC covers every byte) are not among them.
bool needs_every_frame_decoded(FileKind kind);

}  // namespace vl
