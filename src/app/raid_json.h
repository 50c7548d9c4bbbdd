// The JSON forms of the virtual RAID replies: a detection with its suggestions, and a stored
// definition with what its probe found.
#pragma once

#include "app/sources.h"
#include "domain/json/writer.h"
#include "storage/raid/md_superblock.h"

namespace vl::app {

// {version, arrayUuid, rawLevel, level, rawLayout, layout, chunkBytes, raidDisks, role,
// dataOffset, dataSize, events, name[, warnings]}: warnings only when there are any.
void write_md_superblock(json::Writer& w, const storage::MdSuperblock& superblock);

// {members: [{index, size, mdadm, startSignature}], suggestions: [{config, score, filesystem,
// evidence, method}], tried, truncated}
void write_raid_detection(json::Writer& w, const RaidDetectionResult& result);

// {path, displayName, size, config, filesystems, partitions}
void write_raid_definition(json::Writer& w, const RaidDefinition& definition);

}  // namespace vl::app
