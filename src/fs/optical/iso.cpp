// ISO 9660 descriptor sets, sessions, directory records and the directory walk through
// Rock Ridge, Joliet and plain names.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/bytes.h"
#include "domain/text.h"
#include "fs/optical/optical.h"

namespace vl::fs::optical {

namespace {

constexpr size_t kMaxDescriptors = 64;
constexpr size_t kMaxSessions = 99;
// Upper bound for the buffer of one directory, whose claimed length comes straight from the disc.
constexpr uint64_t kMaxDirectoryBytes = 16'777'216;
constexpr size_t kMaxVisitedDirectories = 500'000;
constexpr uint64_t kMaxDepth = 128;
constexpr size_t kMaxRockRidgeName = 4'095;
constexpr uint32_t kMaxContinuations = 16;
constexpr uint32_t kMaxContinuationBytes = 65'536;

bool has_cd001(std::span<const uint8_t> s) { return std::memcmp(s.data() + 1, "CD001", 5) == 0; }

// The root directory record of a descriptor must be long enough and name a directory.
bool root_record_ok(std::span<const uint8_t> s) { return s[156] > 33 && (s[181] & 0x02) != 0; }

// Matches the escape sequences "%/@", "%/C" and "%/E", which mark a supplementary descriptor as
// Joliet.
bool is_joliet_escape(std::span<const uint8_t> s) {
  return s[88] == 0x25 && s[89] == 0x2F && (s[90] == 0x40 || s[90] == 0x43 || s[90] == 0x45);
}

// Saturates so that a wild block number ends up past the source instead of wrapping round to a
// plausible offset.
uint64_t block_offset(const OpticalScanContext& ctx, uint64_t block, uint64_t block_size) {
  return sat_add(ctx.volume_offset, sat_mul(block, block_size));
}

// The array holds two letters and the terminating zero. The entry must have at least two bytes,
// which the minimum entry length of 4 ensures.
bool sig(std::span<const uint8_t> e, const char (&s)[3]) { return e[0] == s[0] && e[1] == s[1]; }

// A decimal field of a long Rock Ridge stamp: an optional sign, then digits only.
std::optional<int64_t> stamp_field(std::string_view f) {
  size_t i = 0;
  bool neg = false;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
    neg = f[0] == '-';
    i = 1;
  }
  // An empty field or a lone sign is not a number.
  if (i == f.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    v = v * 10 + (f[i] - '0');
  }
  return neg ? -v : v;
}

// Takes a 17-byte stamp: 14 characters from year to second, two that are ignored, and a signed
// zone offset in quarter hours. A last byte of 0xFC is -4, which gives -3600 seconds.
std::optional<int64_t> long_stamp(std::span<const uint8_t> s) {
  const std::string_view t(reinterpret_cast<const char*>(s.data()), 14);
  if (!is_valid_utf8(t)) return std::nullopt;
  const auto y = stamp_field(t.substr(0, 4)), mo = stamp_field(t.substr(4, 2)), d = stamp_field(t.substr(6, 2)),
             h = stamp_field(t.substr(8, 2)), mi = stamp_field(t.substr(10, 2)), se = stamp_field(t.substr(12, 2));
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  return unix_time_from_fields(*y, *mo, *d, *h, *mi, *se, int64_t{static_cast<int8_t>(s[16])} * 900);
}

// Stamps are packed in the order of their flag bits, and absent ones take no room. Every set bit
// must therefore advance the position, even when its stamp is not kept. With short stamps and
// flags 0x06, the modification time is at 5 and the unused stamp for bit 2 at 12.
void parse_tf(std::span<const uint8_t> e, RockRidgeInfo& info) {
  const uint8_t flags = e[4];
  const size_t len = flags & 0x80 ? 17 : 7;
  size_t pos = 5;
  for (int bit = 0; bit < 7; ++bit) {
    if (!(flags & (1u << bit))) continue;
    if (pos + len > e.size()) return;
    const auto stamp = e.subspan(pos, len);
    pos += len;
    if (bit > 1) continue;
    const auto t = len == 17 ? long_stamp(stamp) : iso_short_date(stamp);
    (bit == 0 ? info.created : info.modified) = t;
  }
}

// A directory waiting to be walked. Length 0 means the size is not known yet and must be read from
// the directory's own first record, as with child links.
struct StackEntry {
  std::string path;
  uint32_t extent = 0;
  uint32_t length = 0;
  uint64_t depth = 0;
};

// One directory record of a file; a file split over several extents has one piece for each.
struct Piece {
  IsoDirRecord record;
  RockRidgeInfo rr;
};

// Walks one name tree of one session, depth first with an explicit stack. It holds references, so
// the context and session must outlive it. Directories go back on the stack, while files end in
// build_find.
struct TreeWalk {
  OpticalScanContext& ctx;
  const IsoSession& session;
  IsoTreeKind kind;
  uint8_t skip_length;
  bool earlier;
  uint64_t interleaved = 0;

