/*
 * Turns the label strings of the content model into the program's own terms through two fixed
 * tables and linear scans. One lookup maps a label to a FileKind; the text test calls that lookup
 * first, then falls back to a suffix rule and a list of languages. Nothing is stored between
 * calls, so the order of calls does not matter.
 */
#include "engine/classifier/labels.h"

#include <array>
#include <utility>

namespace vl::engine::classifier {
namespace {

// Several labels may share one kind, as "mkv" and "webm" do, but a name should appear once because
// the first match wins. The size must equal the number of rows: a larger one compiles and pads
// with empty names, and an empty label would then match a padded row instead of giving Unknown.
constexpr std::array<std::pair<std::string_view, FileKind>, 76> kLabels = {{
    {"jpeg", FileKind::Jpeg},       {"png", FileKind::Png},         {"gif", FileKind::Gif},
    {"bmp", FileKind::Bmp},         {"webp", FileKind::Webp},       {"tiff", FileKind::Tiff},
    {"heif", FileKind::Heic},       {"heic", FileKind::Heic},       {"pdf", FileKind::Pdf},
    {"zip", FileKind::Zip},         {"docx", FileKind::Docx},       {"xlsx", FileKind::Xlsx},
    {"pptx", FileKind::Pptx},       {"odt", FileKind::Odf},         {"ods", FileKind::Odf},
    {"odp", FileKind::Odf},         {"rar", FileKind::Rar},         {"7z", FileKind::SevenZip},
    {"sevenzip", FileKind::SevenZip}, {"gzip", FileKind::Gzip},     {"mp4", FileKind::Mp4},
    {"mov", FileKind::Mov},         {"quicktime", FileKind::Mov},   {"avi", FileKind::Avi},
    {"mkv", FileKind::Mkv},         {"webm", FileKind::Mkv},        {"mp3", FileKind::Mp3},
    {"wav", FileKind::Wav},         {"flac", FileKind::Flac},       {"sqlite", FileKind::Sqlite},
    {"rtf", FileKind::Rtf},         {"txt", FileKind::Txt},         {"csv", FileKind::Txt},
    {"xml", FileKind::Txt},         {"ini", FileKind::Txt},         {"json", FileKind::Txt},
    {"html", FileKind::Txt},        {"toml", FileKind::Txt},        {"yaml", FileKind::Txt},
    {"markdown", FileKind::Txt},    {"exe", FileKind::Exe},         {"dll", FileKind::Exe},
    {"pebin", FileKind::Exe},       {"dng", FileKind::Dng},         {"psd", FileKind::Psd},
    {"ico", FileKind::Ico},         {"pst", FileKind::Pst},         {"msg", FileKind::Msg},
    {"outlook", FileKind::Msg},     {"eml", FileKind::Eml},         {"postscript", FileKind::Ps},
    {"epub", FileKind::Epub},       {"dwg", FileKind::Dwg},         {"wmv", FileKind::Wmv},
    {"asf", FileKind::Wmv},         {"flv", FileKind::Flv},         {"mpegts", FileKind::Mts},
    {"3gp", FileKind::ThreeGp},     {"wma", FileKind::Wma},         {"m4a", FileKind::M4a},
    {"ogg", FileKind::Ogg},         {"aac", FileKind::Aac},         {"aiff", FileKind::Aiff},
    {"midi", FileKind::Mid},        {"iso", FileKind::Iso},         {"cab", FileKind::Cab},
    {"bzip", FileKind::Bz2},        {"bzip2", FileKind::Bz2},       {"xz", FileKind::Xz},
    {"tar", FileKind::Tar},         {"vhd", FileKind::Vhd},         {"vhdx", FileKind::Vhdx},
    {"vmdk", FileKind::Vmdk},       {"doc", FileKind::Doc},         {"xls", FileKind::Xls},
    {"ppt", FileKind::Ppt},
}};

// Source code labels have no row in kLabels, so their kind stays Unknown while they still count as
// text.
constexpr std::array<std::string_view, 11> kCodeLabels = {"c",     "cpp",   "css",    "sql",        "rust",      "java",
                                                          "shell", "batch", "python", "javascript", "powershell"};

}  // namespace

FileKind kind_from_model_label(std::string_view label) {
  for (const auto& [name, kind] : kLabels) {
    if (name == label) return kind;
  }
  return FileKind::Unknown;
}

bool is_text_model_label(std::string_view label) {
  if (kind_from_model_label(label) == FileKind::Txt) return true;
  // Covers script languages without listing each: "typescript" passes here. So does "postscript",
  // whose kind is Ps rather than Txt, so a true result does not imply the kind Txt.
  if (label.size() >= 6 && label.ends_with("script")) return true;
  for (std::string_view code : kCodeLabels) {
    if (code == label) return true;
  }
  return false;
}

}  // namespace vl::engine::classifier
