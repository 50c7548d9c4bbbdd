/*
 * Holds the fixed table that ties each file kind to its name, canonical extension, MIME type,
 * category and recognised extensions, and answers lookups from it. The enumerator's numeric value
 * is the row index, so the single-property getters all go through file_kind_info and read one
 * field of the row. Two answers come from switches instead of the table: whether a kind must be
 * fully decoded, and the text of a category. Nothing here changes after initialisation, so callers
 * may keep the references and views they get for the life of the program.
 */
#include "domain/file_kind.h"

namespace vl {

namespace {
// Rows must stand in the exact order of the FileKind enumerators, because lookup is by position
// alone. A surplus row does not compile, but a missing one does: later kinds shift by one and the
// last row is left with empty texts and category Image. The canonical extension is not always
// first in the recognised list (txt lists "md" first, sqlite "db"), and "bin" of the unknown kind
// is recognised for none. The extension lists live as long as this static array; a row built as a
// local variable would lose its list on return.
const FileKindInfo kKinds[kFileKindCount] = {
    {"jpeg", "jpg", "image/jpeg", FileCategory::Image, {"jpg", "jpe", "jpeg", "jfif"}},
    {"png", "png", "image/png", FileCategory::Image, {"png"}},
    {"gif", "gif", "image/gif", FileCategory::Image, {"gif"}},
    {"bmp", "bmp", "image/bmp", FileCategory::Image, {"bmp", "dib"}},
    {"webp", "webp", "image/webp", FileCategory::Image, {"webp"}},
    {"tiff", "tif", "image/tiff", FileCategory::Image, {"tif", "tiff"}},
    {"heic", "heic", "image/heic", FileCategory::Image, {"heic", "heif"}},
    {"pdf", "pdf", "application/pdf", FileCategory::Document, {"pdf"}},
    {"zip", "zip", "application/zip", FileCategory::Archive, {"zip"}},
    {"docx", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", FileCategory::Document, {"docx", "docm"}},
    {"xlsx", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", FileCategory::Document, {"xlsx", "xlsm"}},
    {"pptx", "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", FileCategory::Document, {"pptx", "pptm"}},
    {"odf", "odt", "application/vnd.oasis.opendocument.text", FileCategory::Document, {"odt", "ods", "odp"}},
    {"hwp", "hwp", "application/x-hwp", FileCategory::Document, {"hwp"}},
    {"hwpx", "hwpx", "application/hwp+zip", FileCategory::Document, {"hwpx"}},
    {"doc", "doc", "application/msword", FileCategory::Document, {"doc", "dot"}},
    {"xls", "xls", "application/vnd.ms-excel", FileCategory::Document, {"xls", "xlt"}},
    {"ppt", "ppt", "application/vnd.ms-powerpoint", FileCategory::Document, {"ppt", "pps"}},
    {"rar", "rar", "application/vnd.rar", FileCategory::Archive, {"rar"}},
    {"sevenzip", "7z", "application/x-7z-compressed", FileCategory::Archive, {"7z"}},
    {"gzip", "gz", "application/gzip", FileCategory::Archive, {"gz", "tgz"}},
    {"mp4", "mp4", "video/mp4", FileCategory::Video, {"mp4", "m4v"}},
    {"mov", "mov", "video/quicktime", FileCategory::Video, {"mov"}},
    {"avi", "avi", "video/x-msvideo", FileCategory::Video, {"avi"}},
    {"mkv", "mkv", "video/x-matroska", FileCategory::Video, {"mkv", "webm"}},
    {"mp3", "mp3", "audio/mpeg", FileCategory::Audio, {"mp3"}},
    {"wav", "wav", "audio/wav", FileCategory::Audio, {"wav"}},
    {"flac", "flac", "audio/flac", FileCategory::Audio, {"flac"}},
    {"sqlite", "sqlite", "application/vnd.sqlite3", FileCategory::Other, {"db", "sqlite", "sqlite3"}},
    {"rtf", "rtf", "application/rtf", FileCategory::Document, {"rtf"}},
    {"txt", "txt", "text/plain", FileCategory::Document, {"md", "txt", "log", "csv"}},
    {"exe", "exe", "application/vnd.microsoft.portable-executable", FileCategory::Other, {"exe", "dll"}},
    {"cr2", "cr2", "image/x-canon-cr2", FileCategory::Image, {"cr2"}},
    {"cr3", "cr3", "image/x-canon-cr3", FileCategory::Image, {"cr3"}},
    {"nef", "nef", "image/x-nikon-nef", FileCategory::Image, {"nef", "nrw"}},
    {"arw", "arw", "image/x-sony-arw", FileCategory::Image, {"arw", "srf", "sr2"}},
    {"dng", "dng", "image/x-adobe-dng", FileCategory::Image, {"dng"}},
    {"orf", "orf", "image/x-olympus-orf", FileCategory::Image, {"orf"}},
    {"rw2", "rw2", "image/x-panasonic-rw2", FileCategory::Image, {"rw2"}},
    {"raf", "raf", "image/x-fuji-raf", FileCategory::Image, {"raf"}},
    {"psd", "psd", "image/vnd.adobe.photoshop", FileCategory::Image, {"psd", "psb"}},
    {"ico", "ico", "image/vnd.microsoft.icon", FileCategory::Image, {"ico"}},
    {"pst", "pst", "application/vnd.ms-outlook", FileCategory::Document, {"pst", "ost"}},
    {"msg", "msg", "application/vnd.ms-outlook", FileCategory::Document, {"msg"}},
    {"eml", "eml", "message/rfc822", FileCategory::Document, {"eml"}},
    {"dbx", "dbx", "application/x-dbx", FileCategory::Document, {"dbx"}},
    {"eps", "eps", "application/postscript", FileCategory::Document, {"eps", "epsf", "epsi"}},
    {"ps", "ps", "application/postscript", FileCategory::Document, {"ps"}},
    {"epub", "epub", "application/epub+zip", FileCategory::Document, {"epub"}},
    {"dwg", "dwg", "image/vnd.dwg", FileCategory::Document, {"dwg"}},
    {"indd", "indd", "application/x-indesign", FileCategory::Document, {"indd"}},
    {"wmv", "wmv", "video/x-ms-wmv", FileCategory::Video, {"wmv", "asf"}},
    {"flv", "flv", "video/x-flv", FileCategory::Video, {"flv"}},
    {"mpg", "mpg", "video/mpeg", FileCategory::Video, {"mpg", "mpe", "m2p", "vob", "mpeg"}},
    {"mts", "mts", "video/mp2t", FileCategory::Video, {"mts", "m2t", "m2ts"}},
    {"3gp", "3gp", "video/3gpp", FileCategory::Video, {"3gp", "3g2", "3gpp"}},
    {"wma", "wma", "audio/x-ms-wma", FileCategory::Audio, {"wma"}},
    {"m4a", "m4a", "audio/mp4", FileCategory::Audio, {"m4a", "m4b"}},
    {"ogg", "ogg", "audio/ogg", FileCategory::Audio, {"ogg", "oga", "ogv", "spx", "opus"}},
    {"aac", "aac", "audio/aac", FileCategory::Audio, {"aac", "adts"}},
    {"aiff", "aiff", "audio/aiff", FileCategory::Audio, {"aif", "aiff", "aifc"}},
    {"mid", "mid", "audio/midi", FileCategory::Audio, {"mid", "kar", "midi"}},
    {"iso", "iso", "application/x-iso9660-image", FileCategory::Archive, {"iso"}},
    {"cab", "cab", "application/vnd.ms-cab-compressed", FileCategory::Archive, {"cab"}},
    {"bz2", "bz2", "application/x-bzip2", FileCategory::Archive, {"bz2", "tbz", "tbz2"}},
    {"xz", "xz", "application/x-xz", FileCategory::Archive, {"xz", "txz"}},
    {"tar", "tar", "application/x-tar", FileCategory::Archive, {"tar"}},
    {"vhd", "vhd", "application/x-vhd", FileCategory::Archive, {"vhd"}},
    {"vhdx", "vhdx", "application/x-vhdx", FileCategory::Archive, {"vhdx"}},
    {"vmdk", "vmdk", "application/x-vmdk", FileCategory::Archive, {"vmdk"}},
    {"unknown", "bin", "application/octet-stream", FileCategory::Other, {}},
};

// Casts each index back to its enumerator, so index 0 gives Jpeg, 7 gives Pdf and 70 gives
// Unknown. This works only while the enumerators run from 0 without gaps and kFileKindCount
// matches their number.
std::array<FileKind, kFileKindCount> make_all() {
  std::array<FileKind, kFileKindCount> all{};
  for (size_t i = 0; i < kFileKindCount; ++i) all[i] = static_cast<FileKind>(i);
  return all;
}
}  // namespace

// There is no range check: a value of 71 or more, such as one cast from an unchecked integer,
// would read past the table. Mp4 has value 21 and so selects the 22nd row.
const FileKindInfo& file_kind_info(FileKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// The array is built on the first call, and the language makes that initialisation safe when
// several threads arrive together. Later calls return the same object.
const std::array<FileKind, kFileKindCount>& all_file_kinds() {
  static const auto all = make_all();
  return all;
}

std::string_view file_kind_name(FileKind kind) { return file_kind_info(kind).name; }
// Without a leading dot, and not always equal to the name: SevenZip gives "7z" while its name is
// "sevenzip".
std::string_view extension_of_kind(FileKind kind) { return file_kind_info(kind).extension; }
// Not unique, so it can't be turned back into a kind: pst and msg share one type, as do eps and
// ps.
std::string_view mime_type_of_kind(FileKind kind) { return file_kind_info(kind).mime_type; }
FileCategory category_of_kind(FileKind kind) { return file_kind_info(kind).category; }

// The list is kept by hand and not derived from the category, since M4a, Aac and Wma are Audio in
// the table. A new video kind has to be added here too; otherwise it falls to the default and gets
// false without a compiler warning.
bool needs_every_frame_decoded(FileKind kind) {
  switch (kind) {
    case FileKind::Mp4:
    case FileKind::Mov:
    case FileKind::Avi:
    case FileKind::Mkv:
    case FileKind::Wmv:
    case FileKind::Flv:
    case FileKind::Mpg:
    case FileKind::Mts:
    case FileKind::ThreeGp:
    case FileKind::M4a:
    case FileKind::Aac:
    case FileKind::Wma: return true;
    default: return false;
  }
}

std::string_view file_category_name(FileCategory category) {
  switch (category) {
    case FileCategory::Image: return "image";
    case FileCategory::Document: return "document";
    case FileCategory::Video: return "video";
    case FileCategory::Audio: return "audio";
    case FileCategory::Archive: return "archive";
    case FileCategory::Other: return "other";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers that
  // check enum switches can still point out a category that was added without a text.
  return "other";
}

}  // namespace vl