  void build_find(const std::vector<Piece>& pieces, const std::string& path, const std::string& name) {
    for (const Piece& p : pieces) {
      // One interleaved piece rules out the whole file, since its data is not a plain run of
      // blocks. The file is counted once, however many pieces it has.
      if (p.record.interleaved) {
        ++interleaved;
        return;
      }
    }
    const RockRidgeInfo& rr = pieces.back().rr;
    // Keeps regular files only: mode 0x81A4 masks to 0, while a symbolic link such as 0xA1FF masks
    // to 0x2000. Without a recorded mode the file is kept.
    if (rr.mode && (*rr.mode & 0x7000) != 0) return;
    OpticalFind f;
    for (const Piece& p : pieces) {
      if (p.record.data_length == 0) continue;
      // The extended attribute record comes before the data, so extent 100 with an attribute
      // length of 2 starts at block 102. Widening first keeps the sum from wrapping at 32 bits.
      const uint64_t block = uint64_t{p.record.extent} + p.record.ext_attr_length;
      f.extents.push_back({block_offset(ctx, block, session.block_size), p.record.data_length, false});
      f.size += p.record.data_length;
    }
    if (f.size == 0) return;
    const uint64_t avail = ctx.reader.source.len() > ctx.volume_offset ? ctx.reader.source.len() - ctx.volume_offset : 0;
    // The floor of 1 MiB lets small files through even when the source is cut short; larger ones
    // must fit in what is left of it.
    if (f.size > std::max<uint64_t>(1'048'576, avail)) {
      push_optical_warning(ctx, "iso_file_size_implausible_skipped");
      return;
    }
    f.modified = rr.modified ? rr.modified : pieces.back().record.recorded;
    f.created = rr.created;
    // The tree kind is not part of the reference, so the same data reached through Joliet and
    // plain names gets the same one.
    f.native_ref = fmt::format("iso:{}:{}:{}", ctx.volume_offset, pieces.front().record.extent, f.size);
    f.path = path;
    f.name = name;
    f.reasons.push_back(fmt::format("iso9660_{}_directory_record", iso_tree_name(kind)));
    if (pieces.size() > 1) f.reasons.emplace_back("iso9660_multi_extent");
    if (earlier) f.reasons.emplace_back("earlier_session_file");
    f.engine = std::string(kIsoEngine);
    f.deleted = earlier;
    f.confidence = Confidence::High;
    record_optical_find(ctx, std::move(f));
  }

  // The length of a directory reached through a child link: its first record's data length.
  std::optional<uint32_t> child_link_length(uint32_t extent) {
    OpticalReader& r = ctx.reader;
    std::vector<uint8_t> buf(kIsoSector);
    const uint64_t off = block_offset(ctx, extent, session.block_size);
    uint64_t end;
    // A read that is refused here still counts as a failure, just like one that the device fails.
    if (r.unstable || !add_ok(off, kIsoSector, end) || end > r.source.len()) {
      r.count_failure(off, kIsoSector);
      return std::nullopt;
    }
    if (!read_exact_at(r.source, off, buf)) {
      r.count_failure(off, kIsoSector);
      return std::nullopt;
    }
    r.note_success(kIsoSector);
    // The first byte is the record's own length. Zero gives an empty span, which the parser
    // rejects.
    auto rec = parse_iso_dir_record(std::span<const uint8_t>(buf).first(std::min<size_t>(buf[0], buf.size())));
    if (!rec) return std::nullopt;
    return rec->data_length;
  }

