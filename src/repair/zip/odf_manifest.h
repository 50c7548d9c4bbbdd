// The manifest of a rebuilt OpenDocument package. Its readers open a package through
// "META-INF/manifest.xml": a member it lists that is gone, or a member it does not list, and
// the document does not open. So the manifest of the copy is made to list exactly the
// members the rebuild kept: entries of lost members are taken out, kept members it does not
// name are added, and a manifest that was lost or cannot be read is written afresh. The
// document's own parts are mended the same way: an office suite opens no document whose
// embedded picture or object it cannot find, so elements embedding a member that is gone
// are taken out.
#pragma once

#include <string>
#include <vector>

#include "domain/error.h"
#include "formats/zip/writer.h"

namespace vl::repair::zip {

inline constexpr std::string_view kOdfManifestPart = "META-INF/manifest.xml";
inline constexpr std::string_view kOdfMediaTypePrefix = "application/vnd.oasis.opendocument";

// Whether `entries` are an OpenDocument package: a stored "mimetype" member holding an
// OpenDocument media type, or, with that member lost, a manifest and "content.xml" among the
// names the package had (`manifest_known`: the manifest was among the input's names).
bool is_odf_package(const std::vector<formats::zip::ZipWriteEntry>& entries, bool manifest_known);

// Rewrites the manifest of an OpenDocument package to list exactly the kept members, leaving
// out members no manifest can name and embeddings of members that are gone; true when it
// changed the package. The only error is cancellation.
[[nodiscard]] Result<bool> repair_odf_manifest(std::vector<formats::zip::ZipWriteEntry>& entries,
                                               std::vector<std::string>& actions, const CancelFlag& cancel);

}  // namespace vl::repair::zip
