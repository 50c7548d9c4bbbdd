// Families whose structure walk is not built yet. Each answers as the signature-only
// family does (footer or limit, Low confidence) until its own file replaces its line here.
#include "carving/families/families.h"

namespace vl::carving {

#define VL_SIGNATURE_ONLY_FOR_NOW(fn) \
  std::optional<Resolution> fn(const SignatureRow& row, BoundedReader& reader) { return resolve_signature_only(row, reader); }

VL_SIGNATURE_ONLY_FOR_NOW(resolve_eml)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_eps_binary)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_postscript)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_dwg)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_indd)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_asf)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_flv)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_mpeg_ps)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_mpeg_ts)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_m2ts)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_ogg)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_adts)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_aiff)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_midi)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_iso9660)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_cab)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_bzip2)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_xz)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_tar)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_vhd)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_vhdx)
VL_SIGNATURE_ONLY_FOR_NOW(resolve_vmdk)

#undef VL_SIGNATURE_ONLY_FOR_NOW

}  // namespace vl::carving