  void walk_directory(const StackEntry& dir, std::vector<StackEntry>& stack) {
    uint64_t length = dir.length;
    if (length == 0) {
      auto l = child_link_length(dir.extent);
      if (!l) {
        push_optical_warning(ctx, "iso_directory_unreadable");
        return;
      }
      length = *l;
    }
    if (length > kMaxDirectoryBytes) {
      push_optical_warning(ctx, "iso_directory_too_large_truncated");
      length = kMaxDirectoryBytes;
    }
    // Sectors past the end of the source read as zeros and hold no records: a directory
    // that claims them costs no buffer.
    const uint64_t at = block_offset(ctx, dir.extent, session.block_size);
    const uint64_t avail = ctx.reader.source.len() > at ? ctx.reader.source.len() - at : 0;
    // Rounds up to whole sectors: 5000 available bytes allow 6144. A start past the source gives
    // 0, and the loop below then does nothing.
    length = std::min(length, (avail + kIsoSector - 1) / kIsoSector * kIsoSector);
    std::vector<uint8_t> data((length + kIsoSector - 1) / kIsoSector * kIsoSector);
    // Unreadable sectors only cause a warning; records in the other sectors are still parsed.
    if (ctx.reader.read_tolerant(at, data) != 0) {
      push_optical_warning(ctx, "iso_directory_sectors_unreadable");
    }
    const std::span<const uint8_t> bytes(data);
    std::vector<Piece> pending;
    for (uint64_t p = 0; p < length;) {
      // Records do not cross sectors, so each one is checked against the end of its own. Position
      // 2100 lies in the sector ending at 4096.
      const uint64_t sector_end = p / kIsoSector * kIsoSector + kIsoSector;
      const uint64_t limit = std::min(length, sector_end);
      const uint8_t rl = bytes[p];
      // A zero length byte is the padding after a sector's last record. That and a damaged length
      // both move on to the next sector, so one bad record costs at most the rest of its sector.
      if (rl <= 33 || p + rl > limit) {
        p = sector_end;
        continue;
      }
      auto rec = parse_iso_dir_record(bytes.subspan(p, rl));
      if (!rec) {
        p = sector_end;
        continue;
      }
      p += rl;
      handle_record(dir, std::move(*rec), pending, stack);
    }
    // Pieces still waiting here never met their closing record, so no file is built from them.
    if (!pending.empty()) push_optical_warning(ctx, "iso_multi_extent_incomplete");
  }

  void handle_record(const StackEntry& dir, IsoDirRecord rec, std::vector<Piece>& pending,
                     std::vector<StackEntry>& stack) {
    // Identifiers 0 and 1 are the directory itself and its parent, not children.
    if (rec.identifier.size() == 1 && (rec.identifier[0] == 0 || rec.identifier[0] == 1)) return;
    RockRidgeInfo rr;
    if (kind == IsoTreeKind::RockRidge) {
      uint32_t continuations = 0;
      const std::span<const uint8_t> su(rec.system_use);
      const auto area = su.size() < skip_length ? std::span<const uint8_t>() : su.subspan(skip_length);
      parse_rock_ridge_entries(ctx, session.block_size, area, rr, continuations);
    }
    // Skips associated files and directories marked as relocated; the latter are reached through
    // the child link at their proper place in the tree.
    if ((rec.flags & 0x04) || rr.relocated || rr.dot_name) return;
    std::string raw;
    if (rr.name) {
      raw = utf8_lossy(std::string_view(reinterpret_cast<const char*>(rr.name->data()), rr.name->size()));
    } else {
      raw = kind == IsoTreeKind::Joliet
                ? decode_utf16be_name(rec.identifier)
                : utf8_lossy(std::string_view(reinterpret_cast<const char*>(rec.identifier.data()),
                                              rec.identifier.size()));
      // Strips the version and then a bare trailing dot, so "MAKEFILE.;1" becomes "MAKEFILE". Rock
      // Ridge names are left alone, as these characters may belong to them.
      if (auto semi = raw.find(';'); semi != std::string::npos) raw.resize(semi);
      if (kind != IsoTreeKind::Joliet && !raw.empty() && raw.back() == '.') raw.pop_back();
    }
    auto name = sanitize_optical_name(raw);
    if (!name) return;
    std::string path = dir.path + "/" + *name;
    if ((rec.flags & 0x02) || rr.child_link) {
      if (dir.depth + 1 <= kMaxDepth) {
        const bool link = rr.child_link.has_value();
        // A child link gives only the block, so length 0 tells walk_directory to look up the size.
        stack.push_back({std::move(path), link ? *rr.child_link : rec.extent, link ? 0u : rec.data_length,
                         dir.depth + 1});
      } else {
        push_optical_warning(ctx, "max_directory_depth_reached");
      }
      return;
    }
    // The flag says that more records of the same file follow. They are held back until one
    // arrives without it.
    if (rec.flags & 0x80) {
      pending.push_back({std::move(rec), std::move(rr)});
      return;
    }
    std::vector<Piece> pieces;
    if (!pending.empty()) {
      // Waiting pieces are joined only when the identifier matches; otherwise they are dropped
      // with a warning and this record stands alone.
      if (pending.front().record.identifier == rec.identifier) {
        pieces = std::move(pending);
      } else {
        push_optical_warning(ctx, "iso_multi_extent_incomplete");
      }
      pending.clear();
    }
    pieces.push_back({std::move(rec), std::move(rr)});
    build_find(pieces, path, *name);
  }

