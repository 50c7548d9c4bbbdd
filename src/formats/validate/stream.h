// Structure validators of audio and video streams: MPEG transport and program streams,
// AAC in ADTS framing, Ogg, FLV, ASF, AIFF and standard MIDI files. Framing only, no media
// decoded.
#pragma once

#include "formats/common.h"

namespace vl::formats {

ValidationReport validate_mpeg_ts(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_mpeg_ps(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_adts(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_ogg(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_flv(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_asf(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_aiff(Bytes bytes, const CancelFlag& cancel);
ValidationReport validate_midi(Bytes bytes);

// The Ogg page checksum: CRC-32 of polynomial 0x04C11DB7, most significant bit first, from 0.
uint32_t ogg_crc(Bytes bytes, uint32_t crc = 0);

}  // namespace vl::formats