  uint64_t run() {
    const bool joliet = kind == IsoTreeKind::Joliet;
    std::unordered_set<uint32_t> visited;
    std::vector<StackEntry> stack;
    stack.push_back({std::string(), joliet ? session.joliet_root_extent : session.root_extent,
                     joliet ? session.joliet_root_length : session.root_length, 0});
    while (!stack.empty()) {
      StackEntry dir = std::move(stack.back());
      stack.pop_back();
      if (!optical_walk_step(ctx)) break;
      // A directory extent is walked once, which ends loops made by damaged or crossed links. Past
      // the limit, entries are still popped but not walked, so the stack drains.
      if (!visited.insert(dir.extent).second || visited.size() > kMaxVisitedDirectories) continue;
      walk_directory(dir, stack);
    }
    return interleaved;
  }
};

}  // namespace

// Converts logical blocks to 2048-byte sectors: 1000 blocks of 512 bytes end at sector 250.
uint64_t IsoSession::end_sector() const { return sat_mul(volume_space_size, block_size) / kIsoSector; }

std::string_view iso_tree_name(IsoTreeKind kind) {
  switch (kind) {
    case IsoTreeKind::RockRidge:
      return "rockridge";
    case IsoTreeKind::Joliet:
      return "joliet";
    case IsoTreeKind::Primary:
      break;
  }
  return "primary";
}

// Reads descriptors from the 16th sector after the session start. A primary descriptor is required
// and the first valid Joliet one is added if present. The quiet form is for guessed positions,
// where finding nothing is normal.
std::optional<IsoSession> read_iso_descriptor_set(OpticalScanContext& ctx, uint64_t start_sector, bool quiet) {
  IsoSession session;
  session.start_sector = start_sector;
  bool have_primary = false;
  std::vector<uint8_t> buf(kIsoSector);
  for (size_t i = 0; i < kMaxDescriptors; ++i) {
    const uint64_t off = sat_add(ctx.volume_offset, sat_mul(sat_add(start_sector, 16 + i), kIsoSector));
    const bool ok = i == 0 && !quiet ? ctx.reader.read_strict(off, buf) : ctx.reader.read_quiet(off, buf);
    if (i == 0) {
      if (!ok || !has_cd001(buf)) return std::nullopt;
    } else {
      // An unreadable later descriptor is passed over, but a readable sector without the mark ends
      // the set.
      if (!ok) continue;
      if (!has_cd001(buf)) break;
    }
    const std::span<const uint8_t> s(buf);
    const uint8_t type = s[0];
    if (type == 255) break;
    if (type == 1 && !have_primary) {
      const uint16_t bs = le16(s, 128);
      // Block size and root are needed for every later offset, so a bad primary descriptor rejects
      // the whole set.
      if ((bs != 512 && bs != 1024 && bs != 2048) || !root_record_ok(s)) return std::nullopt;
      have_primary = true;
      session.primary_label = iso_identifier_text(s.subspan(40, 32));
      session.volume_space_size = le32(s, 80);
      session.block_size = bs;
      session.root_extent = le32(s, 158);
      session.root_length = le32(s, 166);
    } else if (type == 2 && !session.joliet && is_joliet_escape(s) && root_record_ok(s)) {
      session.joliet = true;
      session.joliet_label = joliet_label_text(s.subspan(40, 32));
      session.joliet_root_extent = le32(s, 158);
      session.joliet_root_length = le32(s, 166);
    }
  }
  if (!have_primary) return std::nullopt;
  return session;
}

// Follows the chain of sessions, deriving the places to try for the next one from the end of the
// last. The result is never empty and runs from oldest to newest, which callers rely on when they
// take the back.
std::optional<std::vector<IsoSession>> find_iso_sessions(OpticalScanContext& ctx) {
  auto first = read_iso_descriptor_set(ctx, 0, false);
  if (!first) return std::nullopt;
  std::vector<IsoSession> sessions{std::move(*first)};
  const uint64_t len = ctx.reader.source.len();
  const uint64_t total = len > ctx.volume_offset ? (len - ctx.volume_offset) / kIsoSector : 0;
  while (sessions.size() < kMaxSessions) {
    const IsoSession& last = sessions.back();
    uint64_t e = last.end_sector();
    // A size no larger than the start must be relative to it: start 20000 with size 5000 ends at
    // 25000.
    if (e <= last.start_sector) e = sat_add(e, last.start_sector);
    // Candidate starts in the order tried. An end of 1000 gives 12400, 7900, 1024 and 1000.
    const uint64_t candidates[] = {sat_add(e, 11'400), sat_add(e, 6'900), sat_add(e, 31) / 32 * 32, e};
    std::optional<IsoSession> next;
    for (uint64_t c : candidates) {
      // Requiring a later start makes every round advance. The 17 leaves room for the first
      // descriptor, at sector c + 16.
      if (c <= last.start_sector || sat_add(c, 17) > total) continue;
      auto s = read_iso_descriptor_set(ctx, c, true);
      // Writers of appended sessions (genisoimage and xorriso with -C) record the session's
      // own size, not the end of the whole volume: read that size from the session start,
      // as for the previous session above.
      uint64_t end = s ? s->end_sector() : 0;
      if (end <= c) end = sat_add(end, c);
      if (s && end >= c) {
        next = std::move(s);
        break;
      }
    }
    if (!next) break;
    sessions.push_back(std::move(*next));
  }
  return sessions;
}

std::optional<IsoDirRecord> parse_iso_dir_record(std::span<const uint8_t> b) {
  if (b.size() < 34) return std::nullopt;
  const uint8_t len = b[0];
  const uint8_t n = b[32];
  // The record must hold its 33 fixed bytes and the whole identifier, and the input must hold the
  // whole record. The copies below depend on this.
  if (len <= 33 || len < 33u + n || b.size() < len) return std::nullopt;
  IsoDirRecord r;
  r.record_length = len;
  r.ext_attr_length = b[1];
  r.extent = le32(b, 2);
  r.data_length = le32(b, 10);
  r.recorded = iso_short_date(b.subspan(18, 7));
  r.flags = b[25];
  r.interleaved = b[26] != 0 || b[27] != 0;
  r.identifier.assign(b.begin() + 33, b.begin() + 33 + n);
  // An even identifier length is followed by a pad byte, so the system use area starts at an even
  // offset: 46 for length 12, 44 for length 11.
  const size_t su = 33u + n + (n % 2 == 0 ? 1 : 0);
  if (su < len) r.system_use.assign(b.begin() + static_cast<ptrdiff_t>(su), b.begin() + len);
  return r;
}

// Collects the entries of one system use area into info, then follows a continuation by calling
// itself on the area it points to. Values gathered so far stay in info, so a name can go on across
// areas.
void parse_rock_ridge_entries(OpticalScanContext& ctx, uint64_t block_size, std::span<const uint8_t> area,
                              RockRidgeInfo& info, uint32_t& continuations) {
  struct Continuation {
    uint32_t block, offset, length;
  };
  std::optional<Continuation> ce;
  for (size_t p = 0; area.size() - p >= 4;) {
    const uint8_t len = area[p + 2];
    // A length below 4 would stall or misread the loop. The bound also keeps p within the area, so
    // the subtraction in the loop condition cannot wrap.
    if (len < 4 || p + len > area.size()) break;
    const auto e = area.subspan(p, len);
    p += len;
    if (sig(e, "ST")) break;
    if (sig(e, "CE") && len >= 28) {
      ce = Continuation{le32(e, 4), le32(e, 12), le32(e, 20)};
    } else if (sig(e, "NM") && len >= 5) {
      // These flags stand for the current or parent directory instead of a spelled-out name.
      if (e[4] & 0x06) {
        info.dot_name = true;
      } else if (!info.name) {
        // Long names are split over several NM entries, which are joined in the order they are
        // met.
        info.name.emplace(e.begin() + 5, e.end());
      } else if (info.name->size() <= kMaxRockRidgeName) {
        info.name->insert(info.name->end(), e.begin() + 5, e.end());
      }
    } else if (sig(e, "PX") && len >= 12) {
      info.mode = le32(e, 4);
    } else if (sig(e, "CL") && len >= 12) {
      info.child_link = le32(e, 4);
    } else if (sig(e, "RE")) {
      info.relocated = true;
    } else if (sig(e, "SP") && len >= 7) {
      info.skip_length = e[6];
    } else if (sig(e, "TF") && len >= 5) {
      parse_tf(e, info);
    }
  }
  if (!ce) return;
  // The counter is shared along the whole chain, so a continuation that points back to itself
  // stops after 16 reads.
  const uint32_t before = continuations++;
  if (before >= kMaxContinuations || ce->length == 0 || ce->length > kMaxContinuationBytes) return;
  std::vector<uint8_t> buf(ce->length);
  const uint64_t off = sat_add(sat_add(ctx.volume_offset, sat_mul(ce->block, block_size)), ce->offset);
  if (!ctx.reader.read_strict(off, buf)) return;
  parse_rock_ridge_entries(ctx, block_size, buf, info, continuations);
}

uint64_t walk_iso_tree(OpticalScanContext& ctx, const IsoSession& session, IsoTreeKind kind, uint8_t skip_length,
                       bool earlier_session) {
  TreeWalk walk{ctx, session, kind, skip_length, earlier_session};
  return walk.run();
}

// Walks each name tree that the session offers, starting with the richest names. Rock Ridge is
// used only if the root's first record opens with an SP entry, which also gives the number of
// bytes to skip in other records.
uint64_t walk_iso_session(OpticalScanContext& ctx, const IsoSession& session, bool earlier_session) {
  std::optional<uint8_t> skip;
  std::vector<uint8_t> buf(kIsoSector);
  if (ctx.reader.read_strict(block_offset(ctx, session.root_extent, session.block_size), buf)) {
    auto rec = parse_iso_dir_record(buf);
    // Seven bytes are needed because the skip length is the seventh.
    if (rec && rec->system_use.size() > 6) {
      const auto& su = rec->system_use;
      if (su[0] == 'S' && su[1] == 'P' && su[4] == 0xBE && su[5] == 0xEF) skip = su[6];
    }
  }
  uint64_t interleaved = 0;
  std::vector<IsoTreeKind> kinds;
  if (skip) kinds.push_back(IsoTreeKind::RockRidge);
  if (session.joliet) kinds.push_back(IsoTreeKind::Joliet);
  kinds.push_back(IsoTreeKind::Primary);
  for (IsoTreeKind kind : kinds) {
    if (ctx.stopped) break;
    // The trees largely list the same files, so adding the counts would count an interleaved file
    // several times.
    interleaved = std::max(interleaved, walk_iso_tree(ctx, session, kind, skip.value_or(0), earlier_session));
    promote_live_keys(ctx);
  }
  return interleaved;
}

}  // namespace vl::fs::optical
